#include "launch/prepare.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "core/base/log.h"
#include "core/base/main_thread.h"
#include "core/base/user_message.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "install/java_install.h"
#include "install/loader_install.h"
#include "install/manifest.h"
#include "install/natives.h"
#include "instances/instance_store.h"
#include "launch/preparing.h"
#include "launch/unclean_stop.h"

namespace fs = std::filesystem;

namespace mc {

namespace {

bool isSharedFolder(const std::string& instanceId) { return instanceId.empty() || instanceId == "Vanilla"; }

void announce(Job& job, std::string text) {
    job.setStatus(std::move(text));
    job.setProgress(-1.0f);
    wakeMainThread();
}

void checkCancel(const CancelToken* cancel) {
    if (cancel) cancel->throwIfCancelled();
}

} // namespace

int downloadThreads() {
    const nlohmann::json value = Settings::instance().get("download_threads");
    if (!value.is_number()) return 48;
    // as a double: a huge stored number must clamp, not overflow an int
    const double n = value.get<double>();
    if (!(n >= 4)) return 4;
    if (n > 128) return 128;
    return static_cast<int>(n);
}

LaunchRequest instanceLaunchRequest(const Instance& instance) {
    LaunchRequest r;
    r.instanceId = instance.id;
    r.instanceName = instance.name;
    r.mcVersion = instance.mcVersion;
    r.loader = parseLoaderType(instance.loaderType);
    r.loaderVersion = instance.loaderVersion;
    return r;
}

std::optional<java::Installation> customJava(const Instance& instance) {
    if (instance.javaPath.empty()) return std::nullopt;
    const fs::path exe = util::utf8ToPath(instance.javaPath);
    std::error_code ec;
    const fs::file_status st = fs::status(exe, ec);
    if (ec || !fs::exists(st)) return std::nullopt;  // a stale path falls back to the managed runtime
    // Caught here rather than at the start, where it would only say "code 13".
    if (fs::is_directory(st))
        throw std::runtime_error("Путь к Java указывает на папку, а не на файл java: " + instance.javaPath);
    constexpr auto anyExec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    if (!fs::is_regular_file(st) || (st.permissions() & anyExec) == fs::perms::none)
        throw std::runtime_error("Файл Java нельзя запустить: " + instance.javaPath);
    // Said as it is rather than as a file that is not Java (access() refuses it there too).
    if (!util::allowsPrograms(exe))
        throw std::runtime_error("Не удалось запустить Java: " + noProgramsText(exe.parent_path()));
    // instance.json can come with a shared pack: whatever else it names is
    // not started as the game's Java.
    if (instance.customJava().empty())
        throw std::runtime_error("Своя Java должна быть полным путём к файлу java или javaw: " + instance.javaPath);

    java::Installation java;
    java.java = exe;
    java.javaw = exe;
    const java::ProbeResult probe = java::probe(exe);
    java.major = probe.major;
    java.version = probe.version;
    java.source = "custom";
    return java;
}

Prepared prepareAll(const LaunchRequest& request, Job& job) {
    Prepared out;
    const CancelToken* cancel = job.cancelToken();
    const std::shared_ptr<void> busy = preparing::markInstance(request.instanceId);
    // The game files, the loader and its installer's work folder belong to
    // the version: a later preparation waits, then checks what the earlier one left.
    const preparing::VersionTurn turn(request.mcVersion, job.title(), cancel,
                                      [&job](const std::string& text) { announce(job, text); });

    if (!isSharedFolder(request.instanceId)) {
        out.instance = InstanceStore::instance().get(request.instanceId);
        if (!out.instance) throw std::runtime_error("Сборка не найдена");
    }
    out.gameDir = paths::instanceDir(request.instanceId);
    // An instance's folder is made when the instance is created, never again
    // by a launch: one removed meanwhile stays removed.
    if (isSharedFolder(request.instanceId)) {
        util::ensureDir(out.gameDir);
    } else if (std::error_code ec; !std::filesystem::is_directory(out.gameDir, ec)) {
        throw std::runtime_error("Сборка удалена");
    }

    announce(job, "Получение списка версий…");
    VersionManifest::instance().refresh(false);
    checkCancel(cancel);

    announce(job, "Подготовка Minecraft " + request.mcVersion + "…");
    const ResolvedVersion base = resolveVersion(request.mcVersion, true);
    checkCancel(cancel);

    const ProgressCallback progress = job.progressCallback();
    std::optional<java::Installation> custom;
    if (out.instance) custom = customJava(*out.instance);
    // the requirement of the game version: a loader's description does not change it
    out.java = custom ? *custom : java::ensureRuntime(base.javaComponent, base.javaMajor, progress, cancel);

    checkCancel(cancel);
    std::string installId = request.mcVersion;
    if (request.loader != LoaderType::Vanilla) {
        const java::Installation chosen = out.java;
        installId = loaders::install(request.loader, request.mcVersion, request.loaderVersion,
                                     [chosen] { return chosen; }, progress, cancel);
    }

    checkCancel(cancel);
    out.version = resolveVersion(installId, true);

    InstallOptions options;
    options.verifyFiles = request.verifyFiles;
    // after an unclean stop a library may be torn under its full size
    options.verifyLibraries = unclean::librariesToCheck(out.version.id);
    options.threads = downloadThreads();
    options.progress = progress;
    options.cancel = cancel;
    out.files = installGameFiles(out.version, options);
    if (options.verifyLibraries || options.verifyFiles) unclean::librariesChecked(out.version.id);
    if (out.files.mapToResources) copyLegacyResources(out.version, out.gameDir);
    return out;
}

std::string prepareGame(const LaunchRequest& request, Job& job) { return prepareAll(request, job).version.id; }

} // namespace mc
