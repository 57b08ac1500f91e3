// "Open" buttons: what the user reads when the desktop cannot open a folder,
// file or web page, and that an opener on PATH gets the target.
#include "app/desktop_open.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/base/main_thread.h"
#include "support/fake_opener.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using mc::app::OpenFailure;
using mc::app::OpenTarget;

namespace {

TEST(DesktopOpen, EveryTargetThatCannotOpenSaysWhy) {
    mc::test::TempDir dir;
    mc::test::writeTextFile(dir / "latest.log", "x");
    fs::create_directories(dir / "Мой мир");
    const auto d = [&](const char* name) { return (dir / name).string(); };
    // The table builds its expected text with the same function the program offers, so it checks
    // which target kind and reason were chosen. The wording itself is held by the separate checks
    // for the path, the opening words and xdg-open.
    const auto cannot = mc::app::cannotOpenText;

    struct Case {
        const char* what;
        std::string target;
        bool link;
        std::string told;  // empty: opened
    };
    // launcher_logs and args.txt are never created. openInDesktop gets only a path, so with
    // nothing on disk the kind has to come from the path itself: the first is told as a folder,
    // the second as a file.
    const std::vector<Case> withoutOpener{
        {"folder", d("Мой мир"), false, cannot(OpenTarget::Folder, OpenFailure::NoOpener, d("Мой мир"))},
        {"file", d("latest.log"), false, cannot(OpenTarget::File, OpenFailure::NoOpener, d("latest.log"))},
        {"missing folder", d("launcher_logs"), false, cannot(OpenTarget::Folder, OpenFailure::Missing, d("launcher_logs"))},
        {"missing file", d("args.txt"), false, cannot(OpenTarget::File, OpenFailure::Missing, d("args.txt"))},
        {"site", "https://olvane.example/", true,
         cannot(OpenTarget::Link, OpenFailure::NoOpener, "https://olvane.example/")},
        {"not a web page", "file:///etc/passwd", true,
         cannot(OpenTarget::Link, OpenFailure::NotWeb, "file:///etc/passwd")},
    };
    {
        // PATH without any opener
        mc::test::TempDir empty;
        const char* old = std::getenv("PATH");
        // Copied because the setenv below may invalidate the pointer that getenv returned.
        const std::string saved = old ? old : "";
        ::setenv("PATH", empty.path().c_str(), 1);
        for (const Case& c : withoutOpener) {
            SCOPED_TRACE(c.what);
            // An optional keeps "tell was not called" apart from "called with an empty text".
            std::optional<std::string> told;
            const auto tell = [&](const std::string& text) { told = text; };
            const bool opened = c.link ? mc::app::openLinkInDesktop(c.target, tell)
                                       : mc::app::openInDesktop(c.target, tell);
            EXPECT_FALSE(opened);
            ASSERT_TRUE(told);
            EXPECT_EQ(*told, c.told);
            EXPECT_NE(told->find(c.target), std::string::npos);
            // rfind with position 0 can match only at the start, so this means the text begins
            // with these words.
            EXPECT_EQ(told->rfind("Не удалось открыть", 0), 0u);
        }
        ::setenv("PATH", saved.c_str(), 1);
    }
    EXPECT_NE(cannot(OpenTarget::Folder, OpenFailure::NoOpener, "/x").find("xdg-open"), std::string::npos);

    // with an opener the same targets open and nothing is said
    mc::test::FakeOpener opener;
    // One flag serves both calls below, so a message from either the folder or the link fails the
    // final check.
    bool told = false;
    const auto tell = [&](const std::string&) { told = true; };
    EXPECT_TRUE(mc::app::openInDesktop(dir / "Мой мир", tell));
    EXPECT_EQ(opener.opened(), d("Мой мир") + "\n");
    EXPECT_TRUE(mc::app::openLinkInDesktop("https://olvane.example/", tell));
    EXPECT_FALSE(told);
}

// xdg-open that finds no program for the target (exit 3) opened nothing: the
// user is told so where the button was pressed, once the opener has ended.
TEST(DesktopOpen, AnOpenerThatOpensNothingIsTold) {
    mc::test::TempDir dir;
    mc::test::TempDir bin;
    // A script that starts properly and then fails, unlike the empty PATH above where nothing can
    // be started. It needs the execute bit set on the next line to be found as a program.
    mc::test::writeTextFile(bin / "xdg-open", "#!/bin/sh\nexit 3\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    fs::create_directories(dir / "saves");
    mc::test::writeTextFile(dir / "latest.log", "x");
    const char* old = std::getenv("PATH");
    // The old PATH is kept behind the script's folder, so this xdg-open is found ahead of an
    // installed one while other programs stay reachable.
    const std::string saved = old ? old : "";
    ::setenv("PATH", (bin.path().string() + ":" + saved).c_str(), 1);
    const auto d = [&](const char* name) { return (dir / name).string(); };
    struct Case {
        const char* what;
        std::string target;
        bool link;
        std::string told;
    };
    // Written out in full instead of built with cannotOpenText, so a change of wording shows up
    // here.
    const std::vector<Case> cases{
        {"folder", d("saves"), false,
         "Не удалось открыть папку: xdg-open не нашёл программу, которая её откроет. Папка: " + d("saves")},
        {"file", d("latest.log"), false,
         "Не удалось открыть файл: xdg-open не нашёл программу, которая его откроет. Файл: " + d("latest.log")},
        {"site", "https://olvane.example/", true,
         "Не удалось открыть сайт: xdg-open не нашёл браузер. Адрес: https://olvane.example/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<std::string> told;
        // Holds a reference to this pass's told and may be called after the open function has
        // returned, so the pass has to wait for the message before told goes out of scope.
        const auto tell = [&](const std::string& text) { told = text; };
        // started: the button did what it could; what came of it is told later
        EXPECT_TRUE(c.link ? mc::app::openLinkInDesktop(c.target, tell) : mc::app::openInDesktop(c.target, tell));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The late message is delivered by draining the main-thread queue, so sleeping alone would
        // not bring it. The 30 second limit turns a message that never comes into a failure
        // instead of a hang.
        while (!told && std::chrono::steady_clock::now() < end) {
            mc::drainMainThread();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Fatal, because the next line reads the optional, which is empty if the wait ran out.
        ASSERT_TRUE(told);
        EXPECT_EQ(*told, c.told);
    }
    ::setenv("PATH", saved.c_str(), 1);
}

} // namespace
