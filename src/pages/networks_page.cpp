// The networks page: its header until the page itself is built.

#include "app/app.h"
#include "pages/page_table.h"
#include "ui/widgets.h"

namespace mc {
namespace {

class NetworksPage final : public PageBase {
public:
    void draw(App&) override { ui::pageHeader("Сети (LAN)", "Играйте по локальной сети через интернет"); }
};

} // namespace

std::unique_ptr<PageBase> makeNetworksPage() { return std::make_unique<NetworksPage>(); }

} // namespace mc
