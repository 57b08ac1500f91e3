// The profiles page's logic: the nickname rule, what a card shows, the grid,
// saving nicknames, the forced refresh's copy and the link calls.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "accounts/accounts_test_util.h"
#include "accounts/profile_store.h"
#include "core/base/main_thread.h"
#include "pages/profiles_model.h"
#include "support/test_env.h"

namespace mc::pages::profiles {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Accepted nicknames have 3 to 16 characters, each an ASCII letter, digit or underscore. The two
// long rows sit on the upper bound, with 16 letters passing and 17 failing. "Ник" has three
// letters but fails for being Cyrillic, and a trailing newline is not trimmed away.
TEST(ProfilesModel, NicknameRule) {
    const struct {
        const char* nick;
        bool ok;
    } cases[] = {
        {"ab", false},          {"abc", true},   {"A_b9", true},  {"abcdefghijklmnop", true},
        {"abcdefghijklmnopq", false}, {"Ник", false}, {"a b c", false}, {"ab-c", false},
        {"", false},            {"abc\n", false}, {"___", true},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidNick(c.nick), c.ok) << c.nick;
}

TEST(ProfilesModel, CardTexts) {
    Profile offline;
    offline.name = "Steve";
    // Sign-in data on an offline profile must not override its own name.
    offline.authData = {{"name", "ignored"}};
    EXPECT_EQ(displayName(offline), "Steve");
    EXPECT_EQ(kindLabel(offline), "Офлайн");

    Profile ms;
    ms.type = "microsoft";
    ms.name = "stored";
    EXPECT_EQ(displayName(ms), "stored");  // no sign-in data
    // A number where the name belongs has to fall back to the stored name, so the type needs
    // checking before the value is read as a string.
    ms.authData = {{"name", 5}};
    EXPECT_EQ(displayName(ms), "stored");  // not a string
    ms.authData = {{"name", "Алекс"}, {"meta", {{"demo", true}}}};
    EXPECT_EQ(displayName(ms), "Алекс");
    EXPECT_EQ(kindLabel(ms), "Microsoft · демо");
    ms.authData["meta"]["demo"] = false;
    EXPECT_EQ(kindLabel(ms), "Microsoft");
    ms.type = "Microsoft";  // only the exact type counts
    EXPECT_EQ(kindLabel(ms), "Офлайн");

    // The nickname is preferred, and the login stands in when it is empty.
    EXPECT_EQ(networkName({"t", "login", "Ник"}), "Ник");
    EXPECT_EQ(networkName({"t", "login", ""}), "login");
}

// A width too small for one full column still gives one, so 100 and 329 both yield 1, while 660
// yields 2. At scale 2 the same 660 has room for only one.
TEST(ProfilesModel, GridColumnsAndPlaces) {
    EXPECT_EQ(grid(100, 3).columns, 1);
    EXPECT_EQ(grid(329, 3).columns, 1);
    EXPECT_EQ(grid(660, 3).columns, 2);
    EXPECT_EQ(grid(990, 3).columns, 3);
    EXPECT_EQ(grid(660, 3, 2.0f).columns, 1);  // the column width scales

    // Two columns share 700 less one gap of 14, so each card is 343 wide and the second starts at
    // x 357. The third card wraps to x 0, y 110. The height of 220 counts a gap after the last row
    // too.
    const Grid g = grid(700, 3);  // three cards in two columns
    EXPECT_EQ(g.rows, 2);
    EXPECT_FLOAT_EQ(g.cardWidth, (700 - 14) / 2.0f);
    EXPECT_FLOAT_EQ(g.x(1), g.cardWidth + 14);
    EXPECT_FLOAT_EQ(g.y(1), 0);
    EXPECT_FLOAT_EQ(g.x(2), 0);
    EXPECT_FLOAT_EQ(g.y(2), 96 + 14);
    EXPECT_FLOAT_EQ(g.height(), 2 * (96 + 14));  // what follows starts below the second row
    EXPECT_EQ(grid(700, 0).rows, 0);

    // a card too narrow for the name beside the buttons puts them under it and grows
    EXPECT_FALSE(grid(420, 1).buttonsBelow);
    // At this scale the unwrapped card would be 144 high. The second card must be placed by the
    // grown height, or it would overlap the first one's buttons.
    const Grid narrow = grid(420, 2, 1.5f);
    EXPECT_TRUE(narrow.buttonsBelow);
    EXPECT_GT(narrow.cardHeight, 96 * 1.5f);
    EXPECT_FLOAT_EQ(narrow.y(1), narrow.cardHeight + narrow.gap);
}

struct ProfilesStoreTest : accounts_test::AccountsTest {};

// An empty id creates a profile and a known id renames that profile in place. An unknown id throws
// instead of creating one.
TEST_F(ProfilesStoreTest, SavingNicknames) {
    const Profile made = saveNickname("", "Steve");
    EXPECT_FALSE(made.id.empty());
    EXPECT_EQ(made.type, "offline");
    EXPECT_EQ(made.skinModel, "classic");

    // The copy keeps the id, so the upsert replaces the stored record and the list still holds one
    // profile afterwards. The rename must then carry over the skin, model and account link set
    // here.
    Profile linked = made;
    linked.skin = "/s.png";
    linked.skinModel = "slim";
    linked.lanAccount = {"tok", "login", "nick"};
    store.upsert(linked);
    const Profile renamed = saveNickname(made.id, "Alex_2");
    EXPECT_EQ(renamed.id, made.id);
    EXPECT_EQ(renamed.name, "Alex_2");
    EXPECT_EQ(renamed.skin, "/s.png");
    EXPECT_EQ(renamed.skinModel, "slim");
    EXPECT_EQ(renamed.lanAccount.token, "tok");

    // a rename of a profile deleted meanwhile brings nothing back
    try {
        saveNickname("gone_123", "Steve");
        ADD_FAILURE() << "renamed a removed profile";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Профиль удалён");
    }
    EXPECT_EQ(store.list().size(), 1u);
    EXPECT_EQ(saveNickname("", "Alex_2").name, "Alex_2");  // two may carry the same nickname
    EXPECT_EQ(store.list().size(), 2u);
}

TEST(ProfilesModel, ExpiredCopyOnlyTouchesAnObjectMeta) {
    Profile p;
    // Only the expiry becomes 0; the other meta fields stay. A meta that is a string, or null
    // sign-in data, comes back unchanged, since indexing a null json value by key would turn it
    // into an object.
    p.authData = {{"meta", {{"exp", 99999999999}, {"demo", false}}}};
    EXPECT_EQ(expiredCopy(p).authData["meta"]["exp"], 0);
    EXPECT_EQ(expiredCopy(p).authData["meta"]["demo"], false);
    p.authData = {{"meta", "x"}};
    EXPECT_EQ(expiredCopy(p).authData, p.authData);
    p.authData = nullptr;
    EXPECT_TRUE(expiredCopy(p).authData.is_null());
}

// A login of spaces alone counts as empty, while spaces around a real one are allowed. A true
// first argument blocks even a complete form.
TEST(ProfilesModel, LinkFormRule) {
    EXPECT_TRUE(maySend(false, "  user ", "pw"));
    EXPECT_FALSE(maySend(false, "   ", "pw"));
    EXPECT_FALSE(maySend(false, "user", ""));
    EXPECT_FALSE(maySend(true, "user", "pw"));
}

TEST(ProfilesModel, LinkCallsOneAtATime) {
    // Tasks left in the queue by earlier tests would otherwise run inside this test's own drains.
    drainMainThread();
    auto state = std::make_shared<LinkState>();
    std::atomic<bool> release{false};
    int successes = 0;
    // Holds the call open until release is set, so the busy check and the second call below do not
    // depend on timing.
    auto slow = [&] {
        while (!release.load()) std::this_thread::sleep_for(2ms);
        backend::AccountInfo info;
        info.ok = true;
        return info;
    };
    ASSERT_TRUE(runLink(state, slow, [&] { ++successes; }));
    EXPECT_TRUE(snapshot(*state).busy);
    // a second call while one runs is dropped
    EXPECT_FALSE(runLink(state, [] { return backend::AccountInfo{}; }, [&] { successes += 10; }));
    release = true;
    ASSERT_TRUE(test::drainMainUntil([&] { return successes > 0; }));
    EXPECT_EQ(successes, 1);
    // The wait ended on the success step, so busy must already be cleared by the time that step
    // has run.
    EXPECT_FALSE(snapshot(*state).busy);
    EXPECT_EQ(snapshot(*state).error, "");

    // failures: the call's text, "Ошибка" without one, an exception's message; no success step
    const struct {
        std::function<backend::AccountInfo()> call;
        std::string error;
    } failures[] = {
        {[] { backend::AccountInfo a; a.error = "Ошибка авторизации"; return a; }, "Ошибка авторизации"},
        {[] { return backend::AccountInfo{}; }, "Ошибка"},
        {[]() -> backend::AccountInfo { throw std::runtime_error("Профиль не найден"); }, "Профиль не найден"},
    };
    for (const auto& f : failures) {
        // A true result here also shows that the call before it, failed or not, left the state
        // free for another.
        ASSERT_TRUE(runLink(state, f.call, [&] { ++successes; }));
        ASSERT_TRUE(test::drainMainUntil([&] { return !snapshot(*state).busy; }));
        // Runs whatever is still queued, so a success step wrongly posted after a failure would
        // show in the count below.
        drainMainThread();
        EXPECT_EQ(snapshot(*state).error, f.error);
    }
    // Still the 1 from the slow call. The dropped call would have added 10, and each failure 1.
    EXPECT_EQ(successes, 1);
    clearError(*state);
    EXPECT_EQ(snapshot(*state).error, "");
}

} // namespace
} // namespace mc::pages::profiles
