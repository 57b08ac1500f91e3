#pragma once
// The dialog start-up opens when it did not follow the location file (a
// folder it refuses, or one that cannot be made now, such as a drive that is
// not plugged in): the launcher runs on the default folder, and the user
// learns which folder was skipped and why, and chooses to retry or to keep
// the default folder.

#include <filesystem>
#include <functional>
#include <string>

#include "app/startup_notice_state.h"
#include "core/files/paths.h"

namespace mc {
class App;
}

namespace mc::app {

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

// The data folder refused at start (the default or OLVANE_HOME's): the
// launcher cannot run, and a window of its own (no data folder, no log file)
// says why and what to do.
struct FolderRefusalNotice {
    std::filesystem::path folder;  // the data folder, absolute
    std::string reason;            // Russian, names the folder at fault
    std::string command;           // the chmod that mends it; empty when none does
    std::string status;            // after a retry that failed again
    int retries = 0;
    // The retry's check when it is another than the folder rule's (a folder
    // that passes it but takes no writes); same contract as recheckRefused.
    std::function<bool(FolderRefusalNotice&)> recheck;
};

namespace startup_notice {

FolderRefusalNotice refusalNotice(const std::filesystem::path& folder, const paths::FolderCheck& check);
// Start-up's check again: true when the data folder can be had now (the
// paths are then set); else the notice gets the new reason and a status line.
bool recheckRefused(FolderRefusalNotice& notice);

} // namespace startup_notice

enum class RefusalChoice { None, Usable, Close };
// The notice's content in the current window; the retry runs the check.
RefusalChoice drawFolderRefusal(FolderRefusalNotice& notice, const std::function<void(const std::string&)>& copy);
enum class RefusalOutcome { NoWindow, Closed, Usable };
// Shows the notice in a window until it is closed or a retry finds the
// folder usable; NoWindow when no window can be opened.
RefusalOutcome runFolderRefusalWindow(FolderRefusalNotice notice);

} // namespace mc::app
