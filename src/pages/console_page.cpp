// The console page: its header until the page itself is built.

#include "app/app.h"
#include "pages/page_table.h"
#include "ui/widgets.h"

namespace mc {
namespace {

class ConsolePage final : public PageBase {
public:
    void draw(App&) override { ui::pageHeader("Консоль", "Журнал игры в реальном времени"); }
};

} // namespace

std::unique_ptr<PageBase> makeConsolePage() { return std::make_unique<ConsolePage>(); }

} // namespace mc
