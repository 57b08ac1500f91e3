#include "install/java_install.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/base/log.h"
#include "core/base/thread_rules.h"
#include "core/base/user_message.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/net/failure_naming.h"

namespace mc::java {

namespace {

// A waiting installation looks at its cancel token this often: the token has
// no wake-up of its own.
constexpr auto kCancelPoll = std::chrono::milliseconds(10);

// The installations running: one per Java at a time (a component's folder,
// Adoptium's folder and work folder of a major). A second launch needing the
// same Java waits and then finds the runtime the first one installed; other
// Javas install meanwhile.
struct Running {
    std::string component;
    int major = 0;
    std::string holder;  // the title of the job installing it, when known
};

struct Installs {
    std::mutex mutex;
    std::condition_variable released;
    std::vector<Running> running;

    const Running* conflict(const std::string& component, int major) const {
        for (const Running& r : running)
            if (r.major == major || (!component.empty() && r.component == component)) return &r;
        return nullptr;
    }
};

Installs& installs() {
    static Installs* i = new Installs;  // never destroyed: job threads may outlive main
    return *i;
}

// The title of the job whose cancel token this is; empty when none.
std::string jobTitleOf(const CancelToken* cancel) {
    if (!cancel) return {};
    for (const auto& job : JobManager::instance().active())
        if (job->cancelToken() == cancel) return job->title();
    return {};
}

std::string waitingText(const Running& holder) {
    std::string text = "Ожидание: установка Java " + std::to_string(holder.major);
    if (!holder.holder.empty()) text += " («" + holder.holder + "»)";
    return text;
}

// Holds the installation of one Java for its lifetime. Waits while another
// holds the same Java, saying in the job's row what it waits for; a cancel
// ends the wait at once.
class InstallTurn {
public:
    InstallTurn(const std::string& component, int major, const ProgressCallback& progress, const CancelToken* cancel)
        : entry{component, major, jobTitleOf(cancel)} {
        Installs& in = installs();
        std::unique_lock lock(in.mutex);
        std::string told;
        while (const Running* other = in.conflict(component, major)) {
            const std::string text = waitingText(*other);
            if (text != told) {
                if (told.empty()) log::info("java", "Waiting for another installation of Java {}", other->major);
                told = text;
                lock.unlock();
                if (progress) progress(text, -1.0f);
                lock.lock();
                continue;
            }
            if (cancel && cancel->cancelled.load()) throw CancelledError();
            in.released.wait_for(lock, kCancelPoll);
        }
        if (!told.empty() && cancel && cancel->cancelled.load()) throw CancelledError();
        in.running.push_back(entry);
    }
    ~InstallTurn() {
        Installs& in = installs();
        {
            std::lock_guard lock(in.mutex);
            for (auto it = in.running.begin(); it != in.running.end(); ++it)
                if (it->component == entry.component && it->major == entry.major) {
                    in.running.erase(it);
                    break;
                }
        }
        in.released.notify_all();
    }
    InstallTurn(const InstallTurn&) = delete;
    InstallTurn& operator=(const InstallTurn&) = delete;

private:
    Running entry;
};

} // namespace

std::string runtimePlatformKey(std::string_view os, std::string_view arch) {
    if (os == "windows") {
        if (arch == "x86") return "windows-x86";
        if (arch == "arm64") return "windows-arm64";
        return "windows-x64";
    }
    if (os == "osx") return arch == "arm64" ? "mac-os-arm64" : "mac-os";
    return arch == "x86" ? "linux-i386" : "linux";
}

std::string adoptiumOs(std::string_view os) {
    if (os == "windows") return "windows";
    if (os == "osx") return "mac";
    return "linux";
}

std::string adoptiumArch(std::string_view arch) {
    if (arch == "x64") return "x64";
    if (arch == "arm64") return "aarch64";
    return "x86";
}

Installation ensureRuntime(const std::string& component, int major, const ProgressCallback& progress,
                           const CancelToken* cancel) {
    checkMayBlock("ensureRuntime");
    // Installed there (or found there) it would never run: said now, not as a failed start.
    if (const std::filesystem::path dir = paths::runtimeDir(); !util::allowsPrograms(dir))
        throw std::runtime_error(noProgramsText(dir) + ": Java " + std::to_string(major) + " из неё не запустится");
    std::string use = component.empty() ? componentForMajor(major) : component;
    if (!use.empty() && !isSafeComponentName(use)) {
        // The name comes from a downloaded description and would become a folder name.
        log::warn("java", "Ignoring unusable runtime component name for Java {}", major);
        use = componentForMajor(major);
    }
    const InstallTurn turn(use, major, progress, cancel);
    if (auto found = findInstalled(use, major)) return *found;
    try {
        if (auto installed = installMojang(use, major, progress, cancel)) return *installed;
        if (cancel && cancel->cancelled.load()) throw CancelledError();
        return installAdoptium(major, progress, cancel);
    } catch (...) {
        rethrowNaming("Java " + std::to_string(major));
    }
}

} // namespace mc::java
