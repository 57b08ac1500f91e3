#include "instances/maintenance.h"

#include <array>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace mc::maint {
namespace {

// The launcher's own files in the data folder; compared case-sensitively.
const std::unordered_set<std::string>& keepList() {
    static const std::unordered_set<std::string> names{
        "instances", "profiles.json", "window-state.json", "stats.json", "telemetry_stats.json",
        "ai_errors.log", "runtime", "Logs", "java", "jre", "jdk", "hwid.json", "launcher_settings.json",
        "downloaded_skins", "authlib", "authlib-injector.jar", "backups", "cache"};
    return names;
}

bool kept(const std::string& name) {
    if (keepList().count(name)) return true;
    // copies the launcher moved aside so the user can still recover them
    for (std::string_view aside : {"servers.dat.damaged", "profiles.json.unreadable-"})
        if (util::startsWith(name, aside)) return true;
    static constexpr std::array<std::string_view, 5> words{"launcher", "olvane", "java", "jre", "jdk"};
    const std::string lower = util::toLower(name);
    for (auto w : words)
        if (lower.find(w) != std::string::npos) return true;
    return false;
}

std::uint64_t emptyFolder(const fs::path& dir) {
    std::uint64_t bytes = folderSize(dir);
    util::removeAll(dir);
    util::ensureDir(dir);
    return bytes;
}

} // namespace

std::uint64_t folderSize(const fs::path& folder) { return util::directorySize(folder); }

std::uint64_t clearCache() {
    std::uint64_t total = emptyFolder(paths::cacheDir());
    total += emptyFolder(paths::tempDir());
    log::info("maint", "Cache cleared: {}", util::formatSize(total));
    return total;
}

void resetVanilla() {
    const fs::path root = paths::dataDir();
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); ++it) {  // a failing step throws, as it should
            const std::string name = util::pathToUtf8(it->path().filename());
            if (kept(name)) continue;
            std::error_code rmEc;
            fs::remove_all(it->path(), rmEc);
            if (rmEc) log::warn("maint", "reset vanilla: {} \u2013 {}", name, rmEc.message());
        }
    }
    log::info("maint", "Vanilla reset done");
}

} // namespace mc::maint
