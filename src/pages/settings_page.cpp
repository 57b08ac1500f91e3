// The settings page: its header until the page itself is built.

#include "app/app.h"
#include "pages/page_table.h"
#include "ui/widgets.h"

namespace mc {
namespace {

class SettingsPage final : public PageBase {
public:
    void draw(App&) override { ui::pageHeader("Настройки"); }
};

} // namespace

std::unique_ptr<PageBase> makeSettingsPage() { return std::make_unique<SettingsPage>(); }

} // namespace mc
