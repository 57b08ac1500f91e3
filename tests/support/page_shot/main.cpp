// page-shot: renders a page in a real window (run it under xvfb-run), replays
// a short action script and writes PNG screenshots read back with glReadPixels.
//
//   xvfb-run -a page-shot --page gallery --theme light --out gallery-light.png
//       --do "click Удалить сборку; wait 10; shot modal.png"
//
// --app runs the real program instead (start-up, the App with the real pages,
// its own frame loop, shut-down) in the data folder OLVANE_HOME (or --home);
// --page then is the start page id given to it as OLVANE_PAGE; --bubbles puts
// still bubbles in set places over the home page (--rising: rising ones);
// --check-whole renders each shot's frame again whole and prints "whole: N
// pixels differ, P partial frames" (P: frames rendered only where they
// changed). At the end it
// prints "page: N" with the page shown last. --pace (with --app) runs the
// frame-counting check instead of a script and prints
// "pace: idle N/4s waits S-S s event N job N/1.5s longest wait S s".
// then "presented: idle N/4s" (the idle frames that were rendered: the rest
// equalled the screen). --hold S (with --app) leaves the program to its own
// loop for S seconds of real time after the script, then prints
// "hold: frames N cpu P% over S s" (P: the process's CPU time, all threads, as
// a share of one core) and quits.
//
// Script steps, separated by ";" or new lines (--script FILE):
//   click LABEL | hover LABEL | type TEXT | key [ctrl+]Escape|Enter|Tab|Backspace|Equal|Minus|0 |
//   scroll DY | wait N | shot FILE | waitfor LABEL [SECONDS] | waitgone LABEL [SECONDS]
// (waitfor/waitgone: --app only; frames repeat until the widget is drawn or
// gone, at most SECONDS of real time, default 30)
// Time advances 1/60 s per frame, so animations land the same on every run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <stb/stb_image_write.h>

#include "app/app.h"
#include "app/bubbles.h"
#include "app/startup.h"
#include "core/base/jobs.h"
#include "core/base/main_thread.h"
#include "core/base/text.h"
#include "core/files/settings.h"
#include "pages/page_table.h"
#include "support/build_paths.h"
#include "ui/font_cache.h"
#include "support/page_shot/gallery.h"
#include "support/ui/harness.h"
#include "support/ui/widget_registry.h"
#include "ui/fonts.h"
#include "ui/images.h"
#include "ui/keys.h"
#include "ui/motion.h"
#include "ui/theme.h"

// Mesa's drivers keep a few allocations until exit; they are not ours to free.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

struct Options {
    std::string page, theme = "dark", accent = "violet", out = "page.png", script, home, userHome, job;
    float scale = 1.0f;
    double hold = 0;
    int width = 1280, height = 800, settle = 30;
    bool app = false, pace = false, bubbles = false, rising = false, checkWhole = false;
};

int usage() {
    std::cerr << "usage: page-shot [--page NAME] [--theme ID] [--accent ID] [--scale F] [--size WxH]\n"
                 "                 [--settle FRAMES] [--do STEPS | --script FILE] [--out FILE.png]\n"
                 "       page-shot --app [--home DIR | --user-home HOME] [--page ID] [--bubbles [--rising]] [--job TITLE]\n"
                 "                 [--check-whole] [--hold S] ...\n"
                 "       page-shot --app --pace\n";
    return 2;
}

std::vector<std::string> steps(const std::string& script) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : script + "\n") {
        if (c == ';' || c == '\n') {
            auto t = mc::util::trim(cur);
            if (!t.empty() && t[0] != '#') out.push_back(t);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

int keyCode(const std::string& name) {
    if (name == "Escape") return mc::ui::keys::Escape;
    if (name == "Enter") return mc::ui::keys::Enter;
    if (name == "Tab") return mc::ui::keys::Tab;
    if (name == "Backspace") return mc::ui::keys::Backspace;
    if (name == "Equal") return mc::ui::keys::Equal;
    if (name == "Minus") return mc::ui::keys::Minus;
    if (name == "0") return mc::ui::keys::Num0;
    return -1;
}

// What one frame of the script does.
struct FrameInput {
    std::string moveTo;  // label of a widget of the last frame to put the mouse on
    int mouseDown = -1;  // -1 unchanged, 0 released, 1 pressed
    float wheel = 0;
    std::string typed;
    int key = -1;  // held during this frame only
    bool ctrl = false;
    std::string shot;  // file to save this frame to
    // --app: this frame repeats until a widget with this label is drawn (or,
    // with gone, no longer drawn), at most seconds of real time.
    std::string until;
    bool gone = false;
    double seconds = 0;
};

// The script as frames: settle frames, the steps, the final shot.
bool compile(const Options& opt, std::vector<FrameInput>& frames) {
    frames.assign(std::size_t(std::max(0, opt.settle)), FrameInput{});
    auto push = [&](const std::function<void(FrameInput&)>& set) { set(frames.emplace_back()); };
    for (const auto& step : steps(opt.script)) {
        const auto sp = step.find(' ');
        const std::string verb = step.substr(0, sp);
        const std::string arg = sp == std::string::npos ? "" : mc::util::trim(step.substr(sp + 1));
        if (verb == "wait") {
            frames.insert(frames.end(), std::size_t(std::max(1, std::atoi(arg.c_str()))), FrameInput{});
        } else if (verb == "click" || verb == "hover") {
            push([&](FrameInput& f) { f.moveTo = arg; });
            if (verb == "click") {
                push([](FrameInput& f) { f.mouseDown = 1; });
                push([](FrameInput& f) { f.mouseDown = 0; });
            }
        } else if (verb == "type") {
            push([&](FrameInput& f) { f.typed = arg; });
        } else if (verb == "key") {
            const bool ctrl = arg.rfind("ctrl+", 0) == 0;
            const int k = keyCode(ctrl ? arg.substr(5) : arg);
            if (k < 0) {
                std::cerr << "page-shot: unknown key " << arg << "\n";
                return false;
            }
            push([&](FrameInput& f) {
                f.key = k;
                f.ctrl = ctrl;
            });
            frames.emplace_back();
        } else if (verb == "scroll") {
            push([&](FrameInput& f) { f.wheel = float(std::atof(arg.c_str())); });
        } else if (verb == "shot") {
            push([&](FrameInput& f) { f.shot = arg; });
        } else if (verb == "waitfor" || verb == "waitgone") {
            // "waitfor LABEL [SECONDS]": the label may hold blanks, the bound is a number
            std::string label = arg;
            double seconds = 30;
            const auto last = arg.rfind(' ');
            if (last != std::string::npos) {
                char* end = nullptr;
                const double v = std::strtod(arg.c_str() + last + 1, &end);
                if (end && *end == 0 && v > 0) {
                    seconds = v;
                    label = mc::util::trim(arg.substr(0, last));
                }
            }
            push([&](FrameInput& f) {
                f.until = label;
                f.gone = verb == "waitgone";
                f.seconds = seconds;
            });
        } else {
            std::cerr << "page-shot: unknown step " << step << "\n";
            return false;
        }
    }
    if (!opt.out.empty()) push([&](FrameInput& f) { f.shot = opt.out; });
    return true;
}

// Applies the scripted input over the backend's, frame by frame.
class ScriptInput {
public:
    // Before ImGui::NewFrame; false when the widget to move to is not there.
    bool apply(const FrameInput& in) {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = 1.0f / 60.0f;
        if (!in.moveTo.empty()) {
            auto w = registry.find(in.moveTo);
            if (!w) {
                std::cerr << "page-shot: no widget labelled \"" << in.moveTo << "\"\n";
                return false;
            }
            mouse = w->centre();
        }
        if (in.mouseDown >= 0) down = in.mouseDown == 1;
        io.MousePos = mouse;
        io.MouseDown[0] = down;
        io.MouseWheel = in.wheel;
        io.KeyCtrl = in.ctrl;
        if (in.key >= 0) io.KeysDown[in.key] = true;
        heldKey = in.key;
        if (!in.typed.empty()) io.AddInputCharactersUTF8(in.typed.c_str());
        return true;
    }
    mc::test::ui::WidgetRegistry& widgets() { return registry; }
    // After the frame.
    void release() {
        registry.endFrame();
        ImGuiIO& io = ImGui::GetIO();
        if (heldKey >= 0) io.KeysDown[heldKey] = false;
        io.KeyCtrl = false;
        heldKey = -1;
    }

private:
    mc::test::ui::WidgetRegistry registry;
    ImVec2 mouse{-FLT_MAX, -FLT_MAX};
    bool down = false;
    int heldKey = -1;
};

// Reads the back buffer of the current context into a PNG.
// The back buffer, bottom row first.
std::vector<unsigned char> readBack(int width, int height) {
    std::vector<unsigned char> px(size_t(width) * size_t(height) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    return px;
}

bool savePng(const std::string& path, int width, int height) {
    std::vector<unsigned char> px(size_t(width) * size_t(height) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    std::vector<unsigned char> flipped(px.size());
    const size_t row = size_t(width) * 4;
    for (int y = 0; y < height; ++y)
        std::memcpy(&flipped[size_t(y) * row], &px[size_t(height - 1 - y) * row], row);
    for (size_t i = 3; i < flipped.size(); i += 4) flipped[i] = 255;
    if (stbi_write_png(path.c_str(), width, height, 4, flipped.data(), int(row)) != 0) return true;
    std::cerr << "page-shot: cannot write " << path << "\n";
    return false;
}

// A toolkit page of the gallery in a window of our own.
int runGallery(const Options& opt, const std::vector<FrameInput>& frames) {
    const auto& pages = mc::test::ui::shotPages();
    auto page = pages.find(opt.page.empty() ? "gallery" : opt.page);
    if (page == pages.end()) {
        std::cerr << "page-shot: unknown page " << opt.page << "\n";
        return 2;
    }
    if (!glfwInit()) {
        std::cerr << "page-shot: no display (run under xvfb-run)\n";
        return 1;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(opt.width, opt.height, "page-shot", nullptr, nullptr);
    if (!window) {
        std::cerr << "page-shot: cannot create the window\n";
        glfwTerminate();
        return 1;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(0);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    mc::ui::fontcache::setDir(mc::test::bakedFontsDir());  // baked once for every test program of the build
    mc::ui::buildFonts(*io.Fonts, opt.scale);
    mc::ui::applyTheme(opt.theme, opt.accent, opt.scale);
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 130");

    int rc = 0;
    {
        ScriptInput input;
        for (const auto& in : frames) {
            glfwPollEvents();
            if (mc::ui::rebuildFontsIfNeeded()) {
                ImGui_ImplOpenGL3_DestroyFontsTexture();
                ImGui_ImplOpenGL3_CreateFontsTexture();
            }
            mc::ui::Images::instance().processUploads(6);
            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplGlfw_NewFrame();
            io.DisplaySize = ImVec2(float(opt.width), float(opt.height));
            io.DisplayFramebufferScale = ImVec2(1, 1);
            if (!input.apply(in)) {
                rc = 1;
                break;
            }
            mc::test::ui::renderRootFrame(input.widgets(), ImVec2(mc::ui::scaled(24), mc::ui::scaled(20)),
                                          page->second);
            const ImVec4 bg = mc::ui::palette().bg;
            glViewport(0, 0, opt.width, opt.height);
            glClearColor(bg.x, bg.y, bg.z, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            input.release();
            if (!in.shot.empty()) {
                if (!savePng(in.shot, opt.width, opt.height)) {
                    rc = 1;
                    break;
                }
                glfwSwapBuffers(window);
            }
        }
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return rc;
}

// The frame-counting check on the real loop, timed by the loop's own clock
// (glfwGetTime, which stamps lastFrameTime), so a slow machine stretches the
// frames but not the counts: frames begun in 4 idle seconds with the shortest
// and longest wait before them, the frames an event starts before the loop
// waits a full second again, and while a job runs, the frames in its first
// 1.5 s and the longest wait between two.
struct FrameStamp {
    double start, end;  // the wait ended and the frame began; the frame was presented
};
std::mutex stampsMutex;
std::vector<FrameStamp> stamps;

void stampFrame(const mc::App& app) {
    std::lock_guard lock(stampsMutex);
    stamps.push_back({app.lastFrameTime, glfwGetTime()});
}

std::vector<FrameStamp> framesSoFar() {
    std::lock_guard lock(stampsMutex);
    return stamps;
}

// A wait the loop ended on its own idle timeout, not woken.
bool idleWait(const std::vector<FrameStamp>& f, std::size_t i) { return i > 0 && f[i].start - f[i - 1].end >= 0.9; }

// Waits (a minute at most) until n frames after `from` each followed a full idle wait.
bool waitQuiet(double from, int n) {
    for (int tries = 0; tries < 6000; ++tries) {
        const auto f = framesSoFar();
        int quiet = 0;
        for (std::size_t i = 0; i < f.size(); ++i) {
            if (f[i].start < from) continue;
            quiet = idleWait(f, i) ? quiet + 1 : 0;
        }
        if (quiet >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void measurePace(mc::App& app) {
    auto quit = [&app] { mc::postToMain([&app] { app.quitRequested = true; }); };
    // start-up's own frames and pool results settle first
    if (!waitQuiet(0, 2)) {
        std::printf("pace: the loop never went idle\n");
        return quit();
    }
    const double idleFrom = glfwGetTime();
    const auto presented0 = app.framesPresented.load();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const auto idlePresented = app.framesPresented.load() - presented0;
    // right after a frame, so no idle timeout falls due beside the event
    const std::size_t seen = framesSoFar().size();
    while (framesSoFar().size() == seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double eventAt = glfwGetTime();
    mc::wakeMainThread();
    if (!waitQuiet(eventAt, 1)) {
        std::printf("pace: the loop never went idle after the event\n");
        return quit();
    }
    const double jobFrom = glfwGetTime();
    std::atomic<double> jobEnd{0};
    mc::postToMain([&] {
        mc::JobManager::instance().start(
            "pace", [](mc::Job& j) {
                for (int i = 0; i < 40 && !j.cancelRequested(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            },
            [&](mc::Job&) { jobEnd = glfwGetTime(); });
    });
    for (int i = 0; i < 6000 && jobEnd == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const auto f = framesSoFar();
    unsigned idle = 0, event = 0, job = 0;
    double idleShortest = 1e9, idleLongest = 0, longest = 0;
    bool eventOver = false;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i].start >= idleFrom && f[i].start < idleFrom + 4.0 && i > 0) {
            ++idle;
            idleShortest = std::min(idleShortest, f[i].start - f[i - 1].end);
            idleLongest = std::max(idleLongest, f[i].start - f[i - 1].end);
        }
        if (f[i].start >= eventAt && f[i].start < jobFrom && !eventOver) {
            if (event > 0 && idleWait(f, i)) eventOver = true;
            else ++event;
        }
        if (f[i].start >= jobFrom && f[i].start < jobFrom + 1.5) ++job;
        // the waits inside the job's run, after its first frame
        if (i > 0 && f[i - 1].start >= jobFrom && f[i].start <= jobEnd)
            longest = std::max(longest, f[i].start - f[i - 1].end);
    }
    std::printf("pace: idle %u/4s waits %.3f-%.3f s event %u job %u/1.5s longest wait %.3f s\n", idle, idleShortest,
                idleLongest, event, job, longest);
    std::printf("presented: idle %llu/4s\n", (unsigned long long)idlePresented);
    std::fflush(stdout);
    quit();
}

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The program left to its own loop: what it draws and spends in `seconds`.
void hold(mc::App& app, double seconds) {
    const auto frames0 = app.framesDrawn.load();
    const double cpu0 = processCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = processCpuSeconds() - cpu0;
    std::printf("hold: frames %llu cpu %.1f%% over %.1f s\n", (unsigned long long)(app.framesDrawn.load() - frames0),
                100.0 * cpu / wall, wall);
    std::fflush(stdout);
    mc::postToMain([&app] { app.quitRequested = true; });
}

// The real program with the real pages, the script played through its own loop.
int runApp(const Options& opt, const std::vector<FrameInput>& frames) {
    if (!opt.home.empty()) ::setenv("OLVANE_HOME", opt.home.c_str(), 1);
    if (!opt.userHome.empty()) {
        // as a user starts it: the default folder and the location file in HOME
        ::setenv("HOME", opt.userHome.c_str(), 1);
        ::unsetenv("OLVANE_HOME");
    } else if (!std::getenv("OLVANE_HOME")) {
        std::cerr << "page-shot: --app needs OLVANE_HOME or --home (a data folder to use)\n";
        return 2;
    }
    if (!opt.page.empty()) ::setenv("OLVANE_PAGE", opt.page.c_str(), 1);
    int rc = 0, lastPage = -1;
    std::size_t next = 0;
    bool waiting = false;
    std::chrono::steady_clock::time_point waitStart;
    ScriptInput* input = nullptr;
    bool atlasPixelsKept = false;
    float fontScale = 0;
    GLint fontTextureFormat = 0;
    std::thread pacer, holder;
    char name[] = "olvane";
    char* argv[] = {name, nullptr};
    const int code = mc::app::run(1, argv, mc::pages::table(), [&](mc::App& app) {
        auto& settings = mc::Settings::instance();
        settings.set<std::string>("launcher_theme", opt.theme);
        settings.set<std::string>("launcher_accent", opt.accent);
        settings.set("launcher_ui_scale", nlohmann::json(double(opt.scale)));
        settings.set<int>("window_w", opt.width);
        settings.set<int>("window_h", opt.height);
        if (opt.bubbles) {
            // Still bubbles in set places over the home page, none spawned: the same picture every run.
            settings.set<bool>("launcher_balloons_enabled", true);
            settings.set<float>("launcher_balloons_frequency", 30.0f);
            auto& b = mc::ui::Bubbles::instance();
            b.bubbles.clear();
            const float places[][4] = {{0.12f, 120, 30, 0.0f}, {0.30f, 420, 38, 1.2f}, {0.52f, 260, 34, 2.5f},
                                       {0.71f, 610, 42, 4.0f}, {0.88f, 180, 28, 5.5f}, {0.45f, 720, 36, 0.7f}};
            const ImVec4 colours[] = {{0.55f, 0.36f, 0.96f, 1}, {0.75f, 0.40f, 0.95f, 1}, {0.40f, 0.45f, 0.98f, 1}};
            int n = 0;
            for (const auto& p : places) {
                mc::ui::Bubbles::Bubble bubble;
                bubble.x = p[0];
                bubble.rise = p[1];
                bubble.size = p[2];
                bubble.phase = p[3];
                bubble.wobbleAmp = 15;
                if (opt.rising) {
                    bubble.speed = 1.5f;
                    bubble.wobbleSpeed = 0.02f;
                }
                bubble.color = colours[n++ % 3];
                b.bubbles.push_back(bubble);
            }
        }
        if (!opt.job.empty()) {
            // one job that runs until cancelled, halfway through: the jobs panel's picture
            app.runJob(opt.job, [](mc::Job& job) {
                job.setProgress(0.45f);
                job.setStatus("Загрузка файлов: 1234 из 2742 (117,6 МБ из 262,3 МБ)");
                while (!job.cancelRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            });
        }
        if (opt.pace) {
            // Rising bubbles are drawn at 60 frames a second by design: not idle.
            settings.set<bool>("launcher_balloons_enabled", false);
            // The presence thread's first update check is a job: it comes after the measurement.
            app.presenceTick = std::chrono::seconds(30);
            app.testHooks.afterFrame = [&app, &pacer] {
                stampFrame(app);
                if (!pacer.joinable()) pacer = std::thread(measurePace, std::ref(app));
            };
            return;
        }
        app.testHooks.beforeNewFrame = [&] {
            static ScriptInput script;  // made inside the App's ImGui context
            input = &script;
            if (next >= frames.size()) return;
            if (!input->apply(frames[next])) {
                rc = 1;
                next = frames.size();
                app.quitRequested = true;
            }
            input->widgets().beginFrame();
        };
        // a frame equal to the screen is not rendered; a shot reads the back buffer
        app.testHooks.mustPresent = [&] { return next < frames.size() && !frames[next].shot.empty(); };
        app.testHooks.beforeSwap = [&] {
            if (next < frames.size() && !frames[next].shot.empty()) {
                int w = 0, h = 0;
                glfwGetFramebufferSize(app.window, &w, &h);
                if (!savePng(frames[next].shot, w, h)) rc = 1;
                if (opt.checkWhole) {
                    const auto shown = readBack(w, h);
                    const ImVec4 bg = mc::ui::palette().bg;
                    glViewport(0, 0, w, h);
                    glClearColor(bg.x, bg.y, bg.z, 1.0f);
                    glClear(GL_COLOR_BUFFER_BIT);
                    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
                    const auto whole = readBack(w, h);
                    std::size_t differ = 0;
                    for (std::size_t i = 0; i < shown.size(); i += 4)
                        for (std::size_t c = 0; c < 3; ++c)
                            if (std::abs(int(shown[i + c]) - int(whole[i + c])) > 2) {
                                ++differ;
                                break;
                            }
                    std::printf("whole: %zu pixels differ, %llu partial frames\n", differ,
                                (unsigned long long)app.framesPartial.load());
                    std::fflush(stdout);
                }
            }
        };
        app.testHooks.afterFrame = [&] {
            if (input) input->release();
            lastPage = app.currentPage;
            const ImFontAtlas* fonts = ImGui::GetIO().Fonts;
            atlasPixelsKept = fonts->TexPixelsAlpha8 || fonts->TexPixelsRGBA32;
            fontScale = mc::ui::bakedFontScale();
            GLint bound = 0;
            glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
            glBindTexture(GL_TEXTURE_2D, GLuint(reinterpret_cast<std::intptr_t>(fonts->TexID)));
            glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &fontTextureFormat);
            glBindTexture(GL_TEXTURE_2D, GLuint(bound));
            if (next < frames.size() && !frames[next].until.empty() && input) {
                const FrameInput& f = frames[next];
                const bool drawn = input->widgets().find(f.until).has_value();
                if (drawn == f.gone) {
                    const auto now = std::chrono::steady_clock::now();
                    if (!waiting) {
                        waiting = true;
                        waitStart = now;
                    }
                    if (now - waitStart > std::chrono::duration<double>(f.seconds)) {
                        std::cerr << "page-shot: \"" << f.until << "\" " << (f.gone ? "still there" : "not seen")
                                  << " after " << f.seconds << " s\n";
                        rc = 1;
                        app.quitRequested = true;
                        return;
                    }
                    // real time passes for whatever runs beside the window
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    app.requestFrames(1);
                    return;
                }
                waiting = false;
            }
            if (++next < frames.size()) app.requestFrames(1);
            else if (opt.hold <= 0) app.quitRequested = true;
            else if (!holder.joinable()) holder = std::thread(hold, std::ref(app), opt.hold);
        };
    });
    if (pacer.joinable()) pacer.join();
    if (holder.joinable()) holder.join();
    if (!opt.pace) {
        std::printf("page: %d\n", lastPage);
        std::printf("fonts: scale %.2f, atlas pixels %s, texture %s\n", fontScale, atlasPixelsKept ? "kept" : "freed",
                    fontTextureFormat == GL_R8 ? "one byte a texel" : "other");
    }
    return code != 0 ? code : rc;
}

} // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--page") opt.page = next();
        else if (a == "--theme") opt.theme = next();
        else if (a == "--accent") opt.accent = next();
        else if (a == "--scale") opt.scale = float(std::atof(next().c_str()));
        else if (a == "--size") std::sscanf(next().c_str(), "%dx%d", &opt.width, &opt.height);
        else if (a == "--settle") opt.settle = std::atoi(next().c_str());
        else if (a == "--out") opt.out = next();
        else if (a == "--do") opt.script = next();
        else if (a == "--app") opt.app = true;
        else if (a == "--pace") opt.pace = true;
        else if (a == "--bubbles") opt.bubbles = true;
        else if (a == "--rising") opt.rising = true;
        else if (a == "--check-whole") opt.checkWhole = true;
        else if (a == "--job") opt.job = next();
        else if (a == "--hold") opt.hold = std::atof(next().c_str());
        else if (a == "--home") opt.home = next();
        else if (a == "--user-home") opt.userHome = next();
        else if (a == "--script") {
            std::ifstream in(next());
            std::stringstream ss;
            ss << in.rdbuf();
            opt.script = ss.str();
        } else return usage();
    }
    if ((opt.pace || opt.hold > 0) && !opt.app) return usage();
    std::vector<FrameInput> frames;
    if (!compile(opt, frames)) return 2;
    return opt.app ? runApp(opt, frames) : runGallery(opt, frames);
}
