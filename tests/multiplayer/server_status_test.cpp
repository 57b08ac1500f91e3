/*
 * Exercises the status query against scripted local servers: the direct exchange with a game
 * server, the two web services asked after it, the cache, and the rules that separate local from
 * public addresses and offline from unknown. A query normalises the address into a key, may look
 * up an SRV record, tries the host directly and turns to the services only for addresses that do
 * not stay local. Resolvers are passed in and record or fake their answers, and the service URLs
 * point at a fixture server. Tests that use public addresses or need fixed ports enter a network
 * namespace first, since without it the outcome would depend on the machine's network. The cache
 * and the settings are shared by the process, so the fixture resets both around each test.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/files/settings.h"
#include "multiplayer/server_status.h"
#include "multiplayer/status_server.h"
#include "support/closed_port.h"
#include "support/fixture_server.h"
#include "support/netns.h"
#include "support/test_env.h"

namespace {

using mc::servers::ServerStatus;
using mc::test::StatusServer;
using mc::test::statusReply;
using mc::test::varInt;

// Each field has a step to prove: formatting codes to strip from the version, nested text to join
// into "ABC", and an image to decode from its data URL. Tests compare the results literally, so a
// change here means changing them too.
const std::string kGoodJson =
    R"({"version": {"name": "\u00a76Paper \u00a7r1.21", "protocol": 767}, "players": {"max": 100, "online": 7},)"
    R"( "description": {"text": "\u00a7aA", "extra": [{"text": "B"}, "C"]},)"
    R"( "favicon": "data:image/png;base64,aGVsbG8="})";

using namespace std::chrono_literals;
using mc::test::closedPort;

// A public address (a documentation range): inside a network namespace of the
// test's own its direct exchange fails at once with "network unreachable",
// and nothing leaves the machine.
const std::string kPublic = "203.0.113.9";

// Host lookups answered from a table; other names do not resolve.
mc::servers::HostResolver hosts(std::map<std::string, std::vector<std::string>> table) {
    // The table moves into the returned function, so the resolver stays usable after the call that
    // made it. An empty list is the answer for a name that does not resolve.
    return [table = std::move(table)](const std::string& host) {
        auto it = table.find(host);
        return it == table.end() ? std::vector<std::string>{} : it->second;
    };
}

// Gives each test two web services backed by one fixture server, an empty status cache and a list
// of the SRV questions asked. Both services share one request log; their paths tell them apart,
// "/v2/status/java/" for the first and "/3/" for the second.
class StatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // the web services are always the local fixture: no test may reach the internet
        mc::Settings::instance().set<std::string>("service_status_a", web.baseUrl());
        // This one ends in a slash and the other does not, yet tests expect plain paths such as
        // "/3/" plus the address from it, so the joining must not double the slash.
        mc::Settings::instance().set<std::string>("service_status_b", web.baseUrl() + "/");
        mc::servers::clearStatusCache();
    }
    void TearDown() override {
        // The fixture server goes away with the test, so its URL must not stay in the shared
        // settings.
        mc::Settings::instance().set<std::string>("service_status_a", "");
        mc::Settings::instance().set<std::string>("service_status_b", "");
        mc::servers::clearStatusCache();
    }

    // A resolver that records its questions and answers with `answer`.
    mc::servers::SrvResolver recorder(std::optional<mc::net::SrvRecord> answer = std::nullopt) {
        // Captures the fixture itself, so the resolver must not be used after the test ends.
        // Without an argument it answers that there is no SRV record.
        return [this, answer](const std::string& name) {
            srvQuestions.push_back(name);
            return answer;
        };
    }

    mc::test::FixtureServer web;
    // Grows over all queries of a test; a test that checks several queries clears it in between.
    std::vector<std::string> srvQuestions;
};

// Text comes first and then "extra" in depth-first order, which gives "abcd" for the nested case.
// Numbers, top-level arrays and an "extra" of the wrong type add nothing, but a "text" that is not
// a string throws.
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
    // Wraps from the inside out, so the only text lies below 200000 levels; a walk that recursed
    // once per level would need as many stack frames.
    for (int i = 0; i < 200000; ++i) deep = json{{"extra", json::array({std::move(deep)})}};
    EXPECT_EQ(mc::servers::chatToText(deep), "x");
}

TEST_F(StatusTest, DirectExchangeSendsTheHandshakeAndReadsAReplyOverSeveralReads) {
    // The reply is longer than 127 bytes, so its length VarInt takes more than one byte and the
    // first cut falls inside it. The later cuts split the header and the JSON text, so the reader
    // has to collect bytes across reads at every stage.
    std::string reply = statusReply(kGoodJson);
    StatusServer srv({{{reply.substr(0, 1), reply.substr(1, 3), reply.substr(4, 40), reply.substr(44)},
                       std::chrono::milliseconds(30)}});
    auto st = mc::servers::pingServer("127.0.0.1", srv.port());
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->online);
    EXPECT_EQ(st->playersOnline, 7);
    EXPECT_EQ(st->playersMax, 100);
    // A direct exchange measures a time, so the value is not negative; -1 is what a status from a
    // web service carries.
    EXPECT_GE(st->pingMs, 0);
    EXPECT_EQ(st->motd, "ABC");
    EXPECT_EQ(st->version, "Paper 1.21");
    // The data URL is kept as it came, next to the decoded image bytes.
    EXPECT_EQ(st->iconDataUrl, "data:image/png;base64,aGVsbG8=");
    EXPECT_EQ(st->icon, "hello");

    const int p = srv.port();
    // The handshake, byte by byte: length 16, packet id 0, protocol 767 as the VarInt FF 05 (127 +
    // 5 * 128), the host's length 9 and its text, the port with its high byte first, and next
    // state 1. The status request follows as length 1 and id 0. The explicit sizes keep the zero
    // bytes in the strings, which would otherwise end there.
    std::string expected = std::string("\x10\x00\xFF\x05\x09", 5) + "127.0.0.1" +
                           std::string{static_cast<char>(p >> 8), static_cast<char>(p & 0xFF)} +
                           std::string("\x01\x01\x00", 3);
    ASSERT_EQ(srv.requests().size(), 1u);
    EXPECT_EQ(srv.requests()[0], expected);
}

// A fault in the framing, in the JSON or in the type of a known field makes the whole exchange
// fail instead of giving a partly filled status. In the case of the string longer than its packet,
// the packet has 3 bytes: the id, a length of 5 and a single character of text.
TEST_F(StatusTest, MalformedRepliesGiveNoResult) {
    // A 32-bit VarInt has at most five bytes, so a continuation bit still set in the fifth one is
    // an error, whatever follows.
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
        // Each case has a server of its own, so a reply can't be read by the wrong case.
        StatusServer srv({{{c.reply}}});
        EXPECT_FALSE(mc::servers::pingServer("127.0.0.1", srv.port())) << c.what;
    }
}

TEST_F(StatusTest, OddButValidReplies) {
    {
        // Valid JSON that is no object still proves that a server answered: it is online, with
        // every detail at its default. This differs from a known field of the wrong type, which
        // fails the exchange.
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
        // Without a comma there is no data part to decode, so the text is kept and the image stays
        // empty.
        StatusServer srv({{{statusReply(R"({"favicon": "no comma here", "players": {}})")}}});
        auto st = mc::servers::pingServer("127.0.0.1", srv.port());
        ASSERT_TRUE(st);
        EXPECT_EQ(st->iconDataUrl, "no comma here");
        EXPECT_TRUE(st->icon.empty());
    }
}

TEST_F(StatusTest, PlayerCountsPastTheFieldAreHeldToItAndTheServerIsOnline) {
    // The last part queries a public address; with no route in the namespace the direct attempt
    // fails and the web service is asked.
    OLVANE_IN_OWN_NETNS();
    // The values are out of range in ways a plain conversion would get wrong: 4294967296 cut to 32
    // bits is 0, and 18446744073709551615 becomes -1. Each is held at the nearest limit of the
    // field instead, while 7.9 loses its fraction.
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
    const std::string address = kPublic + ":25565";
    web.route("/v2/status/java/" + address,
              mc::test::FixtureRoute::json(R"({"online": true, "players": {"online": 5000000000, "max": 1e19}})"));
    // 5000000000 and 1e19 take the path through the service's reply, which has to apply the same
    // limits as the direct one.
    auto st = mc::servers::queryStatus(address, false, recorder());
    EXPECT_TRUE(st.online);
    EXPECT_EQ(st.playersOnline, 2147483647);
    EXPECT_EQ(st.playersMax, 2147483647);
}

// A reply of the game's greatest length: 32767 characters of three bytes.
std::string statusTextOfBytes(std::size_t bytes) {
    // The frame around the description takes 55 bytes. Characters of three bytes fill the space
    // while they fit, then single bytes make up the remainder, so the result has exactly the size
    // asked for, provided that is at least 55.
    std::string text = R"({"players": {"online": 3, "max": 9}, "description": ")";
    const std::string tail = "\"}";
    while (text.size() + tail.size() + 3 <= bytes) text += "\xe2\x82\xac";  // the euro sign
    while (text.size() + tail.size() < bytes) text += 'x';
    return text + tail;
}

TEST_F(StatusTest, StatusTextIsCappedAtTheGamesLengthBeforeItIsParsed) {
    // The limit is 98301 bytes, and it is bytes that count: the accepted text has 32805
    // characters, since its frame and the final fill are single bytes, and it still passes.
    constexpr std::size_t kLimit = 32767 * 3;
    {
        StatusServer srv({{{statusReply(statusTextOfBytes(kLimit))}}});
        auto st = mc::servers::pingServer("127.0.0.1", srv.port());
        ASSERT_TRUE(st);
        EXPECT_EQ(st->playersOnline, 3);
        // The motd is the text less the 55 bytes of its frame, 98246 bytes here, so nothing of the
        // description was cut.
        EXPECT_GT(st->motd.size(), kLimit - 100);
    }
    // one byte more, or a mebibyte of empty arrays (cheap to send, dear to
    // parse): refused as a whole, whatever it holds
    std::string arrays = R"({"players": {"online": 1, "max": 2}, "x": [)";
    while (arrays.size() < (1u << 20)) arrays += "[],";
    // Closes the JSON after the trailing comma the loop leaves. The text is well formed, so its
    // size is the one reason to refuse it.
    arrays += "[]]}";
    for (const std::string& text : {statusTextOfBytes(kLimit + 1), arrays}) {
        StatusServer srv({{{statusReply(text)}}});
        EXPECT_FALSE(mc::servers::pingServer("127.0.0.1", srv.port())) << text.size();
    }
}

TEST_F(StatusTest, AWebServiceReplyPastItsCapIsNotParsed) {
    OLVANE_IN_OWN_NETNS();
    const std::string address = kPublic + ":25565";
    // The oversized reply is valid and claims one player online, so parsing it would show up as a
    // count of 1 below.
    std::string big = R"({"online": true, "players": {"online": 1, "max": 2}, "x": [)";
    while (big.size() < (1u << 20)) big += "[],";
    big += "[]]}";
    web.route("/v2/status/java/" + address, mc::test::FixtureRoute::json(big));
    web.route("/3/" + address, mc::test::FixtureRoute::json(R"({"online": true, "players": {"online": 4, "max": 40}})"));
    auto st = mc::servers::queryStatus(address, false, recorder());
    EXPECT_TRUE(st.online);
    EXPECT_EQ(st.playersOnline, 4);  // B's
    // The second service is asked once, which shows that a reply past the cap counts as a failed
    // one and not as an answer.
    EXPECT_EQ(web.hits("/3/" + address), 1u);
}

// A reader that went by the announced length alone would go on waiting for bytes this server does
// not send. The time limit below shows that it stops at its own cap.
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
    // Each byte becomes a piece of its own, so the pause applies between any two of them.
    for (char c : statusReply(kGoodJson)) drip.pieces.emplace_back(1, c);
    drip.pause = std::chrono::milliseconds(200);
    using Clock = std::chrono::steady_clock;

    StatusServer one({drip});
    auto t0 = Clock::now();
    // At one byte every 200 ms, 800 ms is enough for only a handful of bytes; a time-out that
    // starts anew with each read would not end the exchange here.
    EXPECT_FALSE(mc::servers::pingServer("127.0.0.1", one.port(), t0 + std::chrono::milliseconds(800)));
    // Far above the deadline, to leave room for a busy machine, yet far below the time the whole
    // reply needs.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(8));

    // the query's budget covers both attempts and the web services: with
    // nothing left after the first attempt, nothing else is tried
    StatusServer srv({drip});
    t0 = Clock::now();
    auto st = mc::servers::queryStatus(srv.address(), false, recorder(), std::chrono::milliseconds(1000));
    auto took = Clock::now() - t0;
    EXPECT_FALSE(st.online);
    // The lower bound shows that the query used its budget on the slow server and did not fail
    // early for another reason.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(web.requests().size(), 0u);
    // A query that runs out of time still stores its result, so the cache has an entry to look at.
    EXPECT_FALSE(mc::servers::cachedStatus(srv.address())->online);
}

TEST_F(StatusTest, QueryNormalisesTheAddressAndUsesItsPort) {
    StatusServer srv({{{statusReply(kGoodJson)}}});
    auto st = mc::servers::queryStatus("  LocalHost:" + std::to_string(srv.port()) + " \t", true, recorder());
    EXPECT_TRUE(st.online);
    // A numeric port settles where to connect, so no SRV record is looked up.
    EXPECT_TRUE(srvQuestions.empty());
    ASSERT_EQ(srv.requests().size(), 1u);
    EXPECT_NE(srv.requests()[0].find("localhost"), std::string::npos);
    const std::string key = "localhost:" + std::to_string(srv.port());
    ASSERT_TRUE(mc::servers::cachedStatus(key));
    EXPECT_EQ(mc::servers::cachedStatus(key)->playersOnline, 7);
    // the same trimmed, lower-cased key everywhere
    EXPECT_TRUE(mc::servers::cachedStatus(" LOCALHOST:" + std::to_string(srv.port())));
    // The port is part of the key: the same host without one is a different entry.
    EXPECT_FALSE(mc::servers::cachedStatus("localhost"));
}

TEST_F(StatusTest, SrvLookupDecidesHostAndPort) {
    // A namespace of the test's own: the default port 25565 is free there
    // whatever listens on this machine's loopback.
    OLVANE_IN_OWN_NETNS();
    StatusServer srv({{{statusReply(kGoodJson)}}});
    // a target ending in a dot is used without it, with the record's port
    auto st = mc::servers::queryStatus("Example.Org", false, recorder(mc::net::SrvRecord{"127.0.0.1.", srv.port(), 0, 0}));
    EXPECT_TRUE(st.online);
    // The question is asked with the lower-cased host, although the address was given as
    // "Example.Org".
    EXPECT_EQ(srvQuestions, std::vector<std::string>{"_minecraft._tcp.example.org"});
    ASSERT_EQ(srv.requests().size(), 1u);
    // Four bytes come before the host in the handshake: the length, the packet id and the two
    // bytes of the protocol. The next ten are the host's length 9 and its text, here the SRV
    // target without its final dot and not the name the user gave.
    EXPECT_EQ(srv.requests()[0].substr(4, 10), "\x09" "127.0.0.1");

    // a non-numeric port: SRV lookup of the host; a "." target changes nothing, port 25565
    StatusServer onDefault({{{statusReply(kGoodJson)}}}, 25565);
    // The query falls back to this fixed port, so a server that landed on another one would make
    // the checks below meaningless.
    ASSERT_EQ(onDefault.port(), 25565);
    srvQuestions.clear();
    st = mc::servers::queryStatus("127.0.0.1:abc", false, recorder(mc::net::SrvRecord{".", 1, 0, 0}));
    EXPECT_TRUE(st.online);
    EXPECT_EQ(srvQuestions, std::vector<std::string>{"_minecraft._tcp.127.0.0.1"});
    ASSERT_EQ(onDefault.requests().size(), 1u);
    // The port follows the ten bytes of the host field, at 4 + 10 = 14. 0x63 and 0xDD are 99 * 256
    // + 221 = 25565, so neither "abc" nor the record's port 1 was used.
    EXPECT_EQ(onDefault.requests()[0].substr(14, 2), "\x63\xDD");  // the port in the handshake

    // nothing answers a public one with a malformed port: no web service is
    // handed an address it would read its own way
    srvQuestions.clear();
    st = mc::servers::queryStatus(kPublic + ":abc", false, recorder(mc::net::SrvRecord{".", 1, 0, 0}));
    EXPECT_FALSE(st.online);
    EXPECT_EQ(srvQuestions, std::vector<std::string>{"_minecraft._tcp." + kPublic});
    EXPECT_EQ(web.hits("/v2/status/java/" + kPublic + ":abc"), 0u);
    EXPECT_EQ(web.hits("/3/" + kPublic + ":abc"), 0u);

    // a ']' keeps the address whole
    srvQuestions.clear();
    // The brackets keep the port from being split off, so the whole key goes into the SRV
    // question. The address is well formed and public, though, so the services are asked, and the
    // last request is the second service's.
    st = mc::servers::queryStatus("[2001:db8::1]:25565", false, recorder());
    EXPECT_FALSE(st.online);
    ASSERT_EQ(srvQuestions.size(), 1u);
    EXPECT_EQ(srvQuestions[0], "_minecraft._tcp.[2001:db8::1]:25565");
    EXPECT_EQ(web.requests().back().path, "/3/[2001:db8::1]:25565");
}

TEST(StatusLocal, AddressesOfTheUsersOwnNetworkStayLocal) {
    // The mixed name has a private and a public address; one public address is enough to make it
    // not local.
    const auto resolve = hosts({{"lan.example.org", {"192.168.1.10", "fd00::10"}},
                                {"play.example.org", {"198.51.100.7"}},
                                {"mixed.example.org", {"192.168.1.10", "198.51.100.7"}},
                                {"tunnel.example.org", {"100.101.102.103"}}});
    struct Case {
        std::string address;  // as the user wrote it
        std::string host;     // connected to, after the SRV lookup
        bool local;
    };
    for (const Case& c : {
             Case{"127.0.0.1:25565", "127.0.0.1", true},
             Case{"127.5.6.7", "127.5.6.7", true},
             Case{"127.1", "127.1", true},  // the resolver's short form of 127.0.0.1
             Case{"0.0.0.0:25565", "0.0.0.0", true},
             Case{"10.1.2.3:25565", "10.1.2.3", true},
             Case{"172.16.0.1", "172.16.0.1", true},
             Case{"172.31.255.255:1", "172.31.255.255", true},
             Case{"192.168.1.5:25565", "192.168.1.5", true},
             Case{"100.64.0.1", "100.64.0.1", true},  // carrier NAT and overlay networks
             Case{"100.127.255.254", "100.127.255.254", true},
             Case{"169.254.10.20", "169.254.10.20", true},
             Case{"::1", "::1", true},
             Case{"[::1]:25565", "[::1]:25565", true},
             Case{"[fe80::1]:25565", "[fe80::1]:25565", true},
             Case{"fe80::1%1", "fe80::1%1", true},
             Case{"[fd12:3456::1]:25565", "[fd12:3456::1]:25565", true},
             Case{"fc00::1", "fc00::1", true},
             Case{"[::ffff:192.168.0.1]", "[::ffff:192.168.0.1]", true},
             Case{"localhost", "localhost", true},
             Case{"localhost:25570", "localhost", true},
             Case{"mc.localhost", "mc.localhost", true},
             Case{"box.local:25565", "box.local", true},
             Case{"nas.home.arpa", "nas.home.arpa", true},
             Case{"srv.internal", "srv.internal", true},
             Case{"mypc:25565", "mypc", true},
             Case{"lan.example.org", "lan.example.org", true},
             Case{"tunnel.example.org:25565", "tunnel.example.org", true},
             Case{"play.example.org", "10.0.0.5", true},  // an SRV target in the user's network
             Case{"203.0.113.9:25565", "203.0.113.9", false},
             Case{"8.8.8.8", "8.8.8.8", false},
             Case{"172.32.0.1", "172.32.0.1", false},
             Case{"100.128.0.1", "100.128.0.1", false},
             Case{"192.169.0.1", "192.169.0.1", false},
             Case{"[2001:db8::1]:25565", "[2001:db8::1]:25565", false},
             Case{"2001:db8::1", "2001:db8::1", false},
             Case{"::ffff:8.8.8.8", "::ffff:8.8.8.8", false},
             Case{"play.example.org", "play.example.org", false},
             Case{"play.example.org:25565", "play.example.org", false},
             Case{"mixed.example.org", "mixed.example.org", false},
             Case{"gone.example.org", "gone.example.org", false},  // resolves to nothing: the services may know more
             Case{"localhost.example.org", "localhost.example.org", false},
         }) {
        // The decision takes the normalised key, not the address as typed.
        const std::string key = mc::servers::statusKey(c.address);
        EXPECT_EQ(mc::servers::staysLocal(key, c.host, resolve), c.local) << c.address << " via " << c.host;
    }
}

TEST_F(StatusTest, OnlyPublicAddressesAreNamedToTheWebServices) {
    OLVANE_IN_OWN_NETNS();
    const auto resolve = hosts({{"lan.example.org", {"192.168.1.10"}}, {"play.example.org", {"198.51.100.7"}}});
    struct Case {
        std::string address;
        bool unknown;  // nothing answered (else the host refused: offline)
    };
    // A refused connection is an answer from the host, so the status is offline. For a private
    // address without a route nothing answered, so it is unknown.
    for (const Case& c : {Case{"127.0.0.1:" + std::to_string(closedPort()), false},
                          Case{"localhost:" + std::to_string(closedPort()), false},
                          Case{"10.1.2.3:25565", true},
                          // bracketed: never split, so the whole key is a name no resolver takes
                          Case{"[::1]:25565", false},
                          Case{"[fd00::1]:25565", false},
                          Case{"192.168.77.1", true},
                          Case{"169.254.1.1:25565", true},
                          Case{"lan.example.org:25565", true}}) {
        // Empties the request log, so that the counts below belong to this address alone.
        web.clearLog();
        auto st = mc::servers::queryStatus(c.address, false, recorder(), mc::servers::kQueryBudget, resolve);
        EXPECT_FALSE(st.online) << c.address;
        EXPECT_EQ(st.unknown, c.unknown) << c.address;
        EXPECT_EQ(web.requests().size(), 0u) << c.address << " was named to a web service";
    }
    // The counterpart: the fixture has no route for these addresses, so the first service gives no
    // status and the second is asked too, each exactly once.
    for (const std::string& address : {kPublic + ":25565", std::string("play.example.org:25565")}) {
        web.clearLog();
        mc::servers::queryStatus(address, false, recorder(), mc::servers::kQueryBudget, resolve);
        EXPECT_EQ(web.hits("/v2/status/java/" + address), 1u) << address;
        EXPECT_EQ(web.hits("/3/" + address), 1u) << address;
    }
}

TEST_F(StatusTest, WithoutANetworkTheStatusIsUnknownNotOffline) {
    // No route anywhere, no name service, and the web services refuse or
    // answer with no status: nothing said the servers are offline.
    OLVANE_IN_OWN_NETNS();
    const std::string address = kPublic + ":25565";
    const std::string named = "play.example.org";  // its lookup fails here
    // The first round has services that refuse the connection, the second has services that answer
    // without a status: an error code from one and a page that is no JSON from the other. Neither
    // kind may count as word that the server is offline.
    for (const std::string& service : {mc::test::closedUrl(), web.baseUrl()}) {
        mc::Settings::instance().set<std::string>("service_status_a", service);
        mc::Settings::instance().set<std::string>("service_status_b", service);
        web.route("/v2/status/java/" + address, mc::test::FixtureRoute::status(503));
        web.route("/3/" + address, mc::test::FixtureRoute::ok("<html>proxy says no</html>"));
        for (const std::string& a : {address, named}) {
            auto st = mc::servers::queryStatus(a, false, recorder());
            EXPECT_FALSE(st.online) << a << " via " << service;
            EXPECT_TRUE(st.unknown) << a << " via " << service;
            // An unknown result is cached with its flag, so a later reader of the cache can tell
            // it from offline.
            ASSERT_TRUE(mc::servers::cachedStatus(a));
            EXPECT_TRUE(mc::servers::cachedStatus(a)->unknown);
        }
    }
    // the network works and a service says the server is offline: offline
    web.route("/v2/status/java/" + address, mc::test::FixtureRoute::json(R"({"online": false})"));
    auto st = mc::servers::queryStatus(address, false, recorder());
    EXPECT_FALSE(st.online);
    EXPECT_FALSE(st.unknown);
    // a later answer replaces an unknown status
    web.route("/v2/status/java/" + address, mc::test::FixtureRoute::json(R"({"online": true, "players": {"online": 2, "max": 9}})"));
    // The cache is passed over here, so the fresh answer is fetched and takes the place of the
    // stored one.
    st = mc::servers::queryStatus(address, false, recorder());
    EXPECT_TRUE(st.online);
    EXPECT_FALSE(st.unknown);
}

TEST_F(StatusTest, WhenNoNameResolvesAtAllTheStatusIsUnknown) {
    // a machine without a network: every name, the services' too, is "no such name"
    OLVANE_IN_OWN_NETNS_WITHOUT_NAMES();
    // The services have host names in this step, so looking them up fails just like the lookup of
    // the game server, and a missing name proves nothing.
    for (const char* key : {"service_status_a", "service_status_b"})
        mc::Settings::instance().set<std::string>(key, "http://status.example.org");
    auto st = mc::servers::queryStatus("play.example.org", false, recorder());
    EXPECT_FALSE(st.online);
    EXPECT_TRUE(st.unknown);
    // the services answer, so names do resolve: this one is gone
    for (const char* key : {"service_status_a", "service_status_b"})
        mc::Settings::instance().set<std::string>(key, web.baseUrl());
    // A 404 carries no status, but it shows that a service was reached. Together with the name
    // that does not resolve, this turns unknown into offline.
    web.route("/v2/status/java/play.example.org", mc::test::FixtureRoute::status(404));
    web.route("/3/play.example.org", mc::test::FixtureRoute::status(404));
    st = mc::servers::queryStatus("play.example.org", false, recorder());
    EXPECT_FALSE(st.online);
    EXPECT_FALSE(st.unknown);
}

TEST(StatusEvidence, NoSuchNameSaysOfflineOnlyWhenSomethingElseAnswered) {
    using mc::servers::StatusEvidence;
    // Members not named in a case stay false, so each row shows exactly the evidence it depends
    // on. A missing name and a reached service each prove nothing alone, but together they do.
    struct Case {
        StatusEvidence heard;
        bool offline;
    };
    for (const Case& c : {
             Case{{}, false},                                    // nothing reached at all
             Case{{.hostAnswered = true}, true},                 // refused, or a bad reply
             Case{{.serviceSaidOffline = true}, true},
             Case{{.noSuchName = true}, false},                  // no name resolves: no network
             Case{{.noSuchName = true, .serviceReached = true}, true},  // the network works: the name is gone
             Case{{.noSuchName = true, .local = true}, true},    // the user's own network said so
             Case{{.serviceReached = true}, false},              // a service without a status
         })
        EXPECT_EQ(mc::servers::saysOffline(c.heard), c.offline)
            << c.heard.hostAnswered << c.heard.noSuchName << c.heard.local << c.heard.serviceReached;
}

// An address has to be a host with an optional port from 1 to 65535; leading zeros are accepted,
// so "025565" is 25565. Brackets are for IPv6 only and are removed from the host, while a bare
// "::1" is read as a host without a port. Spaces around the address are trimmed, but one inside
// makes it invalid.
TEST(StatusAddress, MalformedAddressesAreTakenByNobody) {
    struct Case {
        std::string address;
        bool ok;
        std::string host;
        int port;  // 0: none
    };
    for (const Case& c : {Case{"play.example.org", true, "play.example.org", 0},
                          Case{" play.example.org:025565 ", true, "play.example.org", 25565},
                          Case{"[::1]:25570", true, "::1", 25570},
                          Case{"::1", true, "::1", 0},
                          Case{"[::ffff:127.0.0.1]", true, "::ffff:127.0.0.1", 0},
                          Case{"127.0.0.1::25565", false, "", 0},
                          Case{"127.0.0.1:", false, "", 0},
                          Case{":25565", false, "", 0},
                          Case{"[127.0.0.1]:25565", false, "", 0},
                          Case{"[::1]]:1", false, "", 0},
                          Case{"a b", false, "", 0},
                          Case{"host:0", false, "", 0},
                          Case{"host:65536", false, "", 0},
                          Case{"", false, "", 0}}) {
        const auto e = mc::servers::parseServerAddress(c.address);
        ASSERT_EQ(e.has_value(), c.ok) << c.address;
        // A refused address has no host or port to compare.
        if (!e) continue;
        EXPECT_EQ(e->host, c.host) << c.address;
        // 0 can stand for "no port" because the parser refuses it as a port number.
        EXPECT_EQ(e->port.value_or(0), c.port) << c.address;
    }
}

TEST_F(StatusTest, AMalformedLocalAddressIsNeverNamedToAWebService) {
    OLVANE_IN_OWN_NETNS();
    // Each text holds a loopback or private address in a malformed form. It can't be parsed as an
    // address, so a check that recognised only well-formed local ones would pass it on to the
    // services.
    for (const std::string& address : {std::string("127.0.0.1::25565"), std::string("10.0.0.1::1"),
                                       std::string("[127.0.0.1]:25565"), std::string("192.168.1.1:")}) {
        web.clearLog();
        const auto st = mc::servers::queryStatus(address, false, recorder());
        EXPECT_FALSE(st.online) << address;
        EXPECT_EQ(web.requests().size(), 0u) << address << " was named to a web service";
    }
}

TEST(StatusPing, AFailedExchangeSaysWhetherTheHostAnswered) {
    OLVANE_IN_OWN_NETNS();
    using mc::servers::PingFailure;
    // A function and not a fixed time, so each case gets the full five seconds.
    const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
    StatusServer broken({{{statusReply("{}", 1)}}});
    struct Case {
        std::string host;
        int port;
        PingFailure failure;
    };
    for (const Case& c : {Case{"127.0.0.1", broken.port(), PingFailure::HostAnswered},  // a wrong reply
                          Case{"127.0.0.1", closedPort(), PingFailure::HostAnswered},   // refused
                          Case{"10.9.9.9", 25565, PingFailure::Unreached},              // no route
                          Case{"play.example.org", 25565, PingFailure::Unreached}}) {   // no name service
        // Starts at the opposite of the expected value, so a call that fails without setting the
        // reason is noticed.
        PingFailure why = c.failure == PingFailure::Unreached ? PingFailure::HostAnswered : PingFailure::Unreached;
        EXPECT_FALSE(mc::servers::pingServer(c.host, c.port, soon(), &why)) << c.host;
        EXPECT_EQ(why, c.failure) << c.host << ":" << c.port;
    }
}

TEST_F(StatusTest, SecondDirectAttemptFollowsAFailedOne) {
    // One script per connection: the first reply has a number where the players object belongs and
    // gives no result, the second is good. The query therefore succeeds only if it connects again.
    StatusServer srv({{{statusReply(R"({"players": 5})")}}, {{statusReply(kGoodJson)}}});
    auto st = mc::servers::queryStatus(srv.address(), false, recorder());
    EXPECT_TRUE(st.online);
    EXPECT_EQ(st.playersOnline, 7);
    EXPECT_EQ(srv.connections(), 2);
    // The second direct attempt comes before the services, so neither is asked once it succeeds.
    EXPECT_EQ(web.requests().size(), 0u);
}

TEST_F(StatusTest, WebServicesAreAskedInOrderWhenTheServerDoesNotAnswer) {
    OLVANE_IN_OWN_NETNS();
    // Public, so the services may be asked; the namespace has no route to it, so the direct
    // attempts fail first.
    const std::string address = kPublic + ":" + std::to_string(closedPort());
    const std::string a = "/v2/status/java/" + address, b = "/3/" + address;
    // The two replies differ in shape as well as in values: the first service gives the motd as
    // one string and the version as an object, the second gives the motd as a list of lines and
    // the version as a string with formatting codes. Their player counts, 3 and 4, tell which one
    // was used.
    const std::string onlineA =
        R"({"online": true, "players": {"online": 3, "max": 20}, "motd": {"clean": "hi A"},)"
        R"( "version": {"name_clean": "1.20.4"}, "icon": "data:image/png;base64,aGk="})";
    const std::string onlineB =
        R"({"online": true, "players": {"online": 4, "max": 40}, "motd": {"clean": ["line 1", "line 2"]},)"
        R"( "version": "\u00a7c1.21", "icon": "x"})";

    // A online: its data, pingMs -1, B not asked
    web.route(a, mc::test::FixtureRoute::json(onlineA));
    web.route(b, mc::test::FixtureRoute::json(onlineB));
    auto st = mc::servers::queryStatus(address, false, recorder());
    EXPECT_TRUE(st.online);
    // No exchange with the game server took place, so there is no time to report.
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
        // Each of these replies has to hand over to the second service completely. One is an error
        // status with a perfectly good body, and another says offline but names 9 players, which
        // must not leak into the result.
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
    // A whole section of the wrong type is ignored and the online status of the first service
    // stands, with defaults for the details. A wrong type inside a players object, as in the loop
    // above, rejects the reply instead.
    st = mc::servers::queryStatus(address, false, recorder());
    EXPECT_TRUE(st.online);
    EXPECT_EQ(st.playersOnline, 0);
    EXPECT_TRUE(st.motd.empty());

    // both offline: the offline default, cached with the current time
    mc::test::FakeClock clock;
    web.route(a, mc::test::FixtureRoute::json(R"({"online": false})"));
    // This service says online, but the 5 among the motd lines spoils its reply. That leaves the
    // first service's word, so the result is offline and not unknown.
    web.route(b, mc::test::FixtureRoute::json(R"({"online": true, "motd": {"clean": ["ok", 5]}})"));
    st = mc::servers::queryStatus(address, false, recorder());
    EXPECT_FALSE(st.online);
    EXPECT_FALSE(st.unknown) << "a service said offline";
    EXPECT_EQ(st.pingMs, -1);
    EXPECT_EQ(st.playersMax, 0);
    // The fake clock moves only when told, so the time can be compared exactly.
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
    // One millisecond short of the window: the cached entry is used, no connection is made, and
    // the status still has the time of the first check.
    clock.advance(59999);
    auto st = mc::servers::queryStatus(srv.address(), true, recorder());
    EXPECT_EQ(srv.connections(), 1);
    EXPECT_EQ(st.checkedAtMs, clock.now() - 59999);
    // Asking without the cache skips reading it but still stores the result with a new time, so
    // the window starts again from here.
    mc::servers::queryStatus(srv.address(), false, recorder());
    EXPECT_EQ(srv.connections(), 2);
    EXPECT_EQ(mc::servers::cachedStatus(srv.address())->checkedAtMs, clock.now());
    // An entry exactly 60000 ms old is already too old, so the next query connects for the third
    // time.
    clock.advance(60000);
    mc::servers::queryStatus(srv.address(), true, recorder());
    EXPECT_EQ(srv.connections(), 3);

    mc::servers::clearStatusCache();
    EXPECT_FALSE(mc::servers::cachedStatus(srv.address()));
}

} // namespace
