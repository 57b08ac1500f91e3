#include "pages/networks_dialogs.h"

#include "app/app.h"

namespace mc::pages::networks {

void Dialogs::openCreate() {
    createName.clear();
    createPassword.clear();
    createMaxPlayers = 6;
    createKcp = false;
    createOpen = true;
}

void Dialogs::openJoin() {
    joinName.clear();
    joinPassword.clear();
    joinOpen = true;
}

void Dialogs::openLeave(const backend::Network& network) {
    selectedNetwork = network;
    leaveDeleteForAll = false;
    leaveOpen = true;
}

void Dialogs::openSettings(const backend::Network& network) {
    selectedNetwork = network;
    limitEdit = network.maxMembers;
    settingsOpen = true;
}

void drawModals(App&, const StatePtr&, Dialogs&) {}

} // namespace mc::pages::networks
