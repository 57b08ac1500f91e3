// What the user sees of a failed save and of the updater's start check of the
// program: a toast on the UI thread, and the answer to "--version".

#include <cstdlib>
#include <thread>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "app/app.h"
#include "core/base/main_thread.h"
#include "core/files/files.h"
#include "core/files/save_failures.h"
#include "support/build_paths.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

// A failure told on a saving thread reaches the App as one error toast; the
// same failure told again while that toast is shown adds none.
TEST(SaveFailureToast, ShownOnceOnTheUiThread) {
    mc::test::TempDataDir data;
    const std::string text = "Не удалось сохранить настройки: Недостаточно места на диске";
    {
        mc::App app{mc::PageFactories{}};
        std::thread([&] { mc::savefail::failed("toast-test", text, true); }).join();
        ASSERT_TRUE(mc::test::drainMainUntil([&] { return !app.toasts.empty(); }));
        ASSERT_EQ(app.toasts.size(), 1u);
        EXPECT_EQ(app.toasts[0].text, text);
        EXPECT_EQ(app.toasts[0].kind, 3);
        EXPECT_TRUE(mc::savefail::failed("toast-test", text, true));
        mc::drainMainThread();
        EXPECT_EQ(app.toasts.size(), 1u);
    }
    // nobody listens once the App is gone
    EXPECT_FALSE(mc::savefail::failed("toast-test", text, true));
    EXPECT_TRUE(mc::savefail::succeeded("toast-test"));
}

// The updater asks a new version "--version" before it replaces the old one:
// the program answers at once and touches no data folder.
TEST(VersionAnswer, AnswersWithoutADataFolder) {
    mc::test::TempDir home, out;
    const std::string cmd = "HOME='" + home.path().string() + "' OLVANE_HOME='" + (home / "data").string() + "' '" +
                            mc::test::olvaneBinary() + "' --version >'" + (out / "answer").string() + "' 2>&1";
    const int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(mc::util::readFile(out / "answer"), std::optional<std::string>("Olvane Launcher 2.0.0\n"));
    EXPECT_TRUE(fs::is_empty(home.path()));
}

} // namespace
