// The Microsoft sign-in dialog drawn headless by the App's global dialogs,
// signing in for real against fakes of the Microsoft, Xbox and game services.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "accounts/accounts_test_util.h"
#include "accounts/profile_store.h"
#include "app/app.h"
#include "core/base/main_thread.h"
#include "core/base/user_message.h"
#include "core/files/settings.h"
#include "launch/launch_test_util.h"
#include "support/blank_pages.h"
#include "support/fake_opener.h"
#include "support/test_env.h"
#include "support/ui/harness.h"

namespace mc {
namespace {

using namespace std::chrono_literals;
using accounts_test::FakeServices;
using nlohmann::json;
using test::FixtureRoute;

// Each test drives the dialog by drawing frames. Setting msLoginOpen and drawing one starts a
// sign-in job, the job talks to the fake services on its own thread, and its results reach the
// dialog through the main-thread queue. Time alone therefore changes nothing here: a test has to
// keep draining and drawing, which framesUntil does.
class MsLogin : public ::testing::Test {
protected:
    accounts_test::ConfigHome config;
    test::LaunchEnv data;
    FakeServices fake;
    // Atomic because the test thread sets it while the fake server's handler reads it on another
    // thread.
    std::atomic<bool> approved{false};
    std::optional<App> app;
    test::ui::Harness ui;
    // Dereferences app on every call, so it may only run between the emplace in SetUp and the
    // reset in TearDown.
    test::ui::Harness::Draw draw = [this] { app->drawGlobalModals(); };

    void SetUp() override {
        ProfileStore::instance().load();
        serveCode();
        // pending until the test lets the user approve
        fake.srv.route("/oauth20_token.srf", FixtureRoute{.handler = [this](const httplib::Request&,
                                                                             httplib::Response& res) {
            // A 400 with authorization_pending is the device flow's "not yet": the job keeps
            // polling, and the first poll after approved turns true gets the tokens.
            if (!approved.load()) {
                res.status = 400;
                res.set_content(json{{"error", "authorization_pending"}}.dump(), "application/json");
                return;
            }
            res.set_content(json{{"access_token", FakeServices::kMsAccess},
                                 {"refresh_token", FakeServices::kMsRefresh},
                                 {"expires_in", 3600}}
                                .dump(),
                            "application/json");
        }});
        app.emplace(test::blankPages());
        app->createPages(nullptr);
    }
    void TearDown() override {
        app->msLoginOpen = false;
        ui.frame(draw);  // forgets the record, cancelling its job
        // Order matters: the job has to end and its queued completions have to run while the App
        // still exists. The drain after the reset keeps leftovers from running in the next test.
        JobManager::instance().waitIdle(30s);
        drainMainThread();
        app.reset();
        drainMainThread();
    }

    // Separate from SetUp so that a test which replaced this route with a failure can bring the
    // code back. The one-second interval keeps polling quick, and 900 seconds of validity outlast
    // every wait here.
    void serveCode() {
        fake.srv.route("/oauth20_connect.srf", FixtureRoute::json(json{{"user_code", "KX7-M2Q"},
                                                                        {"device_code", "DEVICE-secret"},
                                                                        {"verification_uri", "https://127.0.0.1/link"},
                                                                        {"interval", 1},
                                                                        {"expires_in", 900}}
                                                                       .dump()));
    }
    // Frames (and the UI queue) until pred holds, as the idle loop would draw them.
    bool framesUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // Draining comes first so the frame shows what the job has just reported, and pred
            // comes after the frame so shown() looks at fresh widgets. On timeout this only
            // returns false; the caller has to assert it.
            drainMainThread();
            ui.frame(draw);
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    bool shown(const std::string& label) { return ui.widgets().find(label).has_value(); }
    std::shared_ptr<Job> signInJob() {
        std::shared_ptr<Job> newest;
        // The last match wins, so this relies on jobs() listing jobs in the order they were
        // started. Null when no sign-in has been started.
        for (const auto& j : JobManager::instance().jobs())
            if (j->title() == "Вход Microsoft") newest = j;
        return newest;
    }
};

TEST_F(MsLogin, SignInRefreshesTheStoredAccountAndMakesItCurrent) {
    Profile known;
    known.type = "microsoft";
    known.uuid = FakeServices::kUuid;
    known.name = "old name";
    known.skin = "/skins/mine.png";
    known.skinModel = "slim";
    known = ProfileStore::instance().upsert(known);
    Profile offline;  // an offline profile with the same uuid is not the account
    offline.name = "Двойник";
    offline.uuid = FakeServices::kUuid;
    offline = ProfileStore::instance().upsert(offline);
    // The offline double starts as the current profile, so the check for known.id at the end
    // proves that signing in switched it.
    Settings::instance().set<std::string>("mc_profile_id", offline.id);

    app->msLoginOpen = true;
    ASSERT_TRUE(framesUntil([&] { return shown("Копировать код"); }));
    ASSERT_TRUE(ui.clickLabel("Копировать код", draw));
    EXPECT_STREQ(ImGui::GetClipboardText(), "KX7-M2Q");
    ASSERT_EQ(app->toasts.size(), 1u);
    EXPECT_EQ(app->toasts.back().text, "Код скопирован");
    // Emptied so that the code found after the next click was put there by that click and is not
    // left over from the copy button.
    ImGui::SetClipboardText("");
    test::FakeOpener opener;
    ASSERT_TRUE(ui.clickLabel("Открыть страницу входа", draw));
    EXPECT_STREQ(ImGui::GetClipboardText(), "KX7-M2Q");
    EXPECT_EQ(opener.opened(), "https://127.0.0.1/link\n");
    EXPECT_EQ(app->toasts.size(), 1u);  // no second toast

    approved = true;
    ASSERT_TRUE(framesUntil([&] { return !app->msLoginOpen; }));
    EXPECT_EQ(app->toasts.back().text, "Вход выполнен");
    EXPECT_EQ(app->toasts.back().kind, 1);
    const auto all = ProfileStore::instance().list();
    // Still two: the sign-in updated the stored account in place, adding no third profile and
    // leaving the double alone. The name comes from the service, while the chosen skin and model
    // survive.
    ASSERT_EQ(all.size(), 2u);
    const Profile updated = *ProfileStore::instance().find(known.id);
    EXPECT_EQ(updated.name, FakeServices::kName);
    EXPECT_EQ(updated.skin, "/skins/mine.png");
    EXPECT_EQ(updated.skinModel, "slim");
    EXPECT_FALSE(updated.authData.is_null());
    EXPECT_EQ(ProfileStore::instance().find(offline.id)->name, "Двойник");
    EXPECT_EQ(Settings::instance().get<std::string>("mc_profile_id", ""), known.id);
    // shown() reflects the last frames drawn, so the closed dialog needs new ones before its
    // buttons can be gone.
    ui.frames(2, draw);
    EXPECT_FALSE(shown("Отмена"));
}

TEST_F(MsLogin, ClosingCancelsAndReopeningStartsAfresh) {
    // A marker that matches no profile: a cancelled sign-in that still completed would overwrite
    // it.
    Settings::instance().set<std::string>("mc_profile_id", "someone");
    app->msLoginOpen = true;
    ASSERT_TRUE(framesUntil([&] { return shown("Отмена"); }));
    const auto first = signInJob();
    ASSERT_TRUE(first);
    ASSERT_TRUE(ui.clickLabel("Отмена", draw));
    EXPECT_FALSE(app->msLoginOpen);
    // Cancelling is only a request, so the job may still be running after this frame; its final
    // state is checked further down.
    ui.frame(draw);
    EXPECT_TRUE(first->cancelRequested());

    // reopened at once, while the first job may still wind down: a new job
    app->msLoginOpen = true;
    ui.frame(draw);
    const auto second = signInJob();
    EXPECT_NE(second, first);
    ASSERT_TRUE(framesUntil([&] { return !first->running(); }));
    EXPECT_EQ(first->state(), JobState::Cancelled);
    // The first job's late end must not close the dialog that now belongs to the second.
    EXPECT_TRUE(app->msLoginOpen);

    app->msLoginOpen = false;
    ui.frame(draw);
    ASSERT_TRUE(JobManager::instance().waitIdle(10s));
    drainMainThread();
    EXPECT_EQ(second->state(), JobState::Cancelled);
    EXPECT_TRUE(app->toasts.empty());
    EXPECT_TRUE(ProfileStore::instance().list().empty());
    EXPECT_EQ(Settings::instance().get<std::string>("mc_profile_id", ""), "someone");
}

TEST_F(MsLogin, ClosingBeforeTheCodeArrivesIsACancel) {
    std::atomic<bool> asked{false};
    fake.srv.route("/oauth20_connect.srf", {.handler = [&](const httplib::Request&, httplib::Response& res) {
                                                 // Set before the sleep, so the test closes the
                                                 // dialog while the request is still in flight. The
                                                 // 503 that follows must not turn the cancel into a
                                                 // failure.
                                                 asked = true;
                                                 std::this_thread::sleep_for(3s);  // never sooner than the close
                                                 res.status = 503;
                                             }});
    app->msLoginOpen = true;
    ui.frame(draw);
    const auto job = signInJob();
    ASSERT_TRUE(job);
    ASSERT_TRUE(framesUntil([&] { return asked.load(); }));
    app->msLoginOpen = false;
    ui.frame(draw);
    ASSERT_TRUE(framesUntil([&] { return !job->running(); }));
    EXPECT_EQ(job->state(), JobState::Cancelled) << job->message();
    EXPECT_TRUE(app->toasts.empty());
}

TEST_F(MsLogin, AFailureOffersRetry) {
    fake.srv.route("/oauth20_connect.srf", FixtureRoute::status(503));
    app->msLoginOpen = true;
    ASSERT_TRUE(framesUntil([&] { return shown("Повторить"); }));
    EXPECT_EQ(signInJob()->message(), "Microsoft: не удалось начать вход (" + httpStatusMessage(503) + ")");
    EXPECT_TRUE(shown("Закрыть"));

    // The route has to work before the click, since the retry asks for a new code. The failed job
    // is also fetched beforehand, because signInJob() returns the new one afterwards.
    serveCode();
    const auto failed = signInJob();
    ASSERT_TRUE(ui.clickLabel("Повторить", draw));
    ASSERT_TRUE(framesUntil([&] { return shown("Копировать код"); }));
    EXPECT_NE(signInJob(), failed);
    EXPECT_TRUE(app->msLoginOpen);

    fake.srv.route("/oauth20_connect.srf", FixtureRoute::status(503));
    app->msLoginOpen = false;
    // This frame with the flag cleared makes the dialog drop the running sign-in; reopening then
    // starts a new one, which meets the 503.
    ui.frame(draw);
    app->msLoginOpen = true;
    ASSERT_TRUE(framesUntil([&] { return shown("Закрыть"); }));
    ASSERT_TRUE(ui.clickLabel("Закрыть", draw));
    EXPECT_FALSE(app->msLoginOpen);
    EXPECT_TRUE(ProfileStore::instance().list().empty());
}

} // namespace
} // namespace mc
