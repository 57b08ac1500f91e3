// The App's background thread: tells the backend the launcher is online (and
// whether a game runs), counts play time, fetches the roles once, asks for
// the first update check and prunes old jobs. Every call here may block on
// the network, so none of it runs on the UI thread; App state changes only
// through tasks posted to the UI thread.

#include <thread>

#include "app/app.h"
#include "core/base/main_thread.h"
#include "launch/session_registry.h"
#include "online/play_stats.h"
#include "online/roles.h"
#include "online/telemetry.h"

namespace mc {

void App::backgroundLoop() {
    const backend::Roles roles = backend::fetchRoles();
    postToMain([roles] {
        if (App* app = App::instance()) {
            app->roleDeveloper = roles.isDeveloper;
            app->roleBeta = roles.betaAccess;
            app->requestFrames(3);
        }
    });
    backend::sendTelemetryPing("online");

    // About two seconds after the first ping, the silent update check.
    const auto step = presenceTick / 10;
    for (int i = 0; i < 20 && !stopBackground.load(); ++i) std::this_thread::sleep_for(step);
    if (stopBackground.load()) return;
    postToMain([] {
        if (App* app = App::instance()) app->checkUpdates(false);
    });

    // Paced by sleeps: a slow ping stretches a tick, so play time may
    // under-count but never over-count.
    for (unsigned tick = 0; !stopBackground.load();) {
        std::this_thread::sleep_for(presenceTick);
        ++tick;
        // every running game counts, not only the App's newest session
        const bool inGame = SessionRegistry::instance().anyRunning();
        if (tick % 5 == 0) backend::addPlayTime(5, inGame);
        if (tick % 30 == 0) backend::sendTelemetryPing(inGame ? "in_minecraft" : "online");
        if (tick % 60 == 0) JobManager::instance().prune();
    }
}

} // namespace mc
