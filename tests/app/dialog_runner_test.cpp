// File dialogs beside the window: one per title, the choice handed on the
// main thread, and an open dialog closed (its program ended) when the App goes.

#include "app/dialog_runner.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "core/base/main_thread.h"
#include "support/fake_desktop.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
namespace dialogs = mc::app::dialogs;

TEST(DialogRunner, OnePerTitleAndTheChoiceComesOnTheMainThread) {
    mc::test::FakeDesktop desk;
    desk.holdNext();
    std::optional<fs::path> chosen;
    int calls = 0;
    ASSERT_TRUE(dialogs::openFile(nullptr, "Импорт мира", {{"ZIP архив", "*.zip"}}, [&](const fs::path& p) {
        chosen = p;
        ++calls;
    }));
    EXPECT_FALSE(dialogs::saveFile(nullptr, "Импорт мира", "x.zip", {}, [&](const fs::path&) { ++calls; }));
    EXPECT_TRUE(dialogs::isOpen("Импорт мира"));
    ASSERT_TRUE(mc::test::drainMainUntil([&] { return desk.dialogRuns() == 1; }));

    ASSERT_TRUE(desk.release("/tmp/мир.zip"));
    ASSERT_TRUE(mc::test::drainMainUntil([] { return !dialogs::anyOpen(); }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(chosen, fs::path("/tmp/мир.zip"));
    EXPECT_EQ(desk.dialogRuns(), 1);

    // a cancel hands on nothing, and the title is free again
    desk.answer("");
    ASSERT_TRUE(dialogs::folder(nullptr, "Импорт мира", [&](const fs::path&) { ++calls; }));
    ASSERT_TRUE(mc::test::drainMainUntil([] { return !dialogs::anyOpen(); }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(desk.dialogRuns(), 2);
}

TEST(DialogRunner, ClosingEndsTheOpenDialogAndDropsItsChoice) {
    mc::test::FakeDesktop desk;
    desk.holdNext();
    int calls = 0;
    ASSERT_TRUE(dialogs::folder(nullptr, "Новая папка данных лаунчера", [&](const fs::path&) { ++calls; }));
    ASSERT_TRUE(mc::test::drainMainUntil([&] { return desk.dialogRuns() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    dialogs::closeAll();  // waits for the program: it must have been ended
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_FALSE(dialogs::anyOpen());
    EXPECT_FALSE(desk.release("/tmp/late", std::chrono::milliseconds(300))) << "the held program still runs";
    mc::drainMainThread();
    EXPECT_EQ(calls, 0);
}

} // namespace
