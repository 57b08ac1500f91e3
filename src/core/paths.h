#pragma once
// The data folder and the fixed names inside it.

#include <filesystem>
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
