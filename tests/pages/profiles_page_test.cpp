// The profiles page drawn headless with a windowless App: creating, renaming,
// picking and deleting profiles, the Microsoft buttons, the forced sign-in
// refresh against fakes of the Microsoft services, and the network-account
// link dialog against the fake backend.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "accounts/accounts_test_util.h"
#include "accounts/ms_chain.h"
#include "accounts/profile_store.h"
#include "app/app.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/files/settings.h"
#include "online/backend.h"
#include "pages/page_table.h"
#include "support/blank_pages.h"
#include "support/fake_backend.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "ui/keys.h"

namespace mc {
namespace {

using namespace std::chrono_literals;
using accounts_test::FakeServices;
using nlohmann::json;

// Each test gets its own data directory, config home and fake backend, and an App holding just the
// profiles page. A test draws frames through the harness, acts on widgets by their labels and
// reads the outcome from the profile store, the settings and the app's toasts. Network work runs
// on pool threads and comes back through the main-thread queue, so a test waiting for it has to
// keep draining that queue. The store and settings are process-wide, which is why SetUp reloads
// them and TearDown clears up in a fixed order.
class ProfilesPageTest : public ::testing::Test {
protected:
    test::TempDataDir data;
    accounts_test::ConfigHome config;
    test::FakeBackend backend;
    std::optional<App> app;
    test::ui::Harness ui;
    // Looks the page up on each call because app is empty until SetUp and again after TearDown.
    // Calling it outside that span would dereference an empty optional.
    test::ui::Harness::Draw draw = [this] { app->pages[PageProfiles]->draw(*app); };
    ProfileStore& store = ProfileStore::instance();

    void SetUp() override {
        Settings::instance().resetKeeping({});
        // Set after the reset, which would otherwise drop it, and before the page exists, so that
        // nothing the page sends can go anywhere but to the fake.
        Settings::instance().set<std::string>("server_url", backend.baseUrl());
        store.load();
        app.emplace(test::onlyPage(PageProfiles, &makeProfilesPage));
        app->createPages("profiles");
        // Widgets are found in what the last frame recorded, so something must be drawn before a
        // test can look up a label.
        ui.frames(2, draw);
    }
    // Jobs end first, then their queued callbacks run while the app they may refer to still
    // exists. The backend is a member and outlives this method.
    void TearDown() override {
        JobManager::instance().waitIdle(30s);
        std::this_thread::sleep_for(50ms);  // link calls on the pool end before the fake goes
        drainMainThread();
        app.reset();
        // Closing the app can queue work of its own. Run it here so that it does not land in the
        // next test.
        drainMainThread();
        Settings::instance().resetKeeping({});
    }

    std::string current() { return Settings::instance().get<std::string>("mc_profile_id", ""); }
    bool shown(const std::string& label, const std::string& kind = {}) {
        return ui.widgets().find(label, kind).has_value();
    }
    // False for a missing button as well as for a disabled one, so a negative check does not prove
    // that the button is on screen.
    bool enabled(const std::string& label) {
        auto w = ui.widgets().find(label, "button");
        return w && w->enabled;
    }
    // Clicks the n-th widget (draw order) of that label and kind.
    bool clickNth(const std::string& label, const std::string& kind, int n) {
        // The count goes down only when label and kind both match, because && stops early. With n
        // = 1 the first match lowers it to 0 and the second is clicked.
        for (const auto& w : ui.widgets().lastFrame())
            if (w.label == label && w.kind == kind && n-- == 0) {
                ui.click(w.centre(), draw);
                // Leaves the loop at once: the click has drawn new frames, and the record being
                // walked belongs to an older one.
                return true;
            }
        return false;
    }
    // Clicks the card itself (its left part, away from its buttons).
    bool clickCard(int n) {
        for (const auto& w : ui.widgets().lastFrame())
            if (w.kind == "listItem" && n-- == 0) {
                ui.click(ImVec2(w.min.x + 8, w.min.y + 8), draw);
                return true;
            }
        return false;
    }
    // Adds to what the field already holds: with "ab" in it, typing "c_1" gives "abc_1". A missing
    // field ends this helper only, since a fatal GoogleTest assertion returns from the function it
    // stands in; the test itself runs on, marked as failed.
    void typeInto(const std::string& hint, const std::string& text) {
        auto w = ui.widgets().find(hint, "input");
        ASSERT_TRUE(w) << hint;
        ui.click(w->centre(), draw);
        ui.type(text, draw);
    }
    // Queued callbacks run before the frame and pred after it, so pred sees widgets drawn from the
    // newest state. Gives false once the limit has passed; the short sleep leaves time to the pool
    // threads.
    bool framesUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            drainMainThread();
            ui.frame(draw);
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    bool toasted(const std::string& text, int kind) const {
        for (const auto& t : app->toasts)
            if (t.text == text && t.kind == kind) return true;
        return false;
    }
    Profile offline(const std::string& name) {
        Profile p;
        p.name = name;
        // Returns the stored record, not p, because callers need the id and p was never given one.
        return store.upsert(p);
    }
};

TEST_F(ProfilesPageTest, NicknamesCreateRenameAndPick) {
    ASSERT_TRUE(ui.clickLabel("Войти через Microsoft", draw));
    EXPECT_TRUE(app->msLoginOpen);

    ASSERT_TRUE(ui.clickLabel("Офлайн-профиль", draw));
    // The dialog needs frames to appear and to give its input the focus before keys are typed.
    ui.frames(2, draw);
    ui.type("ab", draw);  // the input has the focus
    // Two characters are below Minecraft's minimum of three for a nickname.
    EXPECT_FALSE(enabled("Сохранить"));
    // Enter bypasses the button, so the length rule has to hold on this way too.
    ui.key(ui::keys::Enter, draw);
    EXPECT_TRUE(store.list().empty());
    typeInto("Steve", "c_1");  // Enter ended the input: back into it
    ASSERT_TRUE(enabled("Сохранить"));
    ui.key(ui::keys::Enter, draw);
    ASSERT_EQ(store.list().size(), 1u);
    // A copy, so the comparisons below do not depend on what later changes do to the list.
    const Profile first = store.list()[0];
    EXPECT_EQ(first.name, "abc_1");
    EXPECT_EQ(current(), first.id);  // a new profile becomes active
    ui.frames(2, draw);
    EXPECT_FALSE(shown("Сохранить"));

    ASSERT_TRUE(ui.clickLabel("Офлайн-профиль", draw));
    ui.frames(2, draw);
    ui.type("Second", draw);
    ASSERT_TRUE(ui.clickLabel("Сохранить", draw));
    ASSERT_EQ(store.list().size(), 2u);
    const Profile second = store.list()[1];
    EXPECT_EQ(current(), second.id);

    // renaming the first keeps the second active
    ui.frames(2, draw);
    // Cards are drawn in list order, so button 0 belongs to the first profile.
    ASSERT_TRUE(clickNth("Переименовать", "iconButton", 0));
    ui.frames(2, draw);
    ui.type("X", draw);  // appended to the name already there
    ASSERT_TRUE(ui.clickLabel("Сохранить", draw));
    // Found by the old id: a rename changes the record in place and does not make a new profile.
    EXPECT_EQ(store.find(first.id)->name, "abc_1X");
    EXPECT_EQ(current(), second.id);

    ui.frames(2, draw);
    ASSERT_TRUE(clickCard(0));
    EXPECT_EQ(current(), first.id);
}

// A thousand profiles: only the cards on screen are drawn, and the last one
// can be scrolled to.
TEST_F(ProfilesPageTest, AThousandProfilesDrawOnlyTheCardsOnScreen) {
    for (int i = 0; i < 1000; ++i) offline("Player" + std::to_string(i));
    ui.frames(2, draw);
    // Counts drawn texts, which are recorded apart from the widgets; each comparison adds 1 when
    // it is true.
    auto texts = [&](const std::string& text) {
        int n = 0;
        for (const auto& w : ui.widgets().lastTexts()) n += w.label == text;
        return n;
    };
    // Read from the store, so the test need not assume which of the names ends up last.
    const std::string last = store.list().back().name;
    // An offline card carries one rename button, so their number is the number of cards drawn.
    const int cards = ui.widgets().count("Переименовать");
    EXPECT_GT(cards, 0);
    EXPECT_LE(cards, 30) << "a 1280x800 window holds a few rows of cards";
    EXPECT_EQ(texts(last), 0);
    // The wheel acts on what lies under the mouse, so the pointer goes to the middle of the window
    // first.
    ui.moveTo(ImVec2(640, 400), draw);
    // Stops as soon as the last name is drawn. The bound of 50 turns makes a list that cannot
    // scroll fail instead of looping forever.
    for (int i = 0; i < 50 && texts(last) == 0; ++i) ui.scroll(-1000, draw);
    ui.frames(2, draw);
    EXPECT_EQ(texts(last), 1) << "the end of the list is reachable";
    EXPECT_GT(ui.widgets().count("Переименовать"), 0);
    EXPECT_LE(ui.widgets().count("Переименовать"), 30);
}

TEST_F(ProfilesPageTest, DeletingAsksFirst) {
    const Profile only = offline("Steve");
    // The helper bypasses the dialog, which is what makes a new profile active, so that is done by
    // hand here.
    Settings::instance().set<std::string>("mc_profile_id", only.id);
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Удалить", draw));
    ui.frames(2, draw);
    // The kind tells the two apart: the card's own delete control has the same label but is not a
    // "button".
    ASSERT_TRUE(shown("Удалить", "button"));
    ASSERT_TRUE(ui.clickLabel("Отмена", draw));
    EXPECT_EQ(store.list().size(), 1u);

    ASSERT_TRUE(ui.clickLabel("Удалить", draw));
    ui.frames(2, draw);
    // Searched by kind again, as a click by label alone could land on the card behind the dialog.
    auto confirm = ui.widgets().find("Удалить", "button");
    ASSERT_TRUE(confirm);
    ui.click(confirm->centre(), draw);
    EXPECT_TRUE(store.list().empty());
    EXPECT_FALSE(app->currentProfile());
    ui.frames(2, draw);
    EXPECT_FALSE(shown("c", "listItem"));
    EXPECT_TRUE(shown("Офлайн-профиль"));
}

TEST_F(ProfilesPageTest, MicrosoftCardsRefreshTheirSignIn) {
    FakeServices fake;
    MsLoginResult r;
    r.uuid = FakeServices::kUuid;
    r.name = FakeServices::kName;
    r.accessToken = "old-access";
    r.refreshToken = "REFRESH-1";
    // One hour ahead in milliseconds, so expiry gives no reason to renew.
    r.expiresAt = util::nowMs() + 3600 * 1000;
    Profile ms;
    ms.type = "microsoft";
    ms.name = FakeServices::kName;
    ms.uuid = FakeServices::kUuid;
    ms.authData = auth::makeAuthData(r);
    // Takes back the stored record, whose id is needed to find it later.
    ms = store.upsert(ms);
    offline("Steve");
    ui.frames(2, draw);
    // one refresh button for the Microsoft card, one rename button for the offline one
    EXPECT_EQ(ui.widgets().count("Обновить вход"), 1);
    EXPECT_EQ(ui.widgets().count("Переименовать"), 1);

    // the session is still fresh, but the button renews it anyway
    fake.srv.route("/oauth20_token.srf",
                   test::FixtureRoute::json(json{{"access_token", FakeServices::kMsAccess}, {"expires_in", 3600}}.dump()));
    ASSERT_TRUE(ui.clickLabel("Обновить вход", draw));
    ASSERT_TRUE(framesUntil([&] { return toasted("Вход обновлён", 1); }));
    EXPECT_EQ(fake.srv.requests("/oauth20_token.srf").size(), 1u);
    // What is stored is the game token from the end of the sign-in chain, not the Microsoft token
    // that the first step returned.
    EXPECT_EQ(store.find(ms.id)->authData["access_token"], fake.gameToken);

    // a refused renewal is the job's error toast
    fake.srv.route("/oauth20_token.srf",
                   test::FixtureRoute{.statuses = {400}, .body = json{{"error", "invalid_grant"}}.dump(),
                                      .contentType = "application/json"});
    // Cleared so that the wait below ends on the new toast and not on the success before it.
    app->toasts.clear();
    ASSERT_TRUE(ui.clickLabel("Обновить вход", draw));
    ASSERT_TRUE(framesUntil([&] { return !app->toasts.empty(); }));
    EXPECT_EQ(app->toasts.front().kind, 3);
    // rfind from position 0 is a test for the beginning. The words after it depend on the failure
    // and are left open.
    EXPECT_EQ(app->toasts.front().text.rfind("Обновление входа: ", 0), 0u) << app->toasts.front().text;
}

TEST_F(ProfilesPageTest, LinkDialogSignsInUnlinksAndRelinks) {
    backend.addAccount("player", "secret-pw", "Ник");
    const Profile steve = offline("Steve");
    const Profile other = offline("Other");
    // The other profile is the active one, which shows that the dialog works on the card it was
    // opened from.
    Settings::instance().set<std::string>("mc_profile_id", other.id);
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Привязать аккаунт сети", draw));
    ui.frames(2, draw);
    ASSERT_TRUE(shown("Войти и привязать"));
    EXPECT_FALSE(shown("Привязать уже вошедший аккаунт лаунчера"));  // no launcher-wide account

    // A login of blanks counts as empty, so both buttons stay disabled even though a password is
    // present.
    typeInto("Логин", "   ");
    typeInto("Пароль", "secret-pw");
    EXPECT_FALSE(enabled("Войти и привязать"));
    EXPECT_FALSE(enabled("Создать аккаунт"));
    // The field now holds blanks on both sides of "player", yet the login saved below is the bare
    // word.
    typeInto("Логин", "player ");
    ASSERT_TRUE(enabled("Войти и привязать"));
    // Types nothing; the click gives the password field the focus that Enter needs.
    typeInto("Пароль", "");
    ui.key(ui::keys::Enter, draw);  // Enter in the password signs in
    ASSERT_TRUE(framesUntil([&] { return toasted("Аккаунт сети привязан к профилю «Steve»", 1); }));
    // Copied while linked: its token is compared later, after the store's record has lost it.
    const Profile linked = *store.find(steve.id);
    EXPECT_FALSE(linked.lanAccount.token.empty());
    EXPECT_EQ(linked.lanAccount.login, "player");
    // Signing in to an existing account must not register a new one.
    EXPECT_EQ(backend.requests("/api/profile/register").size(), 0u);
    ASSERT_TRUE(framesUntil([&] { return enabled("Отвязать"); }));
    EXPECT_TRUE(shown("Аккаунт сети (привязан)"));

    ui.frames(3, draw);  // the dialog changed size: let it settle where it is centred
    ASSERT_TRUE(ui.clickLabel("Отвязать", draw));
    EXPECT_TRUE(toasted("Аккаунт сети отвязан от профиля «Steve»", 0));
    EXPECT_TRUE(store.find(steve.id)->lanAccount.token.empty());
    EXPECT_EQ(backend::storedToken(), linked.lanAccount.token);  // the free launcher-wide slot took it
    ui.frames(2, draw);
    ASSERT_TRUE(shown("Войти и привязать"));
    ASSERT_TRUE(ui.clickLabel("Привязать уже вошедший аккаунт лаунчера", draw));
    ASSERT_TRUE(framesUntil([&] { return enabled("Отвязать"); }));  // linked, and the call has ended
    EXPECT_EQ(store.find(steve.id)->lanAccount.token, linked.lanAccount.token);
    // The token moves instead of being copied: once the profile has it, the launcher-wide slot is
    // empty.
    EXPECT_EQ(backend::storedToken(), "");

    ui.frames(3, draw);  // and again
    ASSERT_TRUE(ui.clickLabel("Открыть сети", draw));
    // Opening the networks also makes this profile current; until now it was the other one.
    EXPECT_EQ(current(), steve.id);
    EXPECT_EQ(app->currentPage, PageNetworks);
    ui.frames(2, draw);
    EXPECT_FALSE(shown("Отвязать"));
}

TEST_F(ProfilesPageTest, LinkDialogClosesWhenItsProfileGoes) {
    const Profile steve = offline("Steve");
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Привязать аккаунт сети", draw));
    ui.frames(2, draw);
    // The fake was given no such account, so the sign-in is refused.
    typeInto("Логин", "nobody");
    typeInto("Пароль", "wrong");
    ASSERT_TRUE(ui.clickLabel("Войти и привязать", draw));
    // a failed call re-enables the form (its text shows in the dialog)
    ASSERT_TRUE(framesUntil([&] { return enabled("Войти и привязать"); }));
    EXPECT_TRUE(store.find(steve.id)->lanAccount.token.empty());
    EXPECT_TRUE(app->toasts.empty());

    // Removed behind the open dialog, whose next frame has to cope with a profile that no longer
    // exists.
    store.remove(steve.id);
    ui.frames(3, draw);
    EXPECT_FALSE(shown("Войти и привязать"));
}

} // namespace
} // namespace mc
