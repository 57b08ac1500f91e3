// The home page: its header until the page itself is built.

#include "app/app.h"
#include "pages/page_table.h"
#include "ui/widgets.h"

namespace mc {
namespace {

class HomePage final : public PageBase {
public:
    void draw(App&) override { ui::pageHeader("Главная", "Добро пожаловать!"); }
};

} // namespace

std::unique_ptr<PageBase> makeHomePage() { return std::make_unique<HomePage>(); }

} // namespace mc
