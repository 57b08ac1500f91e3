// File dialogs: argv of the dialog programs, filters and extensions, file
// URIs, fake zenity/kdialog on PATH, and a fake portal on a private bus.

#include "platform/file_dialogs.h"
#include "platform/portal_file_chooser.h"
#include "platform/single_instance.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <tuple>

#include <signal.h>

#include <gtest/gtest.h>

#include "support/fake_portal.h"
#include "support/scoped_env.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using mc::platform::DialogKind;
using mc::platform::DialogRequest;
using mc::platform::FileFilter;

namespace {

const std::vector<FileFilter> kPacks{{"Сборки", "*.zip;*.mrpack;*.rar"}};
const std::vector<FileFilter> kZip{{"ZIP архив", "*.zip"}};

TEST(FileDialogArgv, ZenityAndKdialogForEachKind) {
    struct Case {
        DialogRequest request;
        std::vector<std::string> zenity, kdialog;
    };
    const std::vector<Case> cases{
        {{DialogKind::Open, "Импорт сборки", "", kPacks, "/home/u", 0, {}},
         {"zenity", "--file-selection", "--title=Импорт сборки", "--filename=/home/u/",
          "--file-filter=Сборки (*.zip;*.mrpack;*.rar) | *.zip *.mrpack *.rar",
          "--file-filter=Все файлы (*.*) | *"},
         {"kdialog", "--title=Импорт сборки", "--getopenfilename", "/home/u/",
          "*.zip *.mrpack *.rar|Сборки (*.zip;*.mrpack;*.rar)\n*|Все файлы (*.*)"}},
        {{DialogKind::Save, "Экспорт мира", "My World.zip", kZip, "/home/u", 0x1234, {}},
         {"zenity", "--file-selection", "--title=Экспорт мира", "--attach=4660", "--save",
          "--confirm-overwrite", "--filename=/home/u/My World.zip", "--file-filter=ZIP архив (*.zip) | *.zip",
          "--file-filter=Все файлы (*.*) | *"},
         {"kdialog", "--title=Экспорт мира", "--attach=4660", "--getsavefilename", "/home/u/My World.zip",
          "*.zip|ZIP архив (*.zip)\n*|Все файлы (*.*)"}},
        {{DialogKind::Folder, "Новая папка данных лаунчера", "", {}, "/home/u/", 0, {}},
         {"zenity", "--file-selection", "--title=Новая папка данных лаунчера", "--directory",
          "--filename=/home/u/"},
         {"kdialog", "--title=Новая папка данных лаунчера", "--getexistingdirectory", "/home/u/"}},
        // no filters: only all files
        {{DialogKind::Open, "Лог", "", {}, "/h", 0, {}},
         {"zenity", "--file-selection", "--title=Лог", "--filename=/h/", "--file-filter=Все файлы (*.*) | *"},
         {"kdialog", "--title=Лог", "--getopenfilename", "/h/", "*|Все файлы (*.*)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.title);
        EXPECT_EQ(mc::platform::zenityArgv(c.request), c.zenity);
        EXPECT_EQ(mc::platform::kdialogArgv(c.request), c.kdialog);
    }
}

TEST(FileDialogFilters, DefaultExtensionAndItsUse) {
    const std::vector<std::pair<std::vector<FileFilter>, std::string>> ext{
        {{}, ""},
        {kPacks, "zip"},
        {{{"PNG", "*.png"}, {"JPEG", "*.jpg"}}, "png"},
        {{{"Все", "*.*"}}, "*"},
        {{{"Make", "Makefile"}}, ""},
        {{{"Пусто", ""}}, ""},
    };
    for (const auto& [filters, want] : ext)
        EXPECT_EQ(mc::platform::defaultExtension(filters), want) << (filters.empty() ? "" : filters[0].pattern);

    const std::vector<std::tuple<std::string, std::string, std::string>> use{
        {"/t/world", "zip", "/t/world.zip"},
        {"/t/world.zip", "zip", "/t/world.zip"},
        {"/t/world.tar", "zip", "/t/world.tar"},
        {"/t/my.folder/world", "zip", "/t/my.folder/world.zip"},
        {"/t/world", "*", "/t/world"}, // never a file named "world.*"
        {"/t/world", "", "/t/world"},
        {"", "zip", ""},               // cancelled stays cancelled
    };
    for (const auto& [chosen, e, want] : use)
        EXPECT_EQ(mc::platform::withDefaultExtension(chosen, e), fs::path(want)) << chosen << " + " << e;

    const auto shown = mc::platform::displayFilters(kPacks);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown.back().name, "Все файлы (*.*)");
}

TEST(FileDialogUri, FileUrisBecomePaths) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"file:///home/u/My%20World.zip", "/home/u/My World.zip"},
        {"file:///tmp/%D0%BC%D0%B8%D1%80.zip", "/tmp/мир.zip"},
        {"file:///tmp/%d0%bc%d0%b8%d1%80", "/tmp/мир"},
        {"file://localhost/tmp/a", "/tmp/a"},
        {"FILE:///tmp/a", "/tmp/a"},
        {"file:///tmp/100%25", "/tmp/100%"},
        {"file://server/share/a", ""},
        {"sftp://host/tmp/a", ""},
        {"file:///tmp/%zz", ""},
        {"file:///tmp/a%2", ""},
        {"file:///tmp/a%00b", ""},
        {"file://", ""},
    };
    for (const auto& [uri, want] : cases) EXPECT_EQ(mc::platform::pathFromFileUri(uri), fs::path(want)) << uri;
}

using mc::test::ScopedEnv;

// A folder that is the whole PATH, holding fake dialog programs; HOME points
// at it too and there is no session bus.
class DialogPrograms : public ::testing::Test {
protected:
    mc::test::TempDir dir;
    ScopedEnv path{"PATH", dir.path().string()};
    ScopedEnv home{"HOME", dir.path().string()};
    ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()};

    // A program that records the arguments of its n-th run (NUL-separated)
    // in name.args.n, prints the n-th reply (the last one from then on) and
    // exits with code; only shell builtins, PATH holds nothing else.
    void fake(const std::string& name, const std::vector<std::string>& replies, int code = 0) {
        const std::string args = (dir / (name + ".args.")).string();
        std::string script = "#!/bin/sh\nn=1\nwhile [ -e '" + args + "'$n ]; do n=$((n+1)); done\n" +
                             "printf '%s\\000' \"$@\" > '" + args + "'$n\ncase $n in\n";
        for (std::size_t i = 0; i < replies.size(); ++i)
            script += (i + 1 == replies.size() ? std::string("*") : std::to_string(i + 1)) + ") printf '%s' '" +
                      replies[i] + "';;\n";
        script += "esac\nexit " + std::to_string(code) + "\n";
        mc::test::writeTextFile(dir / name, script);
        fs::permissions(dir / name, fs::perms::owner_all);
    }
    void fake(const std::string& name, const std::string& reply, int code = 0) {
        fake(name, std::vector<std::string>{reply}, code);
    }
    // What the fake got on its n-th run, argv[0] first; empty when it never ran.
    std::vector<std::string> argsOf(const std::string& name, int run = 1) {
        std::ifstream in(dir / (name + ".args." + std::to_string(run)), std::ios::binary);
        if (!in) return {};
        std::vector<std::string> out{name};
        std::string arg;
        while (std::getline(in, arg, '\0')) out.push_back(arg);
        return out;
    }
    DialogRequest request(DialogKind kind, std::string title, std::vector<FileFilter> filters = {}) {
        DialogRequest r;
        r.kind = kind;
        r.title = std::move(title);
        r.filters = std::move(filters);
        r.startFolder = dir.path();
        return r;
    }
};

TEST_F(DialogPrograms, ZenityGetsArgvNeverAShell) {
    fake("zenity", "/tmp/chosen dir/мир.zip\n");
    fake("kdialog", "/tmp/wrong\n");
    const std::string title = "Импорт \"сборки\" $(touch pwned); `touch pwned2` *";
    EXPECT_EQ(mc::platform::openFileDialog(nullptr, title, kPacks), fs::path("/tmp/chosen dir/мир.zip"));
    EXPECT_EQ(argsOf("zenity"), mc::platform::zenityArgv(request(DialogKind::Open, title, kPacks)));
    EXPECT_TRUE(argsOf("kdialog").empty());
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(DialogPrograms, KdialogWhenThereIsNoZenity) {
    fake("kdialog", "/tmp/data folder\n");
    EXPECT_EQ(mc::platform::browseFolder(nullptr, "Новая папка данных лаунчера"), fs::path("/tmp/data folder"));
    EXPECT_EQ(argsOf("kdialog"), mc::platform::kdialogArgv(request(DialogKind::Folder, "Новая папка данных лаунчера")));
}

TEST_F(DialogPrograms, WhatTheProgramEndsWith) {
    struct Case {
        std::string printed;
        int code;
        std::string want;
    };
    const std::vector<Case> cases{
        {"/a/b.zip\n", 0, "/a/b.zip"},
        {"/a/b.zip", 0, "/a/b.zip"},
        {"", 1, ""},             // cancelled
        {"/a/b.zip\n", 5, ""},   // timed out or failed
        {"relative.zip\n", 0, ""},
        {"/a/b\n/c/d\n", 0, ""},
    };
    fake("kdialog", "/tmp/never\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        fake("zenity", c.printed, c.code);
        EXPECT_EQ(mc::platform::openFileDialog(nullptr, "Открыть", {}), fs::path(c.want));
    }
    // a cancel in zenity is the user's answer: kdialog is not asked again
    EXPECT_TRUE(argsOf("kdialog").empty());
}

TEST_F(DialogPrograms, SaveAddsTheFirstFiltersExtensionAndKeepsTheNameInItsFolder) {
    fake("zenity", "/tmp/out/world\n");
    EXPECT_EQ(mc::platform::saveFileDialog(nullptr, "Экспорт мира", "../../etc/world.zip", kZip),
              fs::path("/tmp/out/world.zip"));
    const auto args = argsOf("zenity");
    EXPECT_NE(std::find(args.begin(), args.end(), "--filename=" + (dir / "world.zip").string()), args.end());
}

TEST_F(DialogPrograms, SaveAsksAgainWhenTheAddedExtensionNamesAnExistingFile) {
    // the user typed "world"; world.zip exists, so only a second answer may replace it
    mc::test::writeTextFile(dir / "saves" / "world.zip", "old");
    const auto target = dir / "saves" / "world.zip";
    fake("zenity", {(dir / "saves" / "world").string() + "\n", target.string() + "\n"});
    EXPECT_EQ(mc::platform::saveFileDialog(nullptr, "Экспорт мира", "world.zip", kZip), target);
    const auto again = argsOf("zenity", 2);
    EXPECT_NE(std::find(again.begin(), again.end(), "--filename=" + target.string()), again.end());
    EXPECT_TRUE(argsOf("zenity", 3).empty());
}

TEST_F(DialogPrograms, NoPortalAndNoProgramIsNoPathAndATextForTheUser) {
    std::vector<std::string> told;
    mc::platform::setDialogErrorHandler([&](const std::string& text) { told.push_back(text); });
    // none of the three throws: each gives no path and hands the reason on
    EXPECT_EQ(mc::platform::openFileDialog(nullptr, "Открыть", kZip), fs::path());
    EXPECT_EQ(mc::platform::saveFileDialog(nullptr, "Сохранить", "a.zip", kZip), fs::path());
    EXPECT_EQ(mc::platform::browseFolder(nullptr, "Папка"), fs::path());
    mc::platform::setDialogErrorHandler({});
    ASSERT_EQ(told.size(), 3u);
    for (const auto& text : told) {
        EXPECT_EQ(text, mc::platform::DialogUnavailable().what());
        EXPECT_NE(text.find("zenity"), std::string::npos);
        EXPECT_NE(text.find("Не удалось"), std::string::npos);
    }
    // without a handler it is still no path and no exception
    EXPECT_EQ(mc::platform::browseFolder(nullptr, "Папка"), fs::path());
}

namespace {

// Whether pid names a process that can still run (not gone, not a zombie).
bool runs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

} // namespace

// The stand-in dialog is a wrapper script whose child ignores SIGTERM and keeps
// the output pipe open: neither a close nor the wrapper's own answer may wait
// on that child (the answer comes while it still runs), and the child ends
// with the dialog.
TEST_F(DialogPrograms, AHelperThatOutlivesSigtermNeitherHoldsTheCallerNorOutlivesTheDialog) {
    using namespace std::chrono_literals;
    const std::string childPid = (dir / "child.pid").string();
    mc::platform::InstanceLock lock(dir / "lock");
    ASSERT_TRUE(lock.primary());
    struct Case {
        const char* what;
        bool closeIt;      // the program closes the dialog; else the wrapper answers and exits
        fs::path want;
    };
    for (const Case& c : {Case{"closed", true, {}}, Case{"answered", false, "/tmp/chosen.zip"}}) {
        SCOPED_TRACE(c.what);
        fs::remove(childPid);
        std::string script = "#!/bin/sh\n/bin/sh -c 'trap \"\" TERM; echo $$ > \"" + childPid +
                             "\"; exec /bin/sleep 600' &\n"
                             "while [ ! -s '" + childPid + "' ]; do :; done\n";
        script += c.closeIt ? "wait\n" : "printf '/tmp/chosen.zip\\n'\nexit 0\n";
        mc::test::writeTextFile(dir / "zenity", script);
        fs::permissions(dir / "zenity", fs::perms::owner_all);

        std::stop_source stop;
        auto done = std::async(std::launch::async, [&] {
            return mc::platform::openFileDialog(nullptr, "Открыть", kZip, stop.get_token());
        });
        // the child has started once its pid is complete on disk
        const auto bound = std::chrono::steady_clock::now() + 60s;
        pid_t child = 0;
        while (child == 0 && std::chrono::steady_clock::now() < bound) {
            std::ifstream in(childPid);
            std::string line;
            if (std::getline(in, line) && in.good()) child = std::stoi(line);
            else std::this_thread::sleep_for(5ms);
        }
        if (child == 0) stop.request_stop();  // the group goes, and the call with it
        ASSERT_GT(child, 0);
        // neither the lock file nor the listening socket reached the helper
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
            std::error_code ec;
            const auto target = fs::read_symlink(fd.path(), ec).string();
            EXPECT_EQ(target.find("olvane-launcher"), std::string::npos) << target;
            EXPECT_EQ(target.rfind("socket:", 0), std::string::npos) << target;
        }
        if (c.closeIt) stop.request_stop();
        // the grace after SIGTERM is short; this bound only guards a hang
        if (done.wait_for(60s) != std::future_status::ready) {
            ::kill(child, SIGKILL);
            FAIL() << "the dialog call waited on a helper";
        }
        EXPECT_EQ(done.get(), c.want);
        // an answer is not held back while its leftover is ended: that takes
        // a grace of seconds, this check a moment
        if (!c.closeIt) {
            EXPECT_TRUE(runs(child)) << "the answer waited for the helper's leftover";
        }
        // SIGKILL is delivered, not awaited: the child ends shortly after the call
        const auto gone = std::chrono::steady_clock::now() + 30s;
        while (runs(child) && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(runs(child));
    }
}

// The portal on a private bus; fake programs stand by to show a fallback.
class PortalDialogs : public DialogPrograms {
protected:
    void SetUp() override { fake("zenity", "/tmp/from-zenity\n"); }
};

TEST_F(PortalDialogs, OpenTurnsTheUriIntoAPath) {
    mc::test::SessionBus bus;
    mc::test::FakePortal portal(bus);
    portal.answer(0, {"file:///tmp/My%20Worlds/%D0%BC%D0%B8%D1%80.zip"});
    EXPECT_EQ(mc::platform::openFileDialog(nullptr, "Импорт сборки", kPacks), fs::path("/tmp/My Worlds/мир.zip"));
    EXPECT_TRUE(argsOf("zenity").empty());

    const auto calls = portal.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "OpenFile");
    EXPECT_EQ(calls[0].title, "Импорт сборки");
    EXPECT_EQ(calls[0].parentWindow, "");
    EXPECT_TRUE(calls[0].modal);
    EXPECT_FALSE(calls[0].directory);
    EXPECT_FALSE(calls[0].handleToken.empty());
    using Filters = std::vector<std::pair<std::string, std::vector<std::string>>>;
    EXPECT_EQ(calls[0].filters, (Filters{{"Сборки (*.zip;*.mrpack;*.rar)", {"*.zip", "*.mrpack", "*.rar"}},
                                         {"Все файлы (*.*)", {"*"}}}));
    EXPECT_EQ(calls[0].currentFilter, "Сборки (*.zip;*.mrpack;*.rar)");
}

TEST_F(PortalDialogs, SaveAndFolderCalls) {
    mc::test::SessionBus bus;
    mc::test::FakePortal portal(bus);
    portal.answer(0, {"file:///tmp/out/world"});
    EXPECT_EQ(mc::platform::saveFileDialog(nullptr, "Экспорт мира", "world.zip", kZip), fs::path("/tmp/out/world.zip"));
    portal.answer(0, {"file:///tmp/new%20home"});
    EXPECT_EQ(mc::platform::browseFolder(nullptr, "Папка"), fs::path("/tmp/new home"));

    const auto calls = portal.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "SaveFile");
    EXPECT_EQ(calls[0].currentName, "world.zip");
    EXPECT_EQ(calls[0].currentFolder, "");
    EXPECT_EQ(calls[1].method, "OpenFile");
    EXPECT_TRUE(calls[1].directory);
    EXPECT_TRUE(calls[1].filters.empty());
    EXPECT_NE(calls[0].handleToken, calls[1].handleToken);
}

TEST_F(PortalDialogs, SaveAsksAgainInTheSameFolderWhenTheAddedExtensionNamesAnExistingFile) {
    mc::test::SessionBus bus;
    mc::test::FakePortal portal(bus);
    mc::test::writeTextFile(dir / "world.zip", "old");
    portal.answerOnce(0, {"file://" + (dir / "world").string()});
    portal.answer(0, {"file://" + (dir / "world.zip").string()});
    EXPECT_EQ(mc::platform::saveFileDialog(nullptr, "Экспорт мира", "world.zip", kZip), dir / "world.zip");
    const auto calls = portal.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].currentName, "world.zip");
    EXPECT_EQ(calls[1].currentFolder, dir.path().string());
}

TEST_F(PortalDialogs, CancelForgeryAndAVanishingPortalNeverReachTheCaller) {
    mc::test::SessionBus bus;
    mc::test::FakePortal portal(bus);
    portal.answer(1, {});
    EXPECT_EQ(mc::platform::openFileDialog(nullptr, "Открыть", kZip), fs::path());

    // another client of the bus answers first on the request's path
    portal.forgeFirst("file:///etc/passwd");
    portal.answer(0, {"file:///tmp/real.zip"});
    EXPECT_EQ(mc::platform::openFileDialog(nullptr, "Открыть", kZip), fs::path("/tmp/real.zip"));

    portal.vanishOnCall();
    EXPECT_EQ(mc::platform::openFileDialog(nullptr, "Открыть", kZip), fs::path());
    EXPECT_TRUE(argsOf("zenity").empty());
}

TEST_F(PortalDialogs, ABusWithoutAPortalFallsBackToThePrograms) {
    mc::test::SessionBus bus;
    EXPECT_EQ(mc::platform::openFileDialog(nullptr, "Открыть", kZip), fs::path("/tmp/from-zenity"));
}

} // namespace
