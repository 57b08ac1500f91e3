/*
 * Checks network management at two levels. The first fixture points the launcher at a scripted
 * server and feeds it single answers, to pin down how results and network lists are read,
 * including malformed ones. The second uses the stateful fake, where two accounts create, join,
 * hand over and leave networks, so each step depends on the state left by the step before. The
 * acting user is switched by replacing the launcher-wide token.
 */
#include <gtest/gtest.h>

#include "core/base/user_message.h"

#include "online/backend.h"
#include "online/machine_id.h"
#include "online/networks.h"
#include "online_test_util.h"

using namespace online_test;
using mc::test::FixtureRoute;

namespace {

// The base SetUp runs first, since the server address is then written into the settings it
// provides.
struct NetworksTest : OnlineTest {
    mc::test::FixtureServer srv;
    void SetUp() override {
        OnlineTest::SetUp();
        settings.set("server_url", srv.baseUrl());
    }
};

using NetworksFlowTest = BackendTest;

} // namespace

TEST_F(NetworksTest, ResultReading) {
    // A null data field means that the parsed body is not compared in that case.
    struct Case { FixtureRoute route; bool ok; std::string error; json data; };
    // A boolean success decides even against the status, so a 403 that says true passes. Without
    // that field the status decides: "{}" passes with 200 and fails with 403. A success of another
    // type fails even with 200. The parsed body is handed over on failure too, and an error text
    // may accompany a success, as "note" does.
    const Case cases[] = {
        {FixtureRoute::json("{}"), true, "", json::object()},
        {FixtureRoute::json(R"({"success":false,"error":"Unauthorized"})"), false, "Unauthorized",
         json::parse(R"({"success":false,"error":"Unauthorized"})")},
        {FixtureRoute::json(R"({"success":true,"error":"note"})"), true, "note", nullptr},
        {FixtureRoute{.statuses = {403}, .body = "{}", .contentType = "application/json"}, false, mc::httpStatusMessage(403),
         json::object()},
        {FixtureRoute{.statuses = {403}, .body = R"({"success":true})"}, true, "", nullptr},
        {FixtureRoute::status(500, "<html>boom</html>"), false, "Сервер недоступен (HTTP 500)", nullptr},
        {FixtureRoute::json(R"({"success":1})"), false, "Сервер недоступен (HTTP 200)", json::parse(R"({"success":1})")},
        {FixtureRoute::json(R"({"success":false,"error":null})"), false, "Сервер недоступен (HTTP 200)", nullptr},
        {FixtureRoute::json("[1,2]"), false, "Сервер недоступен (HTTP 200)", json::parse("[1,2]")},
    };
    for (const Case& c : cases) {
        srv.route("/api/x", c.route);
        // Built anew in each round and passed as a variable, because netRequest writes the machine
        // id into the caller's object.
        json body{{"a", 1}};
        mc::backend::NetResult r = mc::backend::netRequest("/api/x", body);
        EXPECT_EQ(r.ok, c.ok) << c.route.body;
        EXPECT_EQ(r.error, c.error) << c.route.body;
        if (!c.data.is_null()) {
            EXPECT_EQ(r.data, c.data) << c.route.body;
        }
    }

    // The machine id replaces the caller's, in the caller's object too; the current token goes raw.
    mc::backend::setStoredToken("RAW-TOKEN");
    srv.route("/api/x", FixtureRoute::json("{}"));
    json body{{"hwid", "forged"}, {"k", "v"}};
    mc::backend::netRequest("/api/x", body);
    EXPECT_EQ(body["hwid"], mc::backend::hwid());
    auto sent = srv.requests("/api/x").back();
    // Comparing whole objects also shows that nothing besides the machine id was added. Key order
    // does not matter here.
    EXPECT_EQ(json::parse(sent.body), (json{{"hwid", mc::backend::hwid()}, {"k", "v"}}));
    EXPECT_EQ(sent.header("Authorization"), "RAW-TOKEN");
    EXPECT_EQ(sent.method, "POST");

    // No connection: the transport text, not the "unavailable" one.
    srv.route("/api/x", FixtureRoute::dropped());
    mc::backend::NetResult dropped = mc::backend::netRequest("/api/x", body);
    EXPECT_FALSE(dropped.ok);
    EXPECT_FALSE(dropped.error.empty());
    EXPECT_EQ(dropped.error.find("Сервер недоступен"), std::string::npos) << dropped.error;
}

TEST_F(NetworksTest, ListReading) {
    struct Case {
        std::string answer;
        std::size_t count;
        std::int32_t limit;
        std::string error;
    };
    // The limit defaults to 2 when absent, 1.9 is cut to 1, and 99999 is not capped. Ids may be
    // numbers, booleans or strings. One entry with a missing id or a field of the wrong type
    // rejects the whole list, so the caller does not see a partial one.
    const Case cases[] = {
        {R"({"success":true})", 0, 2, ""},
        {R"({"success":true,"limit":99999,"networks":[]})", 0, 99999, ""},
        {R"({"networks":[{"id":17},{"id":"abc"},{"id":true},{"id":3.7}],"limit":1.9})", 4, 1, ""},
        {R"({"success":false,"error":"Unauthorized"})", 0, -1, "Unauthorized"},
        {R"({"networks":[{"name":"no id"}]})", 0, -1, mc::backend::kBadNetworkList},
        {R"({"networks":[{"id":null}]})", 0, -1, mc::backend::kBadNetworkList},
        {R"({"networks":[{"id":1,"name":null}]})", 0, -1, mc::backend::kBadNetworkList},
        {R"({"networks":[{"id":1,"name":5}]})", 0, -1, mc::backend::kBadNetworkList},
        {R"({"networks":[{"id":1,"is_admin":"yes"}]})", 0, -1, mc::backend::kBadNetworkList},
        {R"({"networks":[{"id":1,"members":[5]}]})", 0, -1, mc::backend::kBadNetworkList},
        {R"({"networks":[7]})", 0, -1, mc::backend::kBadNetworkList},
        {R"({"networks":{"id":1}})", 0, -1, mc::backend::kBadNetworkList},
        {R"({"limit":"two"})", 0, -1, mc::backend::kBadNetworkList},
    };
    for (const Case& c : cases) {
        srv.route("/api/networks/my", FixtureRoute::json(c.answer));
        std::string error;
        // Stays at -1 when the list cannot be read, which shows that a failed call does not write
        // the caller's limit.
        std::int32_t limit = -1;
        std::vector<mc::backend::Network> list;
        // JSON type errors must be turned into kBadNetworkList inside the call and not reach the
        // caller as exceptions.
        ASSERT_NO_THROW(list = mc::backend::myNetworks(&error, &limit)) << c.answer;
        EXPECT_EQ(list.size(), c.count) << c.answer;
        EXPECT_EQ(limit, c.limit) << c.answer;
        EXPECT_EQ(error, c.error) << c.answer;
    }

    srv.route("/api/networks/my", FixtureRoute::json(R"({"networks":[
        {"id":17},
        {"id":"n2","name":"Лобби","admin_username":"bob","is_admin":true,"is_kcp":true,"max_members":8.9,
         "members":[{"username":"a"},{"username":"bob","is_beta":true,"is_dev":true}]}]})"));
    auto list = mc::backend::myNetworks();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "17");
    EXPECT_EQ(list[0].name, "");
    // An absent max_members gives 6. The second entry shows the other rule: 8.9 is cut to 8, not
    // rounded to 9.
    EXPECT_EQ(list[0].maxMembers, 6);
    EXPECT_FALSE(list[0].isAdmin);
    EXPECT_TRUE(list[0].members.empty());
    EXPECT_EQ(list[1].name, "Лобби");
    EXPECT_EQ(list[1].adminUsername, "bob");
    EXPECT_TRUE(list[1].isAdmin && list[1].isKcp);
    EXPECT_EQ(list[1].maxMembers, 8);
    ASSERT_EQ(list[1].members.size(), 2u);
    EXPECT_EQ(list[1].members[0].username, "a");
    EXPECT_FALSE(list[1].members[0].isBeta || list[1].members[0].isDev);
    EXPECT_TRUE(list[1].members[1].isBeta && list[1].members[1].isDev);

    // The list call carries the beta-mode setting.
    EXPECT_EQ(json::parse(srv.requests("/api/networks/my").back().body)["is_beta_mode"], false);
    // The setting is read at each call, so the change shows in the very next request.
    settings.set("beta_tester_mode_enabled", true);
    mc::backend::myNetworks();
    EXPECT_EQ(json::parse(srv.requests("/api/networks/my").back().body)["is_beta_mode"], true);
}

TEST_F(NetworksFlowTest, CreateJoinKickTransferLeave) {
    fake.expectHwid(mc::backend::hwid());
    auto alice = fake.addAccount("alice", "pw-a", "Alice");
    auto bob = fake.addAccount("bob", "pw-b", "Bob");
    // No profile is selected in this test, so the launcher-wide token decides who is acting.
    auto as = [&](const mc::test::FakeBackend::Account& a) { mc::backend::setStoredToken(a.token); };

    // Without a token the backend refuses.
    std::string error;
    EXPECT_TRUE(mc::backend::myNetworks(&error).empty());
    EXPECT_EQ(error, "Unauthorized");
    // An empty token must leave the header out altogether; an empty Authorization value would be a
    // different request.
    EXPECT_FALSE(fake.requests("/api/networks/my").back().hasHeader("Authorization"));

    as(alice);
    mc::backend::NetResult made = mc::backend::createNetwork("Lobby", "net-pass", 4, true);
    ASSERT_TRUE(made.ok) << made.error;
    json sent = json::parse(fake.requests("/api/networks/create").back().body);
    // The caller gave four values. The beta mode and the machine id are added on the way out, and
    // the comparison allows no other field.
    EXPECT_EQ(sent, (json{{"name", "Lobby"}, {"password", "net-pass"}, {"max_members", 4}, {"is_kcp", true},
                          {"is_beta_mode", false}, {"hwid", mc::backend::hwid()}}));
    EXPECT_EQ(fake.requests("/api/networks/create").back().header("Authorization"), alice.token);
    // The fake compares names without regard to letter case, so "lobby" collides with "Lobby".
    EXPECT_EQ(mc::backend::createNetwork("lobby", "", 4, false).error, "Сеть с таким именем уже есть");
    ASSERT_TRUE(mc::backend::createNetwork("Second", "", 6, false).ok);
    // The refused "lobby" did not count, so "Lobby" and "Second" fill the limit of 2 and this
    // third one is turned away.
    EXPECT_EQ(mc::backend::createNetwork("Third", "", 6, false).error, "Достигнут лимит сетей");

    std::int32_t limit = -1;
    auto mine = mc::backend::myNetworks(&error, &limit);
    EXPECT_EQ(limit, 2);
    ASSERT_EQ(mine.size(), 2u);
    // A copy, so its id can be used for the rest of the test while newer lists are fetched.
    const mc::backend::Network lobby = mine[0];
    EXPECT_EQ(lobby.name, "Lobby");
    EXPECT_TRUE(lobby.isAdmin);
    EXPECT_TRUE(lobby.isKcp);
    EXPECT_EQ(lobby.maxMembers, 4);
    EXPECT_FALSE(lobby.id.empty());

    as(bob);
    EXPECT_EQ(mc::backend::joinNetwork("Lobby", "wrong").error, "Неверный пароль");
    ASSERT_TRUE(mc::backend::joinNetwork("Lobby", "net-pass").ok);
    auto bobs = mc::backend::myNetworks();
    ASSERT_EQ(bobs.size(), 1u);
    EXPECT_FALSE(bobs[0].isAdmin);
    EXPECT_EQ(bobs[0].id, lobby.id) << "a listed id goes back unchanged";
    // Bob is a member but not the admin, and the backend's refusal reaches the caller word for
    // word.
    EXPECT_EQ(mc::backend::kickMember(lobby.id, "Alice").error, "Только администратор сети");

    as(alice);
    ASSERT_TRUE(mc::backend::kickMember(lobby.id, "Bob").ok);
    EXPECT_EQ(fake.networks()[0].members, std::vector<std::string>{"Alice"});
    as(bob);
    // Bob was just removed, so he joins again before the admin role is handed to him.
    ASSERT_TRUE(mc::backend::joinNetwork("Lobby", "net-pass").ok);
    as(alice);
    ASSERT_TRUE(mc::backend::transferAdmin(lobby.id, "Bob").ok);
    EXPECT_EQ(json::parse(fake.requests("/api/networks/transfer_admin").back().body)["network_id"], lobby.id);
    // The transfer takes effect at once: Alice loses the right to change the size, and the same
    // call succeeds for Bob below.
    EXPECT_EQ(mc::backend::updateMaxMembers(lobby.id, 8).error, "Только администратор сети");
    as(bob);
    ASSERT_TRUE(mc::backend::updateMaxMembers(lobby.id, 8).ok);
    EXPECT_EQ(json::parse(fake.requests("/api/networks/update_max_members").back().body)["max_members"], 8);
    EXPECT_EQ(mc::backend::myNetworks()[0].maxMembers, 8);

    // Leaving hands the network to the others; a forced leave of the admin deletes it.
    ASSERT_TRUE(mc::backend::leaveNetwork(lobby.id, false).ok);
    // Bob was the admin and left without force, so the role passes to Alice, the one member who
    // remains.
    EXPECT_EQ(fake.networks()[0].admin, "Alice");
    as(alice);
    ASSERT_TRUE(mc::backend::leaveNetwork(lobby.id, true).ok);
    // Only "Second" is left. Alice's leave was forced, so "Lobby" was deleted and not handed on.
    EXPECT_EQ(fake.networks().size(), 1u);
    EXPECT_EQ(json::parse(fake.requests("/api/networks/leave").back().body)["force_delete"], true);

    // A foreign machine id is refused by the backend.
    fake.expectHwid("another-machine");
    // Alice's token is still valid, so the refusal comes from the machine id alone. The list is
    // empty and the reason arrives through the error argument.
    EXPECT_EQ(mc::backend::myNetworks(&error).size(), 0u);
    EXPECT_EQ(error, "Bad hwid");
}
