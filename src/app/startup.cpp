#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "accounts/profile_store.h"
#include "app/app.h"
#include "app/desktop_integration.h"
#include "app/startup_notice.h"
#include "app/surviving_games.h"
#include "core/base/jobs.h"
#include "core/base/log.h"
#include "core/base/main_thread.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "core/net/http.h"
#include "instances/instance_store.h"
#include "instances/leftovers.h"
#include "launch/arg_file.h"
#include "launch/unclean_stop.h"
#include "online/updater.h"
#include "platform/platform.h"
#include "platform/single_instance.h"

namespace mc::app {

namespace {

bool displayNamed() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* value = std::getenv(name); value && *value) return true;
    return false;
}

} // namespace

std::string alreadyRunningText(const std::filesystem::path& dataDir, long pid, const std::string& host) {
    std::string where;
    if (pid > 0) where = "процесс " + std::to_string(pid) + (host.empty() ? "" : " на компьютере " + host) + ", ";
    return "Лаунчер уже запущен с этой папкой данных (" + where + util::pathToUtf8(dataDir) +
           "), но его окно отсюда не открыть: он запущен в другом сеансе. Закройте его там или переключитесь "
           "в тот сеанс.";
}

void finishRun(int result) {
    Settings::instance().save();
    unclean::end(paths::dataDir());
    http::shutdown();
    platform::singleInstanceRelease();
    log::info("app", "Exit {}", result);
}

int run(int argc, char** argv, const PageFactories& pages, const std::function<void(App&)>& configure) {
    platform::initProcess();
    // A version the updater started says whether it takes over, not a window
    // of its own: the updater keeps the previous version then, which shows it.
    const bool underUpdate = updater::startedByUpdate();

    if (!paths::init()) {
        // No log yet: the reason goes to the terminal only.
        std::fprintf(stderr, "Olvane Launcher: папка данных недоступна (%s)\n", paths::initProblem().c_str());
        if (underUpdate) return updater::kExitFolderRefused;
        bool usable = false;
        std::string why;
        if (const auto& refused = paths::defaultFolderRefusal()) {
            // Not a bare exit: a window says why and what mends it, and its
            // retry goes on with the start once the folder passes.
            FolderRefusalNotice notice = startup_notice::refusalNotice(paths::dataDir(), *refused);
            why = " " + notice.reason;  // for a desktop without a window
            std::fprintf(stderr, "Olvane Launcher: %s\n", notice.reason.c_str());
            const RefusalOutcome outcome = runFolderRefusalWindow(std::move(notice));
            if (outcome == RefusalOutcome::Closed) return 1;
            usable = outcome == RefusalOutcome::Usable;
        }
        if (!usable) {
            // the system's English detail stays on stderr
            platform::showStartupError("Не удалось запустить лаунчер: папка данных недоступна (" +
                                       util::pathToUtf8(paths::dataDir()) + ")" + (why.empty() ? "" : "." + why));
            return 1;
        }
    }
    const auto logPath = paths::dataDir() / "launcher_logs" / "launcher.log";

    // The single-instance check comes before the log is opened, so that a
    // second copy never moves the running copy's live log aside. The lock is
    // the data folder's: a copy started from another session defers as well.
    if (const platform::InstanceRole role = platform::singleInstanceAcquire(paths::dataDir());
        role != platform::InstanceRole::Primary) {
        // The running copy has been asked to show itself; its log is appended to, never rotated.
        log::appendToFile(logPath);
        log::info("app", "Olvane Launcher {} starting, data dir {}", kVersion, util::pathToUtf8(paths::dataDir()));
        const platform::InstanceLock::Holder holder = platform::singleInstanceHolder();
        log::info("app", "Another instance is running");
        log::info("app", "It is process {} on {}{}", holder.pid, holder.host,
                  role == platform::InstanceRole::HandedOver ? "" : ", not reachable from this session");
        // this version has not shown that it works: the updater keeps the previous one
        if (underUpdate) return updater::kExitAnotherCopy;
        if (role == platform::InstanceRole::Elsewhere) {
            const std::string text = alreadyRunningText(paths::dataDir(), holder.pid, holder.host);
            std::fprintf(stderr, "Olvane Launcher: %s\n", text.c_str());
            platform::showStartupError(text);
        }
        return 0;
    }

    bool logOpen = log::openFile(logPath);
    std::string reason = "в папку данных нельзя записывать";
    if (std::string why = paths::checkWritable(&reason); !why.empty() || !logOpen) {
        if (why.empty()) why = "cannot open the log in " + util::pathToUtf8(paths::dataDir());
        // the Russian reason first, the system's detail after it
        std::fprintf(stderr, "Olvane Launcher: не удалось запустить лаунчер: %s (%s)\n", reason.c_str(), why.c_str());
        if (logOpen) log::error("app", "Data folder unusable: {}", why);
        if (underUpdate) return updater::kExitFolderRefused;
        FolderRefusalNotice notice{paths::dataDir(), reason, {}, {}, 0, {}};
        notice.recheck = [&logOpen, &logPath](FolderRefusalNotice& n) {
            ++n.retries;
            std::string russian = n.reason;
            const std::string again = paths::checkWritable(&russian);
            if (again.empty() && (logOpen || (logOpen = log::openFile(logPath)))) return true;
            n.reason = again.empty() ? "не удалось открыть журнал в папке данных" : russian;
            n.status = "Проверено ещё раз (" + std::to_string(n.retries) + "): папка всё ещё недоступна.";
            return false;
        };
        const RefusalOutcome outcome = runFolderRefusalWindow(notice);
        if (outcome == RefusalOutcome::Closed) return 1;
        if (outcome == RefusalOutcome::NoWindow) {
            platform::showStartupError("Не удалось запустить лаунчер: " + reason + " (" +
                                       util::pathToUtf8(paths::dataDir()) + ")");
            return 1;
        }
    }
    if (!paths::initProblem().empty()) log::warn("paths", "{}", paths::initProblem());
    unclean::begin(paths::dataDir());
    log::info("app", "Olvane Launcher {} starting, data dir {}", kVersion, util::pathToUtf8(paths::dataDir()));
    app::installSingleInstanceHandlers();
    // never while an update runs: Update holds the install root then
    updater::removeUpdateLeftovers();
    // A logout or a kill ends the program as closing the window does: settings
    // and geometry saved, jobs cancelled, "Exit" logged.
    platform::onTerminationSignal([](int sig) {
        log::info("app", "Signal {} received, closing", sig);
        postToMain([] {
            if (App* app = App::instance()) app->quitRequested = true;
        });
        wakeMainThread();
    });

    auto& settings = Settings::instance();
    settings.load(paths::settingsFile());

    http::init();
    if (settings.get<bool>("ai_doh_bypass", false))
        http::setDohUrl(settings.get<std::string>("doh_resolver_url", "https://cloudflare-dns.com/dns-query"));
    if (int kb = settings.get<int>("download_speed_limit_kb", 0); kb > 0)
        http::setSpeedLimit(static_cast<std::int64_t>(kb) * 1024);

    ProfileStore::instance().load();
    // what a killed or closed run was building goes before anything lists it
    leftovers::removeUnfinished();
    InstanceStore::instance().load();
    app::holdSurvivingGames();
    // argument files hold access tokens: none outlives the launcher that wrote it
    argfile::removeStale();

    int result = 0;
    bool restart = false;
    {
        App app(pages);
        if (configure) configure(app);
        // an update the updater refused before this start: say so, once
        if (std::optional<std::string> refused = updater::takeRefusedUpdate())
            app.toast("Обновление не установлено: " + *refused, 3);
        // the location file was not followed: the user is told and chooses
        if (const auto& skipped = paths::locationProblem())
            app.startupNotice = StartupNotice{skipped->folder, skipped->reason, paths::dataDir(), {}, true};
        result = app.run(argc, argv);
        restart = result == 0 && app.restartRequested;
        // only a window that could not be made ends the run with 1; the log's
        // English reason is on stderr already, the terminal's user gets it in Russian too
        if (result != 0) {
            std::fprintf(stderr, "Olvane Launcher: %s\n",
                         displayNamed() ? "не удалось открыть окно лаунчера: дисплей недоступен или нет OpenGL 3"
                                        : "не удалось открыть окно лаунчера: нет графического дисплея "
                                          "(не заданы DISPLAY и WAYLAND_DISPLAY)");
            platform::showStartupError("Не удалось открыть окно лаунчера: нет графического дисплея или OpenGL 3");
        }
    }

    finishRun(result);
    if (restart) {
        log::info("app", "Starting again on the data folder of the location file");
        log::closeFile();
        platform::restartSelf(argv);
        std::fprintf(stderr, "Olvane Launcher: cannot start again\n");
    }
    JobManager::instance().exitIfRunning(result);
    return result;
}

} // namespace mc::app
