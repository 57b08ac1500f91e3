#pragma once
// The one application object: the window, the ImGui context, the twelve pages
// and the application-wide UI state, with the event-driven frame loop. UI
// thread only, except stopBackground and the wake function. It can be built
// without a window (the window is made in run()), so its logic is tested
// headless.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <imgui.h>

#include "accounts/profile.h"
#include "app/game_watch.h"
#include "app/page.h"
#include "app/startup_notice_state.h"
#include "app/toast_queue.h"
#include "core/base/jobs.h"
#include "core/base/ownership.h"
#include "launch/crash_reports.h"
#include "online/updater.h"

struct GLFWwindow;

namespace mc {
namespace app {
class FramePresenter;
}

class GameSession;
struct LaunchRequest;

class App {
public:
    // One queued notice (toasts).
    using Toast = app::toasts::Toast;

    explicit App(PageFactories factories);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The process-wide App (set by the constructor); null when none exists.
    static App* instance();

    // ---- lifetime and the frame loop ----------------------------------------
    // init, the frame loop, shutdown; 1 when init fails.
    int run(int argc, char** argv);
    bool init(int argc, char** argv);
    void frame();
    // One frame's drawing without the window system (the frame calls it).
    void drawShell();
    void shutdown();
    // Frames owed are the toolkit's (ui::requestFrames / ui::owedFrames):
    // framesToRender = max(framesToRender, n), then the loop wakes.
    void requestFrames(int n);

    // ---- pages and navigation -----------------------------------------------
    // Creates the twelve pages with the factories (index order) and picks the
    // start page for the value of OLVANE_PAGE (null: unset), then shows it.
    void createPages(const char* startPageEnv);
    void navigate(int page);
    void openInstance(const std::string& id);
    void drawSidebar();

    // ---- fonts, scale and theme ---------------------------------------------
    void loadFonts();
    void applyTheme();
    void updateUiScale();
    void drawScaleOverlay();

    // ---- jobs and toasts ----------------------------------------------------
    std::shared_ptr<Job> runJob(const std::string& title, JobManager::Work work, JobManager::Work onDone = {},
                                bool quiet = false);
    // The same, holding what claims name for the job's whole run.
    std::shared_ptr<Job> runJob(const std::string& title, own::Claims claims, JobManager::Work work,
                                JobManager::Work onDone = {}, bool quiet = false);
    void drawJobs();
    void toast(const std::string& text, int kind = 0);
    // A toast unless one with the same text is still queued (a failure told
    // from two places at once).
    void toastOnce(const std::string& text, int kind);
    void drawToasts();

    // ---- current profile (current_profile.cpp) -------------------------------
    // The profile of mc_profile_id; repairs the setting when that one is gone.
    std::optional<Profile> currentProfile();
    // Makes the profile current; another network account leaves the P2P network.
    void selectProfile(const Profile& profile);

    // ---- background bubbles (bubbles.cpp) -----------------------------------
    // Before the root window: on the home page a click may pop a bubble.
    void hitTestBubbles();
    // After the root window: moves and draws them into bubblesAnimating.
    void drawBubbles();

    // ---- launching and what the games report ---------------------------------
    // Starts the launch job unless one runs; without a player profile sends
    // the user to the profiles page instead.
    void launch(LaunchRequest request);
    bool isLaunching() const;
    bool isGameRunning() const;
    // The newest game ended.
    void onGameExit(int exitCode);
    // The launch job's completion: takes the started game over.
    void launchFinished(Job& job, const std::shared_ptr<GameSession>& started);
    // A game ended, the newest or an earlier one.
    void gameExited(const GameSession& game, int exitCode);

    // ---- crash and update dialogs, update check (global_modals.cpp) ---------
    // Opens the crash dialog with this record (a second crash replaces it).
    void showCrash(const CrashInfo& info);
    // The crash, update and Microsoft sign-in dialogs, once per frame.
    void drawGlobalModals();
    // The update check job; userAsked says whether "nothing new" and failures are told.
    void checkUpdates(bool userAsked);

    // ---- presence loop (presence_loop.cpp) ----------------------------------
    // The background thread's body: roles, presence pings, play time, the
    // first update check and job pruning; returns once stopBackground is set.
    void backgroundLoop();
    // The window icon and the background loop's network calls: what the first
    // frame does not draw waits until it is shown.
    void afterFirstFrame();

    // ---- window-system callbacks --------------------------------------------
    static void glfwErrorCallback(int code, const char* description);
    static void onContentScale(GLFWwindow* window, float xscale, float yscale);
    static void onWindowRefresh(GLFWwindow* window);
    static void onWindowClose(GLFWwindow* window);
    static void onWindowFocus(GLFWwindow* window, int focused);
    // The X connection went away under a call of the UI thread: the close
    // without a window, then the end of the process (Xlib cannot be returned to).
    [[noreturn]] static void onConnectionLost();

    // ---- state (declaration order of the application object) -----------------
    std::string selectedInstanceId;
    int storeRequestKind = 0;
    std::string storeRequestInstance;
    bool roleDeveloper = false;
    bool roleBeta = false;
    bool msLoginOpen = false;
    double scaleChangedAt = -10.0;
    GLFWwindow* window = nullptr;
    int currentPage = PageHome;
    std::array<std::unique_ptr<PageBase>, kPageCount> pages;
    float uiScale = 1.0f;
    bool quitRequested = false;
    // The window minimised for a game (hiddenForGame) and the game hosting
    // the mesh's LAN world.
    app::GameWatch games;
    std::deque<Toast> toasts;
    std::shared_ptr<Job> launchJob;
    // From the click until the job's result is taken over on this thread:
    // the job itself ends a moment earlier, on its own.
    bool launchPending = false;
    std::shared_ptr<GameSession> session;
    // What each running game holds (its instance, the shared game files)
    // until it has ended.
    std::vector<std::pair<std::weak_ptr<GameSession>, own::Hold>> gameHolds;
    bool jobsPanelOpen = false;
    bool crashOpen = false;
    CrashInfo crash;
    bool updateOpen = false;
    std::optional<updater::UpdateInfo> update;
    std::shared_ptr<Job> updateJob;
    // Start-up did not follow the location file (set before run); the loop
    // ends with restartRequested when a retry finds the folder usable.
    std::optional<app::StartupNotice> startupNotice;
    bool restartRequested = false;
    std::thread backgroundThread;
    std::atomic<bool> stopBackground{false};
    double lastSettingsFlush = 0;
    ImVec2 contentRect[2] = {ImVec2(0, 0), ImVec2(0, 0)};
    bool bubblesAnimating = false;
    double lastFrameTime = 0;
    // The window's contents were lost or may be stale (exposed, restored,
    // focus changed): the next frame is presented even when unchanged.
    bool windowDamaged = true;
    // When to hand freed start-up memory back (0: nothing pending).
    double releaseMemoryAt = 0;
    // Frames drawn for a reason since freed memory was last handed back, and
    // when the last of them was: it goes back once the window has been quiet.
    bool memoryToRelease = false;
    double lastLivelyFrame = 0;

    // ---- test seams ---------------------------------------------------------
    // Frames built since start; read by the frame-counting test hook from any thread.
    std::atomic<std::uint64_t> framesDrawn{0};
    // Of those, the frames rendered and presented (the rest equalled the screen).
    std::atomic<std::uint64_t> framesPresented{0};
    // Of those, the frames rendered only where they changed.
    std::atomic<std::uint64_t> framesPartial{0};
    struct TestHooks {
        std::function<void()> beforeNewFrame;  // after the backends' frame start: scripted input
        std::function<void()> beforeSwap;      // the frame is rendered into the back buffer
        std::function<void()> afterFrame;      // the frame is done (presented, or equal to the screen)
        std::function<bool()> mustPresent;     // true: this frame is rendered even when unchanged (a screenshot)
    } testHooks;
    // One tick of the presence loop; its start wait is 20 tenths of it.
    std::chrono::milliseconds presenceTick{1000};

private:
    PageFactories factories;
    bool glfwReady = false;     // glfwInit succeeded
    bool backendsReady = false; // the ImGui context and its GLFW/OpenGL backends exist
    bool windowLostLogged = false;
    // True once the window or its display went away (logged once): the loop
    // ends as after a close.
    bool windowGone();
    // The part of the shut-down that needs no window system: settings saved,
    // the background thread joined, jobs ended, pending writes flushed.
    void closeServices();
    std::unique_ptr<app::FramePresenter> presenter;

    // glfwGetTime once the window system runs, else the GUI's time (headless).
    double now() const;
};

} // namespace mc
