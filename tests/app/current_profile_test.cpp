// The current profile and what selecting another one does to the setting,
// the P2P network and the toasts.
#include <gtest/gtest.h>

#include "accounts/profile_store.h"
#include "app/app.h"
#include "app/current_profile.h"
#include "core/files/settings.h"
#include "multiplayer/p2p_mesh.h"
#include "online/backend.h"
#include "support/closed_port.h"
#include "support/test_env.h"

namespace {

using mc::app::ToastNote;

struct FakeMesh {
    int state = 0;
    int disconnects = 0;
    mc::app::MeshControl control() {
        return {[this] { return state; }, [] { return std::string("Друзья"); },
                [this] {
                    ++disconnects;
                    state = 0;
                }};
    }
};

class CurrentProfileTest : public testing::Test {
protected:
    void SetUp() override {
        // Settings and ProfileStore are process-wide, so each test starts by clearing the setting
        // and loading the store again. The data member already exists here, because gtest
        // constructs the fixture before it calls SetUp.
        mc::Settings::instance().set<std::string>("mc_profile_id", "");
        mc::ProfileStore::instance().load();
    }
    mc::Profile add(const std::string& name, const std::string& token = {}, const std::string& login = {},
                    const std::string& nick = {}) {
        mc::Profile p;
        p.name = name;
        p.lanAccount = {token, login, nick};
        // Callers need the returned profile: its id is what the tests compare, and p has none set
        // here.
        return mc::ProfileStore::instance().upsert(p);
    }
    static std::string currentId() { return mc::Settings::instance().get<std::string>("mc_profile_id", ""); }
    mc::test::TempDataDir data;
};

TEST_F(CurrentProfileTest, ResolvesAndRepairsTheSetting) {
    mc::Settings::instance().set<std::string>("mc_profile_id", "gone");
    EXPECT_FALSE(mc::app::resolveCurrentProfile());
    EXPECT_EQ(currentId(), "gone");  // no profiles: left as it was

    const auto first = add("Первый");
    const auto second = add("Второй");
    auto p = mc::app::resolveCurrentProfile();  // a deleted profile: the first one, stored at once
    ASSERT_TRUE(p);
    EXPECT_EQ(p->id, first.id);
    EXPECT_EQ(currentId(), first.id);

    mc::Settings::instance().set<std::string>("mc_profile_id", second.id);
    EXPECT_EQ(mc::app::resolveCurrentProfile()->name, "Второй");
    // Removing the profile that the setting names repeats the "gone" case with a real id: the next
    // resolve has to fall back to the first profile and store it.
    mc::ProfileStore::instance().remove(second.id);
    EXPECT_EQ(mc::app::resolveCurrentProfile()->id, first.id);
    EXPECT_EQ(currentId(), first.id);
}

TEST_F(CurrentProfileTest, SelectionTable) {
    // A and B have no token of their own, so with this one stored the move from A to B must leave
    // a connected mesh alone.
    mc::backend::setStoredToken("launcher-wide");
    const auto plainA = add("A");
    const auto plainB = add("B");
    const auto linked = add("C", "token-c", "login-c", "Ник");
    const auto noNick = add("D", "token-d", "login-d", "");
    const std::string warn = "Сеть «Друзья» отключена: у профиля другой аккаунт сети";

    // Toasts are (kind, text) pairs in the order expected. Going from A to C at state 1 gives one
    // disconnect, the kind 2 warning, then a kind 0 note with the nick; D has an empty nick, so
    // its note shows login-d.
    struct Row {
        const char* what;
        mc::Profile from, to;
        int meshState;
        int disconnects;
        std::vector<std::pair<int, std::string>> toasts;
    } rows[] = {
        {"same profile", linked, linked, 2, 0, {}},
        {"two unlinked, one stored token", plainA, plainB, 2, 0, {}},
        {"linked to unlinked, connected", linked, plainA, 2, 1, {{2, warn}}},
        {"unlinked to linked, connecting", plainA, linked, 1, 1, {{2, warn}, {0, "Аккаунт сети: Ник"}}},
        {"linked to linked, disconnected", linked, noNick, 0, 0, {{0, "Аккаунт сети: login-d"}}},
        {"linked to unlinked, disconnected", noNick, plainB, 0, 0, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The old profile reaches applyProfileSelection only through this setting, so it must be
        // stored before the call.
        mc::Settings::instance().set<std::string>("mc_profile_id", r.from.id);
        FakeMesh mesh{r.meshState};
        const std::vector<ToastNote> toasts = mc::app::applyProfileSelection(r.to, mesh.control());
        EXPECT_EQ(currentId(), r.to.id);
        EXPECT_EQ(mesh.disconnects, r.disconnects);
        std::vector<std::pair<int, std::string>> got;
        for (const auto& t : toasts) got.emplace_back(t.kind, t.text);
        EXPECT_EQ(got, r.toasts);
    }
}

TEST_F(CurrentProfileTest, AppSelectionLeavesTheProcessMeshAndToasts) {
    mc::App app{mc::PageFactories{}};
    mc::Settings::instance().set<std::string>("server_url", "https://127.0.0.1:" + std::to_string(mc::test::closedPort()));  // nothing answers
    const auto linked = add("C", "token-c", "login-c", "Ник");
    const auto plain = add("A");
    app.selectProfile(linked);
    EXPECT_EQ(app.currentProfile()->id, linked.id);

    auto& mesh = mc::p2p::Mesh::instance();
    mesh.connect("net-1", "Друзья", "token-c", "Ник");
    // If the state were already 0, the check after the next selection would pass without any
    // disconnect.
    ASSERT_NE(mesh.state(), 0);  // connecting counts
    // Drops whatever selecting the linked profile reported, so the size check counts the second
    // selection alone.
    app.toasts.clear();
    app.selectProfile(plain);
    EXPECT_EQ(mesh.state(), 0);
    ASSERT_EQ(app.toasts.size(), 1u);
    EXPECT_EQ(app.toasts[0].kind, 2);
    EXPECT_EQ(app.toasts[0].text, "Сеть «Друзья» отключена: у профиля другой аккаунт сети");
    EXPECT_EQ(app.currentProfile()->id, plain.id);
}

} // namespace
