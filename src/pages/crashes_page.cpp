// The crashes page: its header until the page itself is built.

#include "app/app.h"
#include "pages/page_table.h"
#include "ui/widgets.h"

namespace mc {
namespace {

class CrashesPage final : public PageBase {
public:
    void draw(App&) override { ui::pageHeader("Вылеты", "Отчёты о сбоях и диагностика с помощью ИИ"); }
};

} // namespace

std::unique_ptr<PageBase> makeCrashesPage() { return std::make_unique<CrashesPage>(); }

} // namespace mc
