#pragma once
// The networks page's four dialogs (create, join, leave, settings of a
// network) with their inputs, and the App's toast for the page's notes.

#include <string>

#include "online/networks.h"
#include "pages/networks_state.h"

namespace mc {
class App;
}

namespace mc::pages::networks {

struct Dialogs {
    bool createOpen = false, joinOpen = false, leaveOpen = false, settingsOpen = false;
    std::string createName, createPassword;
    std::string joinName, joinPassword;
    int createMaxPlayers = 6;
    bool createKcp = false;
    bool leaveDeleteForAll = false;
    backend::Network selectedNetwork;  // what the leave and settings dialogs act on
    int limitEdit = 6;
    // The create or join dialog just opened: its first field takes the keys.
    bool focusFirst = false;
    // The open create or join dialog's action runs; a refusal shows here and
    // the dialog stays with what was typed.
    bool waiting = false;
    std::string formError;

    void openCreate();
    void openJoin();
    void openLeave(const backend::Network& network);
    void openSettings(const backend::Network& network);
};

// The four dialogs, in the order create, join, leave, settings.
void drawModals(App& app, const StatePtr& state, Dialogs& dialogs);

// The App's toast, when there is an App.
void appToast(const Note& note);

} // namespace mc::pages::networks
