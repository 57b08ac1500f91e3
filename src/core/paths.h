#pragma once
// The data folder and the fixed names inside it.

#include <filesystem>
#include <string_view>

namespace mc::paths {

// Fixes the data folder: explicit folder, else OLVANE_HOME, else the location
// file beside the default folder, else the default. Creates it.
// May be called again (tests point it at a fresh folder).
bool init(const std::filesystem::path& explicitDir = {});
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
