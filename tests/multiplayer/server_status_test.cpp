#include <gtest/gtest.h>

#include "core/settings.h"
#include "multiplayer/server_status.h"
#include "multiplayer/status_server.h"
#include "support/fixture_server.h"
#include "support/test_env.h"

namespace {

using mc::servers::ServerStatus;
using mc::test::StatusServer;
using mc::test::statusReply;
using mc::test::varInt;

const std::string kGoodJson =
    R"({"version": {"name": "Paper 1.21", "protocol": 767}, "players": {"max": 100, "online": 7},)"
    R"( "description": {"text": "\u00a7aA", "extra": [{"text": "B"}, "C"]},)"
    R"( "favicon": "data:image/png;base64,aGVsbG8="})";

// A loopback port with nothing listening.
int closedPort() {
    int port = 0;
    mc::net::Socket s = mc::net::listenTcp("127.0.0.1", 0, &port);
    mc::net::closeSocket(s);
    return port;
}

class StatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // the web services are always the local fixture: no test may reach the internet
        mc::Settings::instance().set<std::string>("service_status_a", web.baseUrl());
        mc::Settings::instance().set<std::string>("service_status_b", web.baseUrl() + "/");
        mc::servers::clearStatusCache();
    }
    void TearDown() override {
        mc::Settings::instance().set<std::string>("service_status_a", "");
        mc::Settings::instance().set<std::string>("service_status_b", "");
        mc::servers::clearStatusCache();
    }

    // A resolver that records its questions and answers with `answer`.
    mc::servers::SrvResolver recorder(std::optional<mc::net::SrvRecord> answer = std::nullopt) {
        return [this, answer](const std::string& name) {
            srvQuestions.push_back(name);
            return answer;
        };
    }

    mc::test::FixtureServer web;
    std::vector<std::string> srvQuestions;
};

TEST(ChatToText, FlattensComponents) {
    using nlohmann::json;
    EXPECT_EQ(mc::servers::chatToText(json("plain")), "plain");
    EXPECT_EQ(mc::servers::chatToText(json::parse(R"({"text": "a", "extra": ["b", {"text": "c", "extra": [{"text": "d"}]}, 5]})")), "abcd");
    EXPECT_EQ(mc::servers::chatToText(json::parse(R"({"extra": "not an array"})")), "");
    EXPECT_EQ(mc::servers::chatToText(json(5)), "");
    EXPECT_EQ(mc::servers::chatToText(json::array({"x"})), "");
    EXPECT_THROW(mc::servers::chatToText(json::parse(R"({"text": 1})")), json::type_error);
    // deep nesting from a hostile server must not exhaust the stack
    json deep = "x";
    for (int i = 0; i < 200000; ++i) deep = json{{"extra", json::array({std::move(deep)})}};
    EXPECT_EQ(mc::servers::chatToText(deep), "x");
}

TEST_F(StatusTest, DirectExchangeSendsTheHandshakeAndReadsAReplyOverSeveralReads) {
    std::string reply = statusReply(kGoodJson);
    StatusServer srv({{{reply.substr(0, 1), reply.substr(1, 3), reply.substr(4, 40), reply.substr(44)},
                       std::chrono::milliseconds(30)}});
    auto st = mc::servers::pingServer("127.0.0.1", srv.port());
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->online);
    EXPECT_EQ(st->playersOnline, 7);
    EXPECT_EQ(st->playersMax, 100);
    EXPECT_GE(st->pingMs, 0);
    EXPECT_EQ(st->motd, "ABC");
    EXPECT_EQ(st->version, "Paper 1.21");
    EXPECT_EQ(st->iconDataUrl, "data:image/png;base64,aGVsbG8=");
    EXPECT_EQ(st->icon, "hello");

    const int p = srv.port();
    std::string expected = std::string("\x10\x00\xFF\x05\x09", 5) + "127.0.0.1" +
                           std::string{static_cast<char>(p >> 8), static_cast<char>(p & 0xFF)} +
                           std::string("\x01\x01\x00", 3);
    ASSERT_EQ(srv.requests().size(), 1u);
    EXPECT_EQ(srv.requests()[0], expected);
}

TEST_F(StatusTest, MalformedRepliesGiveNoResult) {
    std::string fiveContinuations = "\x80\x80\x80\x80\x80\x01";
    struct Case {
        const char* what;
        std::string reply;
    } cases[] = {
        {"wrong packet id", statusReply(kGoodJson, 1)},
        {"length 0", std::string("\x00", 1)},
        {"VarInt with five continuation bytes", fiveContinuations},
        {"VarInt of the string length too long", varInt(7) + std::string("\x00", 1) + fiveContinuations},
        {"players as a number", statusReply(R"({"players": 5})")},
        {"player count not a number", statusReply(R"({"players": {"online": "7"}})")},
        {"version as a string", statusReply(R"({"version": "1.21"})")},
        {"text of the description not a string", statusReply(R"({"description": {"text": 5}})")},
        {"malformed JSON", statusReply(R"({"players": )")},
        {"string longer than its packet", varInt(3) + std::string("\x00\x05{}", 3)},
        {"connection closed early", statusReply(kGoodJson).substr(0, 20)},
    };
    for (const auto& c : cases) {
        StatusServer srv({{{c.reply}}});
        EXPECT_FALSE(mc::servers::pingServer("127.0.0.1", srv.port())) << c.what;
    }
}

TEST_F(StatusTest, OddButValidReplies) {
    {
        StatusServer srv({{{statusReply(R"([1, 2])")}}});
        auto st = mc::servers::pingServer("127.0.0.1", srv.port());
        ASSERT_TRUE(st);
        EXPECT_TRUE(st->online);
        EXPECT_EQ(st->playersOnline, 0);
        EXPECT_EQ(st->playersMax, 0);
        EXPECT_TRUE(st->motd.empty());
        EXPECT_TRUE(st->version.empty());
    }
    {
        StatusServer srv({{{statusReply(R"({"favicon": "no comma here", "players": {}})")}}});
        auto st = mc::servers::pingServer("127.0.0.1", srv.port());
        ASSERT_TRUE(st);
        EXPECT_EQ(st->iconDataUrl, "no comma here");
        EXPECT_TRUE(st->icon.empty());
    }
}

TEST_F(StatusTest, PlayerCountsPastTheFieldAreHeldToItAndTheServerIsOnline) {
    struct Case {
        const char* players;
        std::int32_t online, max;
    } cases[] = {
        {R"({"online": 2147483648, "max": 1e20})", 2147483647, 2147483647},
        {R"({"online": 18446744073709551615, "max": 4294967296})", 2147483647, 2147483647},
        {R"({"online": -9223372036854775808, "max": -1e300})", -2147483647 - 1, -2147483647 - 1},
        {R"({"online": 7.9, "max": 2147483647})", 7, 2147483647},
    };
    for (const auto& c : cases) {
        StatusServer srv({{{statusReply(std::string(R"({"players": )") + c.players + "}")}}});
        auto st = mc::servers::pingServer("127.0.0.1", srv.port());
        ASSERT_TRUE(st) << c.players;
        EXPECT_TRUE(st->online);
        EXPECT_EQ(st->playersOnline, c.online) << c.players;
        EXPECT_EQ(st->playersMax, c.max) << c.players;
    }

    // the same through a web service
    const std::string address = "127.0.0.1:" + std::to_string(closedPort());
    web.route("/v2/status/java/" + address,
              mc::test::FixtureRoute::json(R"({"online": true, "players": {"online": 5000000000, "max": 1e19}})"));
    auto st = mc::servers::queryStatus(address, false, recorder());
    EXPECT_TRUE(st.online);
    EXPECT_EQ(st.playersOnline, 2147483647);
    EXPECT_EQ(st.playersMax, 2147483647);
}

// A reply of the game's greatest length: 32767 characters of three bytes.
std::string statusTextOfBytes(std::size_t bytes) {
    std::string text = R"({"players": {"online": 3, "max": 9}, "description": ")";
    const std::string tail = "\"}";
    while (text.size() + tail.size() + 3 <= bytes) text += "\xe2\x82\xac";  // the euro sign
    while (text.size() + tail.size() < bytes) text += 'x';
    return text + tail;
}

TEST_F(StatusTest, StatusTextIsCappedAtTheGamesLengthBeforeItIsParsed) {
    constexpr std::size_t kLimit = 32767 * 3;
    {
        StatusServer srv({{{statusReply(statusTextOfBytes(kLimit))}}});
        auto st = mc::servers::pingServer("127.0.0.1", srv.port());
        ASSERT_TRUE(st);
        EXPECT_EQ(st->playersOnline, 3);
        EXPECT_GT(st->motd.size(), kLimit - 100);
    }
    // one byte more, or a mebibyte of empty arrays (cheap to send, dear to
    // parse): refused as a whole, whatever it holds
    std::string arrays = R"({"players": {"online": 1, "max": 2}, "x": [)";
    while (arrays.size() < (1u << 20)) arrays += "[],";
    arrays += "[]]}";
    for (const std::string& text : {statusTextOfBytes(kLimit + 1), arrays}) {
        StatusServer srv({{{statusReply(text)}}});
        EXPECT_FALSE(mc::servers::pingServer("127.0.0.1", srv.port())) << text.size();
    }
}

TEST_F(StatusTest, AWebServiceReplyPastItsCapIsNotParsed) {
    const std::string address = "127.0.0.1:" + std::to_string(closedPort());
    std::string big = R"({"online": true, "players": {"online": 1, "max": 2}, "x": [)";
    while (big.size() < (1u << 20)) big += "[],";
    big += "[]]}";
    web.route("/v2/status/java/" + address, mc::test::FixtureRoute::json(big));
    web.route("/3/" + address, mc::test::FixtureRoute::json(R"({"online": true, "players": {"online": 4, "max": 40}})"));
    auto st = mc::servers::queryStatus(address, false, recorder());
    EXPECT_TRUE(st.online);
    EXPECT_EQ(st.playersOnline, 4);  // B's
    EXPECT_EQ(web.hits("/3/" + address), 1u);
}

TEST_F(StatusTest, ReplyOverFourMebibytesIsRefused) {
    // announces 5 MiB, sends a little over 4 MiB: the reader gives up without waiting for more
    std::string big = varInt(5u << 20) + std::string((4u << 20) + 9000, 'x');
    StatusServer srv({{{big}}});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(mc::servers::pingServer("127.0.0.1", srv.port()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
}

TEST_F(StatusTest, ADrippingServerHoldsAQueryNoLongerThanItsDeadline) {
    // one byte every 200 ms: each read comes well within its time-out, and the
    // whole reply would take a minute
    StatusServer::Script drip;
    for (char c : statusReply(kGoodJson)) drip.pieces.emplace_back(1, c);
    drip.pause = std::chrono::milliseconds(200);
    using Clock = std::chrono::steady_clock;

    StatusServer one({drip});
    auto t0 = Clock::now();
    EXPECT_FALSE(mc::servers::pingServer("127.0.0.1", one.port(), t0 + std::chrono::milliseconds(800)));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(8));

    // the query's budget covers both attempts and the web services: with
    // nothing left after the first attempt, nothing else is tried
    StatusServer srv({drip});
    t0 = Clock::now();
    auto st = mc::servers::queryStatus(srv.address(), false, recorder(), std::chrono::milliseconds(1000));
    auto took = Clock::now() - t0;
    EXPECT_FALSE(st.online);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(web.requests().size(), 0u);
    EXPECT_FALSE(mc::servers::cachedStatus(srv.address())->online);
}

TEST_F(StatusTest, QueryNormalisesTheAddressAndUsesItsPort) {
    StatusServer srv({{{statusReply(kGoodJson)}}});
    auto st = mc::servers::queryStatus("  LocalHost:" + std::to_string(srv.port()) + " \t", true, recorder());
    EXPECT_TRUE(st.online);
    EXPECT_TRUE(srvQuestions.empty());
    ASSERT_EQ(srv.requests().size(), 1u);
    EXPECT_NE(srv.requests()[0].find("localhost"), std::string::npos);
    const std::string key = "localhost:" + std::to_string(srv.port());
    ASSERT_TRUE(mc::servers::cachedStatus(key));
    EXPECT_EQ(mc::servers::cachedStatus(key)->playersOnline, 7);
    // the same trimmed, lower-cased key everywhere
    EXPECT_TRUE(mc::servers::cachedStatus(" LOCALHOST:" + std::to_string(srv.port())));
    EXPECT_FALSE(mc::servers::cachedStatus("localhost"));
}

TEST_F(StatusTest, SrvLookupDecidesHostAndPort) {
    StatusServer srv({{{statusReply(kGoodJson)}}});
    // a target ending in a dot is used without it, with the record's port
    auto st = mc::servers::queryStatus("Example.Org", false, recorder(mc::net::SrvRecord{"127.0.0.1.", srv.port(), 0, 0}));
    EXPECT_TRUE(st.online);
    EXPECT_EQ(srvQuestions, std::vector<std::string>{"_minecraft._tcp.example.org"});
    ASSERT_EQ(srv.requests().size(), 1u);
    EXPECT_EQ(srv.requests()[0].substr(4, 10), "\x09" "127.0.0.1");

    // a non-numeric port: SRV lookup of the host; a "." target changes nothing, port 25565;
    // nothing answers there, so both web services are asked with the whole key
    srvQuestions.clear();
    st = mc::servers::queryStatus("127.0.0.1:abc", false, recorder(mc::net::SrvRecord{".", 1, 0, 0}));
    EXPECT_FALSE(st.online);
    EXPECT_EQ(srvQuestions, std::vector<std::string>{"_minecraft._tcp.127.0.0.1"});
    EXPECT_EQ(web.hits("/v2/status/java/127.0.0.1:abc"), 1u);
    EXPECT_EQ(web.hits("/3/127.0.0.1:abc"), 1u);

    // a ']' keeps the address whole
    srvQuestions.clear();
    st = mc::servers::queryStatus("[::1]:" + std::to_string(closedPort()), false, recorder());
    EXPECT_FALSE(st.online);
    ASSERT_EQ(srvQuestions.size(), 1u);
    EXPECT_EQ(srvQuestions[0].rfind("_minecraft._tcp.[::1]:", 0), 0u);
    EXPECT_EQ(web.requests().back().path.rfind("/3/[::1]:", 0), 0u);
}

TEST_F(StatusTest, SecondDirectAttemptFollowsAFailedOne) {
    StatusServer srv({{{statusReply(R"({"players": 5})")}}, {{statusReply(kGoodJson)}}});
    auto st = mc::servers::queryStatus(srv.address(), false, recorder());
    EXPECT_TRUE(st.online);
    EXPECT_EQ(st.playersOnline, 7);
    EXPECT_EQ(srv.connections(), 2);
    EXPECT_EQ(web.requests().size(), 0u);
}

TEST_F(StatusTest, WebServicesAreAskedInOrderWhenTheServerDoesNotAnswer) {
    const std::string address = "127.0.0.1:" + std::to_string(closedPort());
    const std::string a = "/v2/status/java/" + address, b = "/3/" + address;
    const std::string onlineA =
        R"({"online": true, "players": {"online": 3, "max": 20}, "motd": {"clean": "hi A"},)"
        R"( "version": {"name_clean": "1.20.4"}, "icon": "data:image/png;base64,aGk="})";
    const std::string onlineB =
        R"({"online": true, "players": {"online": 4, "max": 40}, "motd": {"clean": ["line 1", "line 2"]},)"
        R"( "version": "1.21", "icon": "x"})";

    // A online: its data, pingMs -1, B not asked
    web.route(a, mc::test::FixtureRoute::json(onlineA));
    web.route(b, mc::test::FixtureRoute::json(onlineB));
    auto st = mc::servers::queryStatus(address, false, recorder());
    EXPECT_TRUE(st.online);
    EXPECT_EQ(st.pingMs, -1);
    EXPECT_EQ(st.playersOnline, 3);
    EXPECT_EQ(st.motd, "hi A");
    EXPECT_EQ(st.version, "1.20.4");
    EXPECT_EQ(st.icon, "hi");
    EXPECT_EQ(web.hits(b), 0u);

    // A offline, failing or mistyped: B's data
    for (auto routeA : {mc::test::FixtureRoute::json(R"({"online": false, "players": {"online": 9}})"),
                        mc::test::FixtureRoute::status(500, onlineA),
                        mc::test::FixtureRoute::json(R"({"online": "yes"})"),
                        mc::test::FixtureRoute::json(R"({"online": true, "players": {"online": "3"}})"),
                        mc::test::FixtureRoute::json("not json")}) {
        web.route(a, routeA);
        st = mc::servers::queryStatus(address, false, recorder());
        EXPECT_TRUE(st.online);
        EXPECT_EQ(st.playersOnline, 4);
        EXPECT_EQ(st.motd, "line 1\nline 2");
        EXPECT_EQ(st.version, "1.21");
        EXPECT_EQ(st.iconDataUrl, "x");
        EXPECT_EQ(st.pingMs, -1);
    }

    // objects of another type are skipped in A
    web.route(a, mc::test::FixtureRoute::json(R"({"online": true, "players": 5, "motd": "m", "version": 1})"));
    st = mc::servers::queryStatus(address, false, recorder());
    EXPECT_TRUE(st.online);
    EXPECT_EQ(st.playersOnline, 0);
    EXPECT_TRUE(st.motd.empty());

    // both offline: the offline default, cached with the current time
    mc::test::FakeClock clock;
    web.route(a, mc::test::FixtureRoute::json(R"({"online": false})"));
    web.route(b, mc::test::FixtureRoute::json(R"({"online": true, "motd": {"clean": ["ok", 5]}})"));
    st = mc::servers::queryStatus(address, false, recorder());
    EXPECT_FALSE(st.online);
    EXPECT_EQ(st.pingMs, -1);
    EXPECT_EQ(st.playersMax, 0);
    EXPECT_EQ(st.checkedAtMs, clock.now());
    auto cached = mc::servers::cachedStatus(address);
    ASSERT_TRUE(cached);
    EXPECT_FALSE(cached->online);
    EXPECT_EQ(cached->checkedAtMs, clock.now());
}

TEST_F(StatusTest, CacheWindowIsSixtySeconds) {
    mc::test::FakeClock clock;
    StatusServer srv({{{statusReply(kGoodJson)}}});
    mc::servers::queryStatus(srv.address(), true, recorder());
    clock.advance(59999);
    auto st = mc::servers::queryStatus(srv.address(), true, recorder());
    EXPECT_EQ(srv.connections(), 1);
    EXPECT_EQ(st.checkedAtMs, clock.now() - 59999);
    mc::servers::queryStatus(srv.address(), false, recorder());
    EXPECT_EQ(srv.connections(), 2);
    EXPECT_EQ(mc::servers::cachedStatus(srv.address())->checkedAtMs, clock.now());
    clock.advance(60000);
    mc::servers::queryStatus(srv.address(), true, recorder());
    EXPECT_EQ(srv.connections(), 3);

    mc::servers::clearStatusCache();
    EXPECT_FALSE(mc::servers::cachedStatus(srv.address()));
}

} // namespace
