// The instances page: its header until the page itself is built.

#include "app/app.h"
#include "pages/page_table.h"
#include "ui/widgets.h"

namespace mc {
namespace {

class InstancesPage final : public PageBase {
public:
    void draw(App&) override { ui::pageHeader("Мои сборки", "Отдельные папки игры со своими модами, мирами и настройками"); }
};

} // namespace

std::unique_ptr<PageBase> makeInstancesPage() { return std::make_unique<InstancesPage>(); }

} // namespace mc
