#include "launch/unclean_stop.h"

#include <future>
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
// The marker's write and flush, made beside the window; settle() waits for it.
std::mutex writeMutex;
std::future<void> writing;

fs::path marker(const fs::path& dataDir) { return dataDir / ".olvane_running"; }

} // namespace

bool begin(const fs::path& dataDir) {
    settle();
    std::error_code ec;
    const bool was = fs::exists(marker(dataDir), ec);
    if (was) log::warn("app", "The previous run did not close: libraries are hashed at each version's first launch");
    {
        std::lock_guard lock(mutex);
        unclean = was;
        checked.clear();
    }
    // The flush waits on the disk for as long as the window takes to make;
    // nothing writes game files before settle() has returned.
    std::lock_guard lock(writeMutex);
    writing = std::async(std::launch::async, [file = marker(dataDir), dir = dataDir] {
        if (!util::writeFileAtomic(file, "running\n"))
            log::warn("app", "Cannot write the run marker in {}", dir.string());
    });
    return was;
}

void settle() {
    std::lock_guard lock(writeMutex);
    if (writing.valid()) writing.get();
}

void end(const fs::path& dataDir) {
    settle();  // a marker written after this would outlive the run
    std::error_code ec;
    fs::remove(marker(dataDir), ec);
}

bool librariesToCheck(const std::string& versionId) {
    settle();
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
