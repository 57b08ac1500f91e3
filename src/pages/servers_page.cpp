// The servers page: its header until the page itself is built.

#include "app/app.h"
#include "pages/page_table.h"
#include "ui/widgets.h"

namespace mc {
namespace {

class ServersPage final : public PageBase {
public:
    void draw(App&) override { ui::pageHeader("Серверы", "Каталог серверов, избранное и быстрый вход"); }
};

} // namespace

std::unique_ptr<PageBase> makeServersPage() { return std::make_unique<ServersPage>(); }

} // namespace mc
