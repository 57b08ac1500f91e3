// The dialog start-up opens when it did not follow the location file, drawn
// headless at the smallest window and the largest scale: retry, and keeping
// the default folder.

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/stat.h>
#include <filesystem>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/startup_notice.h"
#include "core/base/main_thread.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "support/blank_pages.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "support/ui/layout_check.h"

namespace fs = std::filesystem;

namespace mc {
namespace {

// HOME at a test folder whose location file names a folder on a drive that is
// not there (a file stands where its mount point would be).
class StartupNoticeTest : public ::testing::Test {
protected:
    test::TempDataDir data;
    test::TempDir home;
    std::optional<std::string> oldHome, oldOlvane;
    fs::path wanted = home / "media" / "USB" / "Папка данных лаунчера с очень длинным названием на съёмном диске";
    std::optional<App> app;
    test::ui::Harness ui{1.5f};
    test::ui::Harness::Draw draw = [this] { app->drawGlobalModals(); };

    void SetUp() override {
        if (const char* h = std::getenv("HOME")) oldHome = h;
        if (const char* o = std::getenv("OLVANE_HOME")) oldOlvane = o;
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("OLVANE_HOME");
        test::writeTextFile(home / "media", "no drive here");
        ASSERT_TRUE(util::writeFileAtomic(paths::locationFile(), wanted.string(), 0600));
        ASSERT_TRUE(paths::init());
        ASSERT_TRUE(paths::locationProblem().has_value());
        app.emplace(test::blankPages());
        app->createPages(nullptr);
        const auto& skipped = *paths::locationProblem();
        app->startupNotice = app::StartupNotice{skipped.folder, skipped.reason, paths::dataDir(), {}, true};
        ui.displaySize = ImVec2(900, 600);
    }
    void TearDown() override {
        app.reset();
        drainMainThread();
        if (oldHome) ::setenv("HOME", oldHome->c_str(), 1);
        else ::unsetenv("HOME");
        if (oldOlvane) ::setenv("OLVANE_HOME", oldOlvane->c_str(), 1);
        paths::init(data.path());
    }
    bool inView(const std::string& label) {
        auto w = ui.widgets().find(label);
        return w && w->min.x >= 0 && w->min.y >= 0 && w->max.x <= 900 && w->max.y <= 600;
    }
};

TEST_F(StartupNoticeTest, RetryRestartsOnlyOnceTheFolderIsThere) {
    EXPECT_EQ(paths::dataDir(), home / ".olvanelauncher");
    ui.frames(3, draw);
    ASSERT_TRUE(inView("Повторить"));
    ASSERT_TRUE(inView("Оставить папку по умолчанию"));

    // the long path is wrapped whole, nothing is cut
    for (const std::string& f : test::ui::layoutFaults(ui.widgets(), ui.displaySize)) ADD_FAILURE() << f;

    // each retry that fails again reads differently: when it ran, and which one it was
    const std::string tail = "): папка всё ещё недоступна.";
    for (int n = 1; n <= 2; ++n) {
        ASSERT_TRUE(ui.clickLabel("Повторить", draw));
        ui.frames(2, draw);
        EXPECT_FALSE(app->restartRequested);
        EXPECT_FALSE(app->quitRequested);
        const std::string& status = app->startupNotice->status;
        EXPECT_EQ(status.rfind("Проверено снова в ", 0), 0u) << status;
        EXPECT_NE(status.find(" (" + std::to_string(n) + tail), std::string::npos) << status;
        EXPECT_TRUE(app->startupNotice->open);
    }

    // the drive is plugged in
    fs::remove(home / "media");
    fs::create_directories(home / "media" / "USB");
    ASSERT_TRUE(ui.clickLabel("Повторить", draw));
    ui.frames(2, draw);
    EXPECT_TRUE(app->restartRequested);
    EXPECT_TRUE(app->quitRequested);
    EXPECT_TRUE(fs::is_directory(wanted));
    EXPECT_TRUE(fs::exists(paths::locationFile()));
}

TEST_F(StartupNoticeTest, KeepingTheDefaultFolderForgetsTheLocationFile) {
    ui.frames(3, draw);
    ASSERT_TRUE(ui.clickLabel("Оставить папку по умолчанию", draw));
    ui.frames(3, draw);
    EXPECT_FALSE(fs::exists(paths::locationFile()));
    EXPECT_FALSE(app->startupNotice->open);
    EXPECT_FALSE(ui.widgets().find("Повторить").has_value());
    EXPECT_FALSE(app->restartRequested);
    // the next start is on the default folder without a word
    ASSERT_TRUE(paths::init());
    EXPECT_EQ(paths::dataDir(), home / ".olvanelauncher");
    EXPECT_FALSE(paths::locationProblem().has_value());
}

// The default folder is refused (others may write it): the launcher cannot
// run, and its own window says why and what mends it; a retry after the
// chmod goes on with the start.
TEST(FolderRefusal, SaysWhatMendsItAndRetriesTheCheck) {
    test::TempDataDir data;
    test::TempDir home;
    std::optional<std::string> oldHome, oldOlvane;
    if (const char* h = std::getenv("HOME")) oldHome = h;
    if (const char* o = std::getenv("OLVANE_HOME")) oldOlvane = o;
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("OLVANE_HOME");
    struct Restore {
        std::optional<std::string>& home;
        std::optional<std::string>& olvane;
        const fs::path& dir;
        ~Restore() {
            if (home) ::setenv("HOME", home->c_str(), 1);
            else ::unsetenv("HOME");
            if (olvane) ::setenv("OLVANE_HOME", olvane->c_str(), 1);
            paths::init(dir);
        }
    } restore{oldHome, oldOlvane, data.path()};
    const fs::path folder = home / ".olvanelauncher";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    ASSERT_FALSE(paths::init());
    ASSERT_TRUE(paths::defaultFolderRefusal().has_value());

    app::FolderRefusalNotice notice = app::startup_notice::refusalNotice(paths::dataDir(), *paths::defaultFolderRefusal());
    const std::string command = "chmod go-w '" + folder.string() + "'";
    EXPECT_EQ(notice.command, command);
    EXPECT_NE(notice.reason.find(command), std::string::npos) << notice.reason;
    std::string copied;
    app::RefusalChoice choice = app::RefusalChoice::None;
    test::ui::Harness ui{1.0f};
    ui.displaySize = ImVec2(900, 700);  // the whole notice in view: the buttons below the wrapped reason
    test::ui::Harness::Draw draw = [&] {
        const app::RefusalChoice c = app::drawFolderRefusal(notice, [&](const std::string& t) { copied = t; });
        if (c != app::RefusalChoice::None) choice = c;
    };
    ui.frames(3, draw);
    ASSERT_TRUE(ui.widgets().find("Повторить").has_value());
    ASSERT_TRUE(ui.clickLabel("Скопировать команду", draw));
    EXPECT_EQ(copied, command);

    // a retry before the chmod: said that it ran, and still refused
    ASSERT_TRUE(ui.clickLabel("Повторить", draw));
    ui.frames(2, draw);
    EXPECT_EQ(choice, app::RefusalChoice::None);
    EXPECT_EQ(notice.status, "Проверено ещё раз (1): папка всё ещё недоступна.");
    ASSERT_TRUE(ui.clickLabel("Повторить", draw));
    ui.frames(2, draw);
    EXPECT_EQ(notice.status, "Проверено ещё раз (2): папка всё ещё недоступна.");

    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(ui.clickLabel("Повторить", draw));
    ui.frames(1, draw);
    EXPECT_EQ(choice, app::RefusalChoice::Usable);
    EXPECT_EQ(paths::dataDir(), folder);

    ASSERT_TRUE(ui.clickLabel("Закрыть", draw));
    EXPECT_EQ(choice, app::RefusalChoice::Close);
}

} // namespace
} // namespace mc
