// The profiles page: its header until the page itself is built.

#include "app/app.h"
#include "pages/page_table.h"
#include "ui/widgets.h"

namespace mc {
namespace {

class ProfilesPage final : public PageBase {
public:
    void draw(App&) override { ui::pageHeader("Профили", "Офлайн-ники и аккаунты Microsoft"); }
};

} // namespace

std::unique_ptr<PageBase> makeProfilesPage() { return std::make_unique<ProfilesPage>(); }

} // namespace mc
