#pragma once
// The dialog start-up opens when it did not follow the location file (a
// folder it refuses, or one that cannot be made now, such as a drive that is
// not plugged in): the launcher runs on the default folder, and the user
// learns which folder was skipped and why, and chooses to retry or to keep
// the default folder.

#include <filesystem>
#include <string>

namespace mc {
class App;
}

namespace mc::app {

struct StartupNotice {
    std::filesystem::path folder;         // the folder the location file names
    std::string reason;                   // Russian
    std::filesystem::path defaultFolder;  // the folder this run uses
    std::string status;                   // after a retry that failed again
    bool open = true;
};

namespace startup_notice {

// The folder is usable now: true, and the launcher should start again on it.
// Otherwise the notice gets the new reason and a status line.
bool retry(StartupNotice& notice);
// Forgets the location file: the default folder stays, now and later.
void keepDefault(StartupNotice& notice);

} // namespace startup_notice

// Draws the dialog while the App holds an open notice; "Повторить" that finds
// the folder usable ends the loop with a restart.
void drawStartupNotice(App& app);

} // namespace mc::app
