// The skins page: its header until the page itself is built.

#include "app/app.h"
#include "pages/page_table.h"
#include "ui/widgets.h"

namespace mc {
namespace {

class SkinsPage final : public PageBase {
public:
    void draw(App&) override { ui::pageHeader("Скины"); }
};

} // namespace

std::unique_ptr<PageBase> makeSkinsPage() { return std::make_unique<SkinsPage>(); }

} // namespace mc
