#include "pages/networks_cards.h"

#include <imgui.h>

#include "app/app.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/widgets.h"

namespace mc::pages::networks {

void drawSession(App&, p2p::Mesh& mesh, int&) { ui::textMuted("%s", mesh.statusText().c_str()); }

bool drawGrid(App&, const Snapshot& snap, Dialogs&) {
    if (snap.networks.empty() && !snap.networksError.empty()) {
        ui::emptyState(ui::icon::triangle_alert, "Не удалось загрузить сети", snap.networksError.c_str());
        return false;
    }
    if (snap.networks.empty())
        ui::emptyState(ui::icon::network, "У вас пока нет сетей",
                       "Создайте сеть и пригласите друзей — им нужно лишь знать её название и пароль.");
    for (const backend::Network& n : snap.networks) ImGui::TextUnformatted(n.name.c_str());
    return true;
}

} // namespace mc::pages::networks
