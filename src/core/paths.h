#pragma once
// The data folder and the fixed names inside it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mc::paths {

// Fixes the data folder: explicit folder, else OLVANE_HOME, else the location
// file beside the default folder (only when it and its folder are the user's
// own), else the default. Creates it (mode 0700). False when there is no home,
// the folder resolves to "/" or a system folder, the existing default folder
// is another user's or writable by others, or it cannot be created. May be
// called again (tests point it at a fresh folder).
bool init(const std::filesystem::path& explicitDir = {});
// English text of what the last init refused or ignored; empty when nothing.
const std::string& initProblem();

// Why a folder may not be the data folder. One rule for start-up and for the
// user's choice: the folder holds logs, profiles and settings, so only the
// user may change it (see platform::ownership).
enum class FolderRefusal { None, SystemFolder, NotAFolder, OtherOwner, OthersMayWrite, DriveOthersMayWrite };
// A folder that does not exist yet passes: it will be made owner-only.
FolderRefusal checkDataFolder(const std::filesystem::path& dir);
// Russian: what is wrong with the folder and what the user can do.
std::string refusalText(FolderRefusal refusal);
// Makes the folder owner-only (0700) and missing parents 0755, whatever the
// umask; true when it is a folder afterwards (an existing one is left as is).
bool ensurePrivateDir(const std::filesystem::path& dir);

// A location file start-up did not follow: the folder it names and why
// (Russian). Start-up then used the default folder.
struct LocationProblem {
    std::filesystem::path folder;
    std::string reason;
};
// What the last init did not follow; none when it followed the file or there was none.
const std::optional<LocationProblem>& locationProblem();
// The location file checked again as start-up checks it, its folder made when
// missing: none when the next start will use it (or there is no file).
std::optional<LocationProblem> recheckLocation();
// Empty when files can be created and written in the data folder; else an
// English description of what fails (read-only, full disk).
std::string checkWritable();
const std::filesystem::path& dataDir();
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
