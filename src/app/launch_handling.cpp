// Launching a game from the UI and what the App does when games report back:
// the launch job, taking the new session over, LAN worlds for the P2P mesh,
// the window minimised while a game runs, and the exit.

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "app/app.h"
#include "app/desktop_integration.h"
#include "app/game_watch.h"
#include "app/holds.h"
#include "app/version_list.h"
#include "core/base/log.h"
#include "core/base/main_thread.h"
#include "core/base/thread_pool.h"
#include "core/files/settings.h"
#include "instances/instance_store.h"
#include "launch/arg_file.h"
#include "launch/game_session.h"
#include "launch/launch_game.h"
#include "launch/preparing.h"
#include "multiplayer/p2p_mesh.h"
#include "online/play_stats.h"
#include "online/telemetry.h"
#include "platform/tray.h"

namespace mc {

namespace holds = app::holds;

namespace {

// The presence ping is a web request: never on the UI thread, and it
// touches nothing of the App.
void pingLater(const char* status) {
    ThreadPool::instance().enqueue([status] { backend::sendTelemetryPing(status); });
}

// Every session callback finds the App and its session at the time it runs:
// a game can outlive both.
template <class F>
auto forGame(const std::weak_ptr<GameSession>& weak, F f) {
    return [weak, f](auto&&... args) {
        App* app = App::instance();
        const std::shared_ptr<GameSession> game = weak.lock();
        if (app && game) f(*app, game, std::forward<decltype(args)>(args)...);
    };
}

// A running game keeps its instance and the shared game files.
std::string gameTitle(const LaunchRequest& request) {
    return "Игра «" + (request.instanceName.empty() ? std::string("Vanilla") : request.instanceName) + "»";
}

} // namespace

bool App::isLaunching() const { return launchPending; }

bool App::isGameRunning() const { return session && session->state.load() == GameSession::Running; }

void App::launch(LaunchRequest request) {
    if (isLaunching()) return;
    // refused here, naming the cause, rather than failing later in the preparation
    if (request.mcVersion.empty()) {
        const bool shared = request.instanceId.empty() || request.instanceId == "Vanilla";
        toast(shared ? common::noVersionText()
                     : "В сборке «" + request.instanceName + "» не выбрана версия Minecraft",
              3);
        return;
    }
    const std::optional<Profile> profile = currentProfile();
    if (!profile) {
        toast("Сначала создайте профиль игрока", 2);
        navigate(PageProfiles);
        return;
    }
    request.profileId = profile->id;
    struct Started {
        std::shared_ptr<GameSession> game;
        own::Hold hold;
    };
    auto slot = std::make_shared<Started>();
    const std::string title = app::launchTitle(request);
    // Booked before anything can fail, so a failed launch counts as played too;
    // a file write, so on the job's thread.
    const std::string assembly = app::launchAssembly(request);
    launchPending = true;
    // The preparation holds the instance, the shared game files and the
    // profile it signs in with; a deletion or reset that runs refuses it.
    launchJob = own::startJob(
        title, holds::prepare(request.instanceId, request.profileId),
        [request, slot, assembly, busy = preparing::markInstance(request.instanceId)](Job& job) {
            backend::setLastPlayed(request.mcVersion, assembly);
            slot->game = launchGame(request, job);
            // taken while the preparation still holds the same: the game holds them on without a gap
            if (slot->game) slot->hold = holds::holdGame(request.instanceId, gameTitle(request));
        },
        [slot](Job& job) {
            App* app = App::instance();
            if (!app) return;
            // a game taken over releases its hold when it ends
            if (slot->game && job.state() != JobState::Failed)
                app->gameHolds.emplace_back(slot->game, std::move(slot->hold));
            app->launchFinished(job, slot->game);
        });
}

void App::launchFinished(Job& job, const std::shared_ptr<GameSession>& started) {
    launchPending = false;
    // told once a run, whether this launch started or not
    if (const std::string moved = argfile::takeFallbackNotice(); !moved.empty()) toast(moved, 2);
    if (job.state() == JobState::Failed) {
        toast("Не удалось запустить игру: " + job.message(), 3);
        return;
    }
    // A cancel that came after the game had started does not stop the game:
    // it is taken over like any other, or it would run unwatched.
    if (!started) return;
    session = started;
    const std::weak_ptr<GameSession> weak = started;
    started->onExit = forGame(weak, [](App& app, const std::shared_ptr<GameSession>& game, int code) {
        app.gameExited(*game, code);
    });
    started->onCrash = forGame(weak, [](App& app, const std::shared_ptr<GameSession>&, const CrashInfo& info) {
        app.showCrash(info);
    });
    started->onLanPort = forGame(weak, [](App& app, const std::shared_ptr<GameSession>& game, int port) {
        app.games.lanOpened(game);
        auto& mesh = p2p::Mesh::instance();
        mesh.setLanPort(port);
        if (mesh.state() != 0) app.toast("Мир открыт для сети на порту " + std::to_string(port), 1);
    });
    started->onLanClosed = forGame(weak, [](App& app, const std::shared_ptr<GameSession>& game) {
        if (app.games.releaseLan(*game)) p2p::Mesh::instance().setLanPort(std::nullopt);
    });

    toast("Игра запущена", 1);
    pingLater("in_minecraft");
    auto& settings = Settings::instance();
    if (settings.get<bool>("mc_console_popout", false)) navigate(PageConsole);
    // a game that is already over is not waited for with the window minimised
    if (settings.get<bool>("mc_hide_on_launch", false) && started->state.load() != GameSession::Exited) {
        games.hiddenFor(started);
        // to the tray where the desktop shows one, else minimised: never out of reach
        if (window)
            app::hideWhilePlaying(
                window,
                [] {
                    if (App* app = instance()) {
                        app::bringBack(app->window);
                        platform::removeTray();
                        app->requestFrames(3);
                    }
                },
                [] {
                    if (App* app = instance()) app->quitRequested = true;
                });
    }
    // what the game reported before it had callbacks: its exit among them
    started->replayMissed();
    requestFrames(3);
}

void App::onGameExit(int exitCode) {
    if (session) gameExited(*session, exitCode);
}

void App::gameExited(const GameSession& game, int exitCode) {
    pingLater("online");
    // what it held is free: its instance may be deleted, the game files reset
    std::erase_if(gameHolds, [&game](const auto& held) {
        const std::shared_ptr<GameSession> g = held.first.lock();
        return !g || g.get() == &game;
    });
    // an earlier game leaves alone what a newer one holds
    if (games.releaseLan(game)) p2p::Mesh::instance().setLanPort(std::nullopt);
    if (games.takeHidden(game)) {
        if (Settings::instance().get<bool>("mc_reopen_on_close", true)) {
            if (window) {
                app::bringBack(window);
                platform::removeTray();
            }
        } else {
            quitRequested = true;
        }
    }
    if (exitCode == 0) toast("Игра закрыта", 0);
    // lastPlayed moved; the folder walk stays off the UI thread
    ThreadPool::instance().enqueue([] {
        InstanceStore::instance().load();
        wakeMainThread();
    });
    requestFrames(3);
}

} // namespace mc
