// bench_play <work folder> <stand-in client jar> <java home> <runs>
//
// Ours: the home page with an installed instance chosen for quick launch,
// from the mouse release on "Играть" (the page's request, the App's launch
// job, mc::launchGame, the process) until the stand-in's first output line.
// The page is drawn in a headless ImGui frame and the App has no window.
// Reference: the same java command, started directly, until its first line.
// Prints "ours <best s> reference <best s>".

#include <iostream>

#include "app/app.h"
#include "core/base/main_thread.h"
#include "core/base/thread_rules.h"
#include "launch/game_session.h"
#include "launch/session_registry.h"
#include "launch_fixture.h"
#include "pages/page_table.h"
#include "support/ui/harness.h"

namespace {

using namespace bench::launch;

// Drains the UI queue while waiting, as the frame loop would.
template <class F>
void waitFor(F done, const char* what) {
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (Clock::now() > limit) throw std::runtime_error(std::string("timed out waiting for ") + what);
        mc::drainMainThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class Home {
public:
    Home() : app(mc::pages::table()) {
        app.createPages(nullptr);
        draw = [this] { app.pages[mc::PageHome]->draw(app); };
        ui.frames(3, draw);
    }

    // From the release of the mouse button on "Играть" to the game's first line.
    double play() {
        const auto button = ui.widgets().find("Играть");
        if (!button || !button->enabled) throw std::runtime_error("no enabled play button");
        const auto before = mc::SessionRegistry::instance().latest();
        ui.moveTo(button->centre(), draw);
        ui.mouseDown(draw);
        const auto t0 = Clock::now();
        ui.mouseUp(draw);
        if (!app.isLaunching()) throw std::runtime_error("the click did not launch");
        std::shared_ptr<mc::GameSession> s;
        // two launcher lines come first; the third is the game's
        while (!(s = mc::SessionRegistry::instance().latest()) || s == before || s->lines(0).size() < 3) {
            if (app.launchJob->state() == mc::JobState::Failed) throw std::runtime_error(app.launchJob->message());
            if (s && s != before && s->state.load() == mc::GameSession::Exited)
                throw std::runtime_error("the stand-in printed nothing");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const double took = seconds(Clock::now() - t0);
        s->process->wait();
        // the App takes the game over and hears its exit before the next click
        waitFor([&] { return app.session == s && !app.isGameRunning(); }, "the exit");
        ui.frames(2, draw);
        return took;
    }

private:
    mc::App app;
    mc::test::ui::Harness ui;
    mc::test::ui::Harness::Draw draw;
};

} // namespace

int main(int argc, char** argv) try {
    const auto args = readArgs(argc, argv, "bench_play");
    if (!args) return 2;
    const int runs = args->runs;

    mc::markMainThread();
    Fixture fx(args->work, args->jar, args->javaHome);
    auto& settings = mc::Settings::instance();
    settings.set<std::string>("mc_profile_id", fx.profile.id);
    settings.set<std::string>("classic_selected_instance_id", fx.instance.id);

    Home home;
    home.play();  // installs everything and fetches the manifest: not timed
    Reference ref;
    std::thread([&] { ref = fx.reference(); }).join();  // preparation may not run on the UI thread

    double best = 1e9;
    double bestRef = 1e9;
    for (int i = 0; i < runs; ++i) {
        bestRef = std::min(bestRef, referenceRun(ref.java, ref.args, ref.cwd));
        best = std::min(best, home.play());
    }
    std::cout << "ours " << best << " reference " << bestRef << "\n";
    return 0;
} catch (const std::exception& e) {
    std::cerr << "bench_play: " << e.what() << "\n";
    return 1;
}
