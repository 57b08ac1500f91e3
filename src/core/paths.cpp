#include "core/paths.h"

#include <cstdlib>

#include "core/files.h"
#include "core/text.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace mc::paths {
namespace {

// Never destroyed: detached threads may still ask for paths while the
// process exits. Re-pointing assigns into the same object, so references
// handed out by dataDir() stay valid.
fs::path& storage() {
    static fs::path& dir = *new fs::path;
    return dir;
}

fs::path fromLocationFile() {
    auto text = util::readFile(locationFile());
    if (!text) return {};
    std::string trimmed = util::trim(*text);
    if (trimmed.empty()) return {};
    return util::utf8ToPath(trimmed);
}

} // namespace

bool init(const fs::path& explicitDir) {
    fs::path dir = explicitDir;
    if (dir.empty()) {
        if (const char* home = std::getenv("OLVANE_HOME"); home && *home)
            dir = util::utf8ToPath(home);
    }
    if (dir.empty()) {
        dir = fromLocationFile();
        if (dir.empty()) dir = defaultDataDir();
    }
    storage() = dir;
    return util::ensureDir(dir);
}

const fs::path& dataDir() { return storage(); }

fs::path defaultDataDir() {
    fs::path base = platform::roamingDataDir();
    if (base.empty()) base = "/";
    return base / ".olvanelauncher";
}

fs::path locationFile() { return defaultDataDir().parent_path() / ".olvanelauncher_location"; }

fs::path runtimeDir() { return dataDir() / "runtime"; }
fs::path backupsDir() { return dataDir() / "backups"; }
// Crash reports of the game; the launcher's own log lives in "launcher_logs".
fs::path logsDir() { return dataDir() / "Logs"; }
fs::path tempDir() { return dataDir() / "temp"; }
fs::path settingsFile() { return dataDir() / "launcher_settings.json"; }
fs::path assetsDir() { return dataDir() / "assets"; }
fs::path instancesDir() { return dataDir() / "instances"; }
fs::path cacheDir() { return dataDir() / "cache"; }
fs::path statsFile() { return dataDir() / "stats.json"; }
fs::path librariesDir() { return dataDir() / "libraries"; }
fs::path skinsDir() { return dataDir() / "downloaded_skins"; }
fs::path profilesFile() { return dataDir() / "profiles.json"; }
fs::path versionsDir() { return dataDir() / "versions"; }

fs::path instanceDir(std::string_view instanceId) {
    // The default instance plays straight from the data folder.
    if (instanceId.empty() || instanceId == "Vanilla") return dataDir();
    return instancesDir() / util::utf8ToPath(instanceId);
}

} // namespace mc::paths
