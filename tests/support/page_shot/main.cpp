// page-shot: renders a page in a real window (run it under xvfb-run), replays
// a short action script and writes PNG screenshots read back with glReadPixels.
//
//   xvfb-run -a page-shot --page gallery --theme light --out gallery-light.png
//       --do "click Удалить сборку; wait 10; shot modal.png"
//
// Script steps, separated by ";" or new lines (--script FILE):
//   click LABEL | hover LABEL | type TEXT | key Escape|Enter|Tab|Backspace |
//   scroll DY | wait N | shot FILE
// Time advances 1/60 s per frame, so animations land the same on every run.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <stb/stb_image_write.h>

#include "core/text.h"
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
    std::string page = "gallery", theme = "dark", accent = "violet", out = "page.png", script;
    float scale = 1.0f;
    int width = 1280, height = 800, settle = 30;
};

int usage() {
    std::cerr << "usage: page-shot [--page NAME] [--theme ID] [--accent ID] [--scale F] [--size WxH]\n"
                 "                 [--settle FRAMES] [--do STEPS | --script FILE] [--out FILE.png]\n";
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
    return -1;
}

class Shot {
public:
    Shot(GLFWwindow* w, const Options& o, std::function<void()> page) : window(w), opt(o), draw(std::move(page)) {}

    // One frame with the scripted input state applied over the backend's.
    void frame() {
        glfwPollEvents();
        if (mc::ui::rebuildFontsIfNeeded()) {
            ImGui_ImplOpenGL3_DestroyFontsTexture();
            ImGui_ImplOpenGL3_CreateFontsTexture();
        }
        mc::ui::Images::instance().processUploads(6);
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = 1.0f / 60.0f;
        io.DisplaySize = ImVec2(float(opt.width), float(opt.height));
        io.DisplayFramebufferScale = ImVec2(1, 1);
        io.MousePos = mouse;
        io.MouseDown[0] = mouseDown;
        io.MouseWheel = wheel;
        for (int k : keysDown) io.KeysDown[k] = true;
        if (!typed.empty()) io.AddInputCharactersUTF8(typed.c_str());
        typed.clear();
        wheel = 0;

        mc::test::ui::renderRootFrame(registry, ImVec2(mc::ui::scaled(24), mc::ui::scaled(20)), draw);
        registry.endFrame();
        const ImVec4 bg = mc::ui::palette().bg;
        glViewport(0, 0, opt.width, opt.height);
        glClearColor(bg.x, bg.y, bg.z, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        for (int k : keysDown) io.KeysDown[k] = false;
        keysDown.clear();
    }

    bool save(const std::string& path) {
        std::vector<unsigned char> px(size_t(opt.width) * size_t(opt.height) * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, opt.width, opt.height, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        std::vector<unsigned char> flipped(px.size());
        const size_t row = size_t(opt.width) * 4;
        for (int y = 0; y < opt.height; ++y)
            std::memcpy(&flipped[size_t(y) * row], &px[size_t(opt.height - 1 - y) * row], row);
        for (size_t i = 3; i < flipped.size(); i += 4) flipped[i] = 255;
        glfwSwapBuffers(window);
        return stbi_write_png(path.c_str(), opt.width, opt.height, 4, flipped.data(), int(row)) != 0;
    }

    bool run(const std::string& step) {
        const auto sp = step.find(' ');
        const std::string verb = step.substr(0, sp);
        const std::string arg = sp == std::string::npos ? "" : mc::util::trim(step.substr(sp + 1));
        if (verb == "wait") {
            for (int i = 0, n = std::max(1, std::atoi(arg.c_str())); i < n; ++i) frame();
        } else if (verb == "click" || verb == "hover") {
            auto w = registry.find(arg);
            if (!w) {
                std::cerr << "page-shot: no widget labelled \"" << arg << "\"\n";
                return false;
            }
            mouse = w->centre();
            frame();
            if (verb == "click") {
                mouseDown = true;
                frame();
                mouseDown = false;
                frame();
            }
        } else if (verb == "type") {
            typed = arg;
            frame();
        } else if (verb == "key") {
            const int k = keyCode(arg);
            if (k < 0) {
                std::cerr << "page-shot: unknown key " << arg << "\n";
                return false;
            }
            keysDown.push_back(k);
            frame();
            frame();
        } else if (verb == "scroll") {
            wheel = float(std::atof(arg.c_str()));
            frame();
        } else if (verb == "shot") {
            frame();
            if (!save(arg)) return false;
        } else {
            std::cerr << "page-shot: unknown step " << step << "\n";
            return false;
        }
        return true;
    }

private:
    GLFWwindow* window;
    Options opt;
    std::function<void()> draw;
    mc::test::ui::WidgetRegistry registry;
    ImVec2 mouse{-FLT_MAX, -FLT_MAX};
    bool mouseDown = false;
    float wheel = 0;
    std::string typed;
    std::vector<int> keysDown;
};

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
        else if (a == "--script") {
            std::ifstream in(next());
            std::stringstream ss;
            ss << in.rdbuf();
            opt.script = ss.str();
        } else return usage();
    }
    const auto& pages = mc::test::ui::shotPages();
    auto page = pages.find(opt.page);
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
    mc::ui::buildFonts(*io.Fonts, opt.scale);
    mc::ui::applyTheme(opt.theme, opt.accent, opt.scale);
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 130");

    int rc = 0;
    {
        Shot shot(window, opt, page->second);
        for (int i = 0; i < opt.settle; ++i) shot.frame();
        for (const auto& s : steps(opt.script))
            if (!shot.run(s)) {
                rc = 1;
                break;
            }
        if (rc == 0 && !opt.out.empty()) {
            shot.frame();
            if (!shot.save(opt.out)) {
                std::cerr << "page-shot: cannot write " << opt.out << "\n";
                rc = 1;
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
