#include "install/java_install.h"

#include <mutex>

#include "core/log.h"
#include "core/thread_rules.h"

namespace mc::java {

namespace {

// One installation at a time: a second launch needing the same Java waits and
// then finds the runtime the first one installed.
std::mutex& installLock() {
    static std::mutex lock;
    return lock;
}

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
    std::lock_guard<std::mutex> guard(installLock());
    std::string use = component.empty() ? componentForMajor(major) : component;
    if (!use.empty() && !isSafeComponentName(use)) {
        // The name comes from a downloaded description and would become a folder name.
        log::warn("java", "Ignoring unusable runtime component name for Java {}", major);
        use = componentForMajor(major);
    }
    if (auto found = findInstalled(use, major)) return *found;
    if (auto installed = installMojang(use, major, progress, cancel)) return *installed;
    if (cancel && cancel->cancelled.load()) throw CancelledError();
    return installAdoptium(major, progress, cancel);
}

} // namespace mc::java
