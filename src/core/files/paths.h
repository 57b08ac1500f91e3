#pragma once
// The data folder and the fixed names inside it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mc::paths {

// Fixes the data folder: explicit folder, else OLVANE_HOME, else the location
// file beside the default folder (only when it, the folder it names and the
// ways to both pass the rule below, and that folder is empty or a launcher
// folder), else the default. A relative name is taken from the working
// folder. Whatever names it, the folder must pass the rule below, and is kept
// absolute, as resolved and checked. Creates it (mode 0700). False when there
// is no home, the folder resolves to "/" or a system folder, fails the rule,
// or cannot be created. May be called again (tests point it at a fresh folder).
bool init(const std::filesystem::path& explicitDir = {});
// English text of what the last init refused or ignored; empty when nothing.
const std::string& initProblem();

// Why a folder may not be the data folder. One rule for start-up and for the
// user's choice: the folder holds logs, profiles and settings, so only the
// user may change it (see platform::ownership), and nobody else may swap it
// for another: every folder on its way up to "/" is the user's or root's and
// no other user may write it, unless it is sticky (like /tmp), where nobody
// may rename what is not theirs.
enum class FolderRefusal {
    None,
    SystemFolder,
    NotAFolder,
    OtherOwner,
    OthersMayWrite,
    DriveOthersMayWrite,
    WayOtherOwner,      // a folder on the way is another user's
    WayOthersMayWrite,  // others may write a folder on the way, and it is not sticky
};
struct FolderCheck {
    FolderRefusal refusal = FolderRefusal::None;
    // Links and ".." resolved once: the folder that was checked, to be used
    // from now on instead of the path as named.
    std::filesystem::path folder;
    // What the refusal is about: the folder itself or one on its way.
    std::filesystem::path culprit;
};
// A folder that does not exist yet passes when its way does: it will be made
// owner-only (check it again once made).
FolderCheck inspectDataFolder(const std::filesystem::path& dir);
// inspectDataFolder(dir).refusal.
FolderRefusal checkDataFolder(const std::filesystem::path& dir);
// Russian: what is wrong with the folder and what the user can do.
std::string refusalText(FolderRefusal refusal);
// The same, naming the folder at fault and the exact command that mends it.
std::string refusalText(const FolderCheck& check);
// The shell command that takes the others' write right from the folder at
// fault ("chmod go-w '<folder>'"); empty when no chmod of the user's mends it.
std::string fixCommand(const FolderCheck& check);
// Makes the folder owner-only (0700) and missing parents 0755, whatever the
// umask; true when it is a folder afterwards (an existing one is left as is).
bool ensurePrivateDir(const std::filesystem::path& dir);
// Missing, empty, or a launcher data folder already (its settings file or
// log folder is there): nothing of the user's own can be lost in it.
bool isEmptyOrLauncherFolder(const std::filesystem::path& dir);
// Russian: why a folder of other files is not taken.
std::string notLauncherFolderText();

// A location file start-up did not follow: the folder it names and why
// (Russian). Start-up then used the default folder.
struct LocationProblem {
    std::filesystem::path folder;
    std::string reason;
};
// What the last init did not follow; none when it followed the file or there was none.
const std::optional<LocationProblem>& locationProblem();
// The data folder the last init refused (it or its way fails the rule),
// however it was named: start-up shows why and what to do instead of running.
const std::optional<FolderCheck>& defaultFolderRefusal();
// The location file checked again as start-up checks it, its folder made when
// missing: none when the next start will use it (or there is no file).
std::optional<LocationProblem> recheckLocation();
// Empty when the data folder serves what the roads that publish do: a folder
// made, a file written and flushed in it, the folder renamed holding the
// file. Else an English description of what fails (read-only, full disk, a
// drive that loses a renamed folder's files), and *reason (when given) says
// it in Russian. Probes that killed runs left behind are removed first.
std::string checkWritable(std::string* reason = nullptr);
const std::filesystem::path& dataDir();
// The data folder checked again, for an action about to delete or rewrite
// inside it: its way still passes the rule and the path still leads to the
// folder start-up checked, not through a link put in its place since.
// Otherwise throws the Russian reason; nothing may be changed then.
std::filesystem::path checkedDataDir();
std::filesystem::path defaultDataDir();
// ".olvanelauncher_location" beside the default data folder.
std::filesystem::path locationFile();

std::filesystem::path runtimeDir();
std::filesystem::path backupsDir();
std::filesystem::path logsDir();
std::filesystem::path tempDir();
std::filesystem::path settingsFile();
std::filesystem::path assetsDir();
std::filesystem::path instancesDir();
std::filesystem::path cacheDir();
std::filesystem::path statsFile();
std::filesystem::path librariesDir();
std::filesystem::path skinsDir();
std::filesystem::path profilesFile();
std::filesystem::path versionsDir();

// Game folder of an instance; "Vanilla" and "" are the data folder itself.
std::filesystem::path instanceDir(std::string_view instanceId);

} // namespace mc::paths
