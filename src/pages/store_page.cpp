// The store page: its header until the page itself is built.

#include "app/app.h"
#include "pages/page_table.h"
#include "ui/widgets.h"

namespace mc {
namespace {

class StorePage final : public PageBase {
public:
    void draw(App&) override { ui::pageHeader("Магазин", "Моды, сборки, ресурспаки и шейдеры с Modrinth и CurseForge"); }
};

} // namespace

std::unique_ptr<PageBase> makeStorePage() { return std::make_unique<StorePage>(); }

} // namespace mc
