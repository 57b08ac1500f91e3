// The App's crash and update dialogs drawn headless, and the update check
// against the fake backend's update feed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "accounts/accounts_test_util.h"
#include "app/app.h"
#include "core/base/main_thread.h"
#include "core/files/files.h"
#include "core/files/settings.h"
#include "launch/launch_test_util.h"
#include "online/machine_id.h"
#include "online/roles.h"
#include "support/blank_pages.h"
#include "support/fake_backend.h"
#include "support/fake_opener.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "ui/keys.h"

namespace mc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json fullEntry(const std::string& version, const std::string& notes = "") {
    return {{"Type", "Full"},         {"Version", version}, {"FileName", "pkg.tar.gz"},
            {"SHA1", std::string(40, 'a')}, {"Size", 1234}, {"NotesMarkdown", notes}};
}

class GlobalModals : public ::testing::Test {
protected:
    accounts_test::ConfigHome config;
    test::LaunchEnv data;
    test::FakeBackend backend;
    std::optional<App> app;
    test::ui::Harness ui;
    test::ui::Harness::Draw draw = [this] { app->drawGlobalModals(); };

    void SetUp() override {
        Settings::instance().set<std::string>("server_url", backend.baseUrl());
        backend.setChannel(backend::hwid(), "stable");
        backend::fetchUpdateChannel();
        app.emplace(test::blankPages());
        app->createPages(nullptr);
    }
    void TearDown() override {
        JobManager::instance().cancelAll();
        JobManager::instance().waitIdle(30s);
        drainMainThread();
        app.reset();
        drainMainThread();
    }

    void serveFeed(const json& entries) {
        backend.fail("/static/uploads/updates/stable/releases.stable.json",
                     test::FixtureRoute::json(json{{"Assets", entries}}.dump()));
    }
    bool toasted(const std::string& text, int kind) const {
        for (const auto& t : app->toasts)
            if (t.text == text && t.kind == kind) return true;
        return false;
    }
    // Runs a check and waits for its job and its posted result.
    void check(bool userAsked) {
        app->checkUpdates(userAsked);
        ASSERT_TRUE(JobManager::instance().waitIdle(30s));
        drainMainThread();
    }
    bool shown(const std::string& label) { return ui.widgets().find(label).has_value(); }
};

TEST_F(GlobalModals, CrashDialogOpensTheLogAndSendsTheCrashToItsAnalysis) {
    test::FakeOpener opener;
    CrashInfo info;
    info.instanceName = "Фабрика";
    info.exitCode = 3;
    info.logExcerpt = "java.lang.NullPointerException\n\tat Foo.bar";
    info.relativePath = "crash-reports/crash-1.txt";
    info.file = data.path() / "Logs" / "crash-reports" / "crash-1.txt";
    test::writeTextFile(info.file, "---- Minecraft Crash Report ----\n");
    app->showCrash(info);
    EXPECT_TRUE(app->crashOpen);
    ui.frames(2, draw);

    ASSERT_TRUE(ui.clickLabel("Открыть лог", draw));
    EXPECT_EQ(opener.opened(), info.file.string() + "\n");
    ui.frames(2, draw);
    EXPECT_TRUE(app->crashOpen);  // the log opens beside the dialog

    ASSERT_TRUE(ui.clickLabel("Анализ ИИ", draw));
    EXPECT_FALSE(app->crashOpen);
    EXPECT_EQ(Settings::instance().get<std::string>("crash_focus", ""), "crash-reports/crash-1.txt");
    EXPECT_EQ(app->currentPage, PageCrashes);
    ui.frames(2, draw);
    EXPECT_FALSE(shown("Анализ ИИ"));

    // Escape closes it like "Закрыть"
    app->showCrash(info);
    ui.frames(2, draw);
    ASSERT_TRUE(shown("Закрыть"));
    ui.key(ui::keys::Escape, draw);
    ui.frames(2, draw);
    EXPECT_FALSE(app->crashOpen);
    EXPECT_FALSE(shown("Закрыть"));
}

TEST_F(GlobalModals, UpdateCheckOutcomes) {
    // a newer version: the offer is stored and shown, silent or asked
    serveFeed(json::array({fullEntry("2.1.0", "Исправления")}));
    check(false);
    ASSERT_TRUE(app->update);
    EXPECT_EQ(app->update->version, "2.1.0");
    EXPECT_TRUE(app->updateOpen);
    EXPECT_TRUE(app->toasts.empty());

    // a later check that finds nothing keeps the offer; only an asked check says so
    app->updateOpen = false;
    serveFeed(json::array({fullEntry("2.0.0")}));
    check(false);
    EXPECT_TRUE(app->toasts.empty());
    check(true);
    EXPECT_TRUE(toasted("У вас последняя версия", 1));
    EXPECT_FALSE(app->updateOpen);
    ASSERT_TRUE(app->update);
    EXPECT_EQ(app->update->version, "2.1.0");

    // an unreachable feed is no news, never "the latest version"
    app->toasts.clear();
    backend.fail("/static/uploads/updates/stable/releases.stable.json", test::FixtureRoute::dropped());
    check(false);
    EXPECT_TRUE(app->toasts.empty());
    check(true);
    ASSERT_EQ(app->toasts.size(), 1u);
    EXPECT_EQ(app->toasts.front().kind, 3);
    EXPECT_EQ(app->toasts.front().text.rfind("Не удалось проверить обновления: ", 0), 0u) << app->toasts.front().text;

    // a feed of the wrong shape fails the check: told only when asked
    app->toasts.clear();
    serveFeed(json::array({5}));
    check(false);
    EXPECT_TRUE(app->toasts.empty());
    check(true);
    ASSERT_EQ(app->toasts.size(), 1u);
    EXPECT_EQ(app->toasts.front().kind, 3);
    EXPECT_EQ(app->toasts.front().text.rfind("Проверка обновлений: ", 0), 0u) << app->toasts.front().text;

    // a newer offer replaces the stored one and reopens the dialog
    serveFeed(json::array({fullEntry("2.2.0")}));
    check(true);
    EXPECT_EQ(app->update->version, "2.2.0");
    EXPECT_TRUE(app->updateOpen);
}

TEST_F(GlobalModals, OptionalOfferOfAPortableCopyOpensTheSite) {
    test::FakeOpener opener;
    updater::UpdateInfo offer;
    offer.version = "2.1.0";
    offer.channel = "stable";
    app->update = offer;
    app->updateOpen = true;
    ui.frames(2, draw);
    ASSERT_TRUE(shown("Скачать"));  // the test program is not an installed copy
    EXPECT_FALSE(shown("Обновить"));
    ASSERT_TRUE(ui.clickLabel("Скачать", draw));
    EXPECT_EQ(opener.opened(), backend.baseUrl() + "\n");
    EXPECT_EQ(app->updateJob, nullptr);
    ASSERT_TRUE(ui.clickLabel("Позже", draw));
    EXPECT_FALSE(app->updateOpen);
    ui.frames(3, draw);
    EXPECT_FALSE(shown("Скачать"));  // dismissed until the next offer
}

TEST_F(GlobalModals, MandatoryOfferComesBackUnlessItIsBeingDownloaded) {
    updater::UpdateInfo offer;
    offer.version = "3.0.0";
    offer.channel = "stable";
    offer.mandatory = true;
    app->update = offer;
    app->updateOpen = true;
    ui.frames(2, draw);
    ASSERT_TRUE(shown("Скачать"));
    EXPECT_FALSE(shown("Позже"));
    ui.key(ui::keys::Escape, draw);
    ui.frames(2, draw);
    EXPECT_TRUE(app->updateOpen);
    EXPECT_TRUE(shown("Скачать"));

    // while a download runs: progress, no buttons; Escape hides it until the job ends
    std::atomic<bool> release{false};
    app->updateJob = JobManager::instance().start("Обновление лаунчера", [&release](Job& job) {
        job.setStatus("Загрузка…");
        while (!release.load()) std::this_thread::sleep_for(5ms);
        throw std::runtime_error("Контрольная сумма не совпала");
    });
    ui.frames(2, draw);
    EXPECT_FALSE(shown("Скачать"));
    ui.key(ui::keys::Escape, draw);
    ui.frames(3, draw);
    EXPECT_FALSE(app->updateOpen);

    // the failed download brings the dialog and its button back
    release = true;
    ASSERT_TRUE(JobManager::instance().waitIdle(10s));
    ui.frames(3, draw);
    EXPECT_TRUE(app->updateOpen);
    EXPECT_TRUE(shown("Скачать"));
}

} // namespace
} // namespace mc
