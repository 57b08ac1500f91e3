#include "launch/unclean_stop.h"

#include <mutex>
#include <set>

#include "core/base/log.h"
#include "core/files/atomic_write.h"

namespace mc::unclean {

namespace fs = std::filesystem;

namespace {

std::mutex mutex;
bool unclean = false;
std::set<std::string> checked;

fs::path marker(const fs::path& dataDir) { return dataDir / ".olvane_running"; }

} // namespace

bool begin(const fs::path& dataDir) {
    std::error_code ec;
    const bool was = fs::exists(marker(dataDir), ec);
    if (!util::writeFileAtomic(marker(dataDir), "running\n"))
        log::warn("app", "Cannot write the run marker in {}", dataDir.string());
    if (was) log::warn("app", "The previous run did not close: libraries are hashed at each version's first launch");
    std::lock_guard lock(mutex);
    unclean = was;
    checked.clear();
    return was;
}

void end(const fs::path& dataDir) {
    std::error_code ec;
    fs::remove(marker(dataDir), ec);
}

bool librariesToCheck(const std::string& versionId) {
    std::lock_guard lock(mutex);
    return unclean && !checked.contains(versionId);
}

void librariesChecked(const std::string& versionId) {
    std::lock_guard lock(mutex);
    checked.insert(versionId);
}

void setForTesting(bool value) {
    std::lock_guard lock(mutex);
    unclean = value;
    checked.clear();
}

} // namespace mc::unclean
