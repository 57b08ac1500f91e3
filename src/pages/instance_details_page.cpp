// The instance details page: its header until the page itself is built.

#include "app/app.h"
#include "pages/page_table.h"
#include "ui/widgets.h"

namespace mc {
namespace {

class InstanceDetailsPage final : public PageBase {
public:
    void draw(App&) override { ui::pageHeader("Сборка"); }
};

} // namespace

std::unique_ptr<PageBase> makeInstanceDetailsPage() { return std::make_unique<InstanceDetailsPage>(); }

} // namespace mc
