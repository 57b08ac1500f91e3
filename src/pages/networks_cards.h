#pragma once
// The lower half of the networks page: the panel of the running P2P session
// and the grid of the account's network cards.

#include <string>
#include <vector>

#include "multiplayer/p2p_mesh.h"
#include "online/accounts.h"
#include "online/networks.h"
#include "pages/networks_dialogs.h"
#include "pages/networks_state.h"

namespace mc {
class App;
}

namespace mc::pages::networks {

// What one frame of the main view draws from, copied under the mutex.
struct Snapshot {
    backend::AccountInfo account;
    std::vector<backend::Network> networks;
    int networkLimit = -1;
    std::string networksError;
    bool actionBusy = false;
    int meshState = 0;
    std::string connectedId;  // empty while the mesh is disconnected
};

void drawSession(App& app, p2p::Mesh& mesh, int& hostPortInput);
// The cards (or the empty state); false for the load-error state, after
// which the page draws nothing more.
bool drawGrid(App& app, const Snapshot& snap, Dialogs& dialogs);

} // namespace mc::pages::networks
