#include "core/base/system.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/platform.h"

namespace mc::util {

namespace {

// Test clock: the flag keeps the normal path free of the lock.
std::atomic<bool> clockOverridden{false};
std::mutex clockMutex;
std::function<std::int64_t()> clockOverride;

std::int64_t realNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

std::int64_t nowMs() {
    if (clockOverridden.load(std::memory_order_acquire)) {
        std::function<std::int64_t()> fn;
        {
            std::lock_guard lock(clockMutex);
            fn = clockOverride;
        }
        if (fn) return fn(); // called unlocked: it may read the clock state under its own lock
    }
    return realNowMs();
}

std::int64_t nowSec() { return nowMs() / 1000; }

void setClockForTesting(std::function<std::int64_t()> msSinceEpoch) {
    std::lock_guard lock(clockMutex);
    const bool set = static_cast<bool>(msSinceEpoch);
    clockOverride = std::move(msSinceEpoch);
    clockOverridden.store(set, std::memory_order_release);
}

std::string osName() { return platform::osName(); }

std::string archName() { return platform::archName(); }

std::uint64_t totalMemoryBytes() {
    std::uint64_t total = platform::totalMemoryBytes();
    return total ? total : 4294967296ULL;
}

unsigned hardwareConcurrency() {
    unsigned n = platform::affinityCpuCount();
    return n ? n : 4;
}

std::string computerName() {
    std::string name = platform::hostName();
    return name.empty() ? "PC" : name;
}

bool openPath(const std::filesystem::path& p, std::function<void(int exitCode)> onFailed) {
    return platform::openWithDesktop(p.string(), std::move(onFailed));
}

bool openUrl(std::string_view url, std::function<void(int exitCode)> onFailed) {
    // Only web addresses: anything else handed to the desktop opener could be a
    // local file or another program's scheme.
    if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
    return platform::openWithDesktop(std::string(url), std::move(onFailed));
}

void revealInExplorer(const std::filesystem::path& p) { platform::revealInFileManager(p); }

} // namespace mc::util
