// The statistics page: its header until the page itself is built.

#include "app/app.h"
#include "pages/page_table.h"
#include "ui/widgets.h"

namespace mc {
namespace {

class StatsPage final : public PageBase {
public:
    void draw(App&) override { ui::pageHeader("Статистика", "Сколько вы играете — по сборкам, версиям и серверам"); }
};

} // namespace

std::unique_ptr<PageBase> makeStatsPage() { return std::make_unique<StatsPage>(); }

} // namespace mc
