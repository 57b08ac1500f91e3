#include <gtest/gtest.h>

#include <poll.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/base/text.h"
#include "core/files/settings.h"
#include "core/files/util.h"
#include "core/net/net.h"
#include "multiplayer/ws_client.h"
#include "support/fixture_server.h"
#include "support/test_env.h"
#include "support/ws_test_server.h"

namespace {

using namespace std::chrono_literals;
using mc::p2p::WsClient;
namespace WsOp = mc::test::WsOp;
using mc::test::WsTestServer;

// Everything the callbacks saw, in order: "open", "text:<m>", "binary:<m>", "close:<reason>".
class Events {
public:
    void attach(WsClient& ws, bool withBinary = true) {
        ws.onOpen = [this] { add("open"); };
        ws.onMessage = [this](const std::string& m) { add("text:" + m); };
        if (withBinary) ws.onBinary = [this](const std::string& m) { add("binary:" + m); };
        ws.onClose = [this](const std::string& r) { add("close:" + r); };
    }
    void add(std::string e) {
        std::lock_guard lock(mutex);
        list.push_back(std::move(e));
        threads.push_back(std::this_thread::get_id());
        cv.notify_all();
    }
    // Waits until n events arrived; returns them all.
    std::vector<std::string> waitFor(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, timeout, [&] { return list.size() >= n; });
        return list;
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return list;
    }
    std::vector<std::thread::id> threadIds() {
        std::lock_guard lock(mutex);
        return threads;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> list;
    std::vector<std::thread::id> threads;
};

using Strings = std::vector<std::string>;

std::string closeCode(const mc::test::WsFrame& f) {
    if (f.payload.size() < 2) return "none";
    return std::to_string((static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1]));
}

class WsClientTest : public ::testing::Test {
protected:
    mc::test::TempDataDir data;
    WsTestServer server;
};

TEST_F(WsClientTest, SendInsideOpenReachesTheServerAndMessagesArriveWhole) {
    Events ev;  // outlives the client, whose close still calls back
    WsClient ws;
    ev.attach(ws);
    ws.onOpen = [&] { ev.add(ws.send("hello") ? "open, sent" : "open, not sent"); };
    EXPECT_FALSE(ws.send("too early"));
    EXPECT_FALSE(ws.sendBinary("too early"));
    ws.open(server.url("/signal?token=secret"));
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->request().rfind("GET /signal?token=secret HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(peer->request().find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
    EXPECT_NE(peer->request().find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);

    auto f = peer->readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, WsOp::Text);
    EXPECT_TRUE(f->fin);
    EXPECT_TRUE(f->masked);
    EXPECT_EQ(f->payload, "hello");

    // an empty text frame, both ways
    EXPECT_TRUE(ws.send(""));
    f = peer->readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, WsOp::Text);
    EXPECT_EQ(f->payload, "");
    peer->sendFrame(WsOp::Text, "");

    // 1 MiB in one frame, many receives
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    peer->sendFrame(WsOp::Text, big);
    // three fragments with a ping between them: one message; the ping only gets a pong
    peer->sendFrame(WsOp::Text, "ab", false);
    peer->sendFrame(WsOp::Continuation, "cd", false);
    peer->sendFrame(WsOp::Ping, "are you there");
    peer->sendFrame(WsOp::Continuation, "e\xc3", false);  // a character split between fragments
    peer->sendFrame(WsOp::Continuation, "\xa9", true);
    peer->sendFrame(WsOp::Binary, std::string("\x00\x01\xff", 3));

    auto events = ev.waitFor(5);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], "open, sent");
    EXPECT_EQ(events[1], "text:");
    EXPECT_EQ(events[2].size(), big.size() + 5);
    EXPECT_TRUE(events[2] == "text:" + big);
    EXPECT_EQ(events[3], "text:abcde\xc3\xa9");
    EXPECT_EQ(events[4], std::string("binary:\x00\x01\xff", 10));

    f = peer->readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, WsOp::Pong);
    EXPECT_EQ(f->payload, "are you there");

    // 1 MiB binary from the client, one masked frame
    EXPECT_TRUE(ws.sendBinary(big));
    f = peer->readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, WsOp::Binary);
    EXPECT_TRUE(f->payload == big);

    // close calls onClose before it returns, after a close frame to the server
    ws.close();
    events = ev.all();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events.back(), "close:closed");
    f = peer->readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, WsOp::Close);
    EXPECT_EQ(closeCode(*f), "1000");
    EXPECT_FALSE(ws.send("after close"));
    ws.close();
    EXPECT_EQ(ev.all().size(), 6u);

    // every callback ran on one thread, not the owner's
    auto ids = ev.threadIds();
    for (auto id : ids) EXPECT_EQ(id, ids[0]);
    EXPECT_NE(ids[0], std::this_thread::get_id());
    // nothing of the traffic or the URL reaches the log
    EXPECT_EQ(data.readLog().find("secret"), std::string::npos);
}

TEST_F(WsClientTest, MessageWithoutItsCallbackIsDropped) {
    Events ev;  // outlives the client, whose close still calls back
    WsClient ws;
    ev.attach(ws, false);
    ws.open(server.url());
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    peer->sendFrame(WsOp::Binary, "dropped");
    peer->sendFrame(WsOp::Text, "kept");
    EXPECT_EQ(ev.waitFor(2), (Strings{"open", "text:kept"}));
}

TEST_F(WsClientTest, ServerCloseIsAnsweredAndEndsTheConnection) {
    Events ev;  // outlives the client, whose close still calls back
    WsClient ws;
    ev.attach(ws);
    ws.open(server.url());
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    ASSERT_EQ(ev.waitFor(1), Strings{"open"});
    peer->sendFrame(WsOp::Close, std::string("\x03\xe9", 2) + "bye");
    EXPECT_EQ(ev.waitFor(2), (Strings{"open", "close:closed"}));
    auto f = peer->readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, WsOp::Close);
    EXPECT_EQ(closeCode(*f), "1001");
    EXPECT_FALSE(ws.send("x"));
    ws.close();
    EXPECT_EQ(ev.all().size(), 2u);
}

TEST_F(WsClientTest, FaultsOfTheServerEndTheConnectionWithTheirReason) {
    struct Case {
        const char* what;
        std::string bytes;        // sent raw by the server
        std::string closeCode;    // the client's close frame
        std::string reason;
    } cases[] = {
        {"masked by the server", std::string("\x81\x81" "abcd" "x", 7), "1002", "Failure when receiving data from the peer"},
        {"continuation without a start", std::string("\x80\x01x", 3), "1002", "Failure when receiving data from the peer"},
        {"fragmented ping", std::string("\x09\x00", 2), "1002", "Failure when receiving data from the peer"},
        {"unknown opcode", std::string("\x83\x00", 2), "1002", "Failure when receiving data from the peer"},
        {"new message inside a fragmented one", std::string("\x01\x01" "a" "\x81\x01" "b", 6), "1002",
         "Failure when receiving data from the peer"},
        {"text that is not UTF-8", std::string("\x81\x02\xc3\x28", 4), "1007", "Failure when receiving data from the peer"},
        {"fragmented text that is not UTF-8", std::string("\x01\x01\xc3\x80\x01\x28", 6), "1007",
         "Failure when receiving data from the peer"},
        {"close with a one-byte body", std::string("\x88\x01\x03", 3), "1002", "Failure when receiving data from the peer"},
        {"close with a reason that is not UTF-8", std::string("\x88\x03\x03\xe8\xff", 5), "1007",
         "Failure when receiving data from the peer"},
        // codes that only name states, or no one may send, are never echoed
        {"close 1005", std::string("\x88\x02\x03\xed", 4), "1002", "Failure when receiving data from the peer"},
        {"close 1006", std::string("\x88\x02\x03\xee", 4), "1002", "Failure when receiving data from the peer"},
        {"close 1015", std::string("\x88\x02\x03\xf7", 4), "1002", "Failure when receiving data from the peer"},
        {"close 999", std::string("\x88\x02\x03\xe7", 4), "1002", "Failure when receiving data from the peer"},
        {"close 2999", std::string("\x88\x02\x0b\xb7", 4), "1002", "Failure when receiving data from the peer"},
        {"close 5000", std::string("\x88\x02\x13\x88", 4), "1002", "Failure when receiving data from the peer"},
        // well-formed closes are answered with their own code
        {"close 4999 with a reason", std::string("\x88\x04\x13\x87" "ok", 6), "4999", "closed"},
        {"close 1011", std::string("\x88\x02\x03\xf3", 4), "1011", "closed"},
        {"close without a body", std::string("\x88\x00", 2), "none", "closed"},
    };
    for (const auto& c : cases) {
        Events ev;  // outlives the client, whose close still calls back
        WsClient ws;
        ev.attach(ws);
        ws.open(server.url());
        auto peer = server.accept();
        ASSERT_TRUE(peer) << c.what;
        peer->sendRaw(c.bytes);
        EXPECT_EQ(ev.waitFor(2), (Strings{"open", "close:" + c.reason})) << c.what;
        auto f = peer->readFrame();
        ASSERT_TRUE(f) << c.what;
        EXPECT_EQ(f->opcode, WsOp::Close) << c.what;
        EXPECT_EQ(closeCode(*f), c.closeCode) << c.what;
    }

    // a connection dropped without a close frame
    Events ev;  // outlives the client, whose close still calls back
    WsClient ws;
    ev.attach(ws);
    ws.open(server.url());
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    ASSERT_EQ(ev.waitFor(1), Strings{"open"});
    peer->drop();
    EXPECT_EQ(ev.waitFor(2), (Strings{"open", "close:Failure when receiving data from the peer"}));
}

TEST_F(WsClientTest, FailedConnectsCallOnlyOnClose) {
    int closedPort = 0;
    mc::net::closeSocket(mc::net::listenTcp("127.0.0.1", 0, &closedPort));
    server.refuseUpgrades(403);
    struct Case {
        std::string url, reason;
    } cases[] = {
        {"ws://127.0.0.1:" + std::to_string(closedPort) + "/", "Couldn't connect to server"},
        {server.url("/x"), "HTTP response code said error"},
        // the token would travel in clear: plain ws only to this machine
        {"ws://example.invalid/signal", "Unsupported protocol"},
        {"http://127.0.0.1/", "Unsupported protocol"},
    };
    for (const auto& c : cases) {
        Events ev;  // outlives the client, whose close still calls back
        WsClient ws;
        ev.attach(ws);
        ws.open(c.url);
        EXPECT_EQ(ev.waitFor(1), Strings{"close:" + c.reason}) << c.url;
        ws.close();
        EXPECT_EQ(ev.all().size(), 1u);
    }
    std::string log = data.readLog();
    for (const auto& c : cases)
        EXPECT_NE(log.find("[WARN] [p2p] WebSocket connect failed: " + c.reason), std::string::npos) << c.reason;
}

TEST_F(WsClientTest, UpgradesWithAnExtensionOrSubprotocolAreRefused) {
    for (std::string header : {"Sec-WebSocket-Extensions: permessage-deflate\r\n", "Sec-WebSocket-Protocol: chat\r\n",
                               "sec-websocket-protocol:\r\n"}) {
        server.addUpgradeHeaders(header);
        Events ev;  // outlives the client, whose close still calls back
        WsClient ws;
        ev.attach(ws);
        ws.open(server.url());
        auto peer = server.accept();
        ASSERT_TRUE(peer) << header;
        // we asked for neither
        EXPECT_EQ(mc::util::toLower(peer->request()).find("sec-websocket-extensions"), std::string::npos);
        EXPECT_EQ(mc::util::toLower(peer->request()).find("sec-websocket-protocol"), std::string::npos);
        EXPECT_EQ(ev.waitFor(1), Strings{"close:HTTP response code said error"}) << header;
        EXPECT_TRUE(peer->waitForEof()) << header;
    }
}

TEST_F(WsClientTest, CloseWhileConnectingAndOpenTwice) {
    // a server that takes the connection and never answers
    int port = 0;
    mc::net::Socket silent = mc::net::listenTcp("127.0.0.1", 0, &port);
    // waiting for the upgrade answer, and (wss) inside libcurl's TLS handshake,
    // whose own waits last up to a second: close cuts them short. A small CA
    // file: the system's whole bundle is read during the handshake, and under
    // the sanitizers that alone takes most of a second.
    mc::test::TempDir dir;
    auto certs = mc::test::makeTestCertificates(dir.path());
    ASSERT_FALSE(certs.caFile.empty());
    mc::Settings::instance().set<std::string>("http_ca_file", mc::util::pathToUtf8(certs.caFile));
    for (std::string scheme : {"ws", "wss", "wss"}) {
        Events ev;  // outlives the client, whose close still calls back
        WsClient ws;
        ev.attach(ws);
        ws.open(scheme + "://127.0.0.1:" + std::to_string(port) + "/");
        // the client's first bytes (request or TLS hello) say it is inside its handshake
        pollfd pending{silent, POLLIN, 0};
        ASSERT_EQ(::poll(&pending, 1, 10000), 1) << scheme;
        mc::net::Socket conn = mc::net::accept(silent);
        char hello = 0;
        ASSERT_EQ(mc::net::recvSome(conn, &hello, 1, 10000), 1) << scheme;
        EXPECT_FALSE(ws.send("x"));
        auto t0 = std::chrono::steady_clock::now();
        ws.close();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 700ms) << scheme;
        EXPECT_EQ(ev.all(), Strings{"close:closed"}) << scheme;
        mc::net::closeSocket(conn);
    }
    mc::Settings::instance().set<std::string>("http_ca_file", "");
    mc::net::closeSocket(silent);
    EXPECT_EQ(data.readLog().find("WebSocket connect failed"), std::string::npos);

    WsClient never;
    never.close();
    never.close();

    Events ev;  // outlives the client, whose close still calls back

    WsClient ws;
    ev.attach(ws);
    ws.open(server.url("/1"));
    auto first = server.accept();
    ASSERT_TRUE(first);
    ASSERT_EQ(ev.waitFor(1), Strings{"open"});
    ws.open(server.url("/2"));
    // the first connection ended (close frame, onClose) before the second began
    auto f = first->readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, WsOp::Close);
    auto second = server.accept();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->request().rfind("GET /2 ", 0), 0u);
    EXPECT_EQ(ev.waitFor(3), (Strings{"open", "close:closed", "open"}));
}

TEST_F(WsClientTest, SendsFromManyThreadsNeverInterleave) {
    Events ev;  // outlives the client, whose close still calls back
    WsClient ws;
    ev.attach(ws);
    ws.open(server.url());
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    ASSERT_EQ(ev.waitFor(1), Strings{"open"});
    constexpr int kThreads = 4, kEach = 40;
    std::vector<std::thread> senders;
    std::atomic<int> ok{0};
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // sizes across the 7-bit, 16-bit and 64-bit length forms
                std::size_t size = (i % 3 == 0) ? 100 : (i % 3 == 1) ? 5000 : 70000;
                if (ws.sendBinary(std::string(size, static_cast<char>('A' + t)))) ++ok;
            }
        });
    }
    int frames = 0;
    for (; frames < kThreads * kEach; ++frames) {
        auto f = peer->readFrame();
        if (!f) break;
        ASSERT_EQ(f->opcode, WsOp::Binary);
        ASSERT_FALSE(f->payload.empty());
        EXPECT_EQ(f->payload.find_first_not_of(f->payload[0]), std::string::npos);
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(ok.load(), kThreads * kEach);
    EXPECT_EQ(frames, kThreads * kEach);
}

TEST_F(WsClientTest, TlsWithTheTestCa) {
    mc::test::TempDir dir;
    auto certs = mc::test::makeTestCertificates(dir.path());
    ASSERT_FALSE(certs.caFile.empty());
    WsTestServer tls(certs);
    ASSERT_TRUE(tls.started());

    {
        // without the test CA the certificate is refused
        Events ev;  // outlives the client, whose close still calls back
        WsClient ws;
        ev.attach(ws);
        ws.open(tls.url());
        auto events = ev.waitFor(1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].rfind("close:", 0), 0u);
        EXPECT_NE(events[0], "close:closed");
    }

    mc::Settings::instance().set<std::string>("http_ca_file", mc::util::pathToUtf8(certs.caFile));
    Events ev;  // outlives the client, whose close still calls back
    WsClient ws;
    ev.attach(ws);
    ws.onOpen = [&] {
        ws.send("hi over tls");
        ev.add("open");
    };
    ws.open(tls.url("/s"));
    auto peer = tls.accept();
    mc::Settings::instance().set<std::string>("http_ca_file", "");
    ASSERT_TRUE(peer);
    auto f = peer->readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "hi over tls");
    std::string big(300000, 'z');
    peer->sendFrame(WsOp::Text, big.substr(0, 100000), false);
    peer->sendFrame(WsOp::Continuation, big.substr(100000), true);
    auto events = ev.waitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[1] == "text:" + big);
    ws.close();
    EXPECT_EQ(ev.all().back(), "close:closed");
    f = peer->readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, WsOp::Close);
}

// A CA and a server certificate that names only another host.
mc::test::TestCertificates certificatesForAnotherName(const std::filesystem::path& dir) {
    using mc::test::runProgram;
    mc::test::TestCertificates c{dir / "ca.pem", dir / "server.key", dir / "server.pem"};
    mc::test::writeTextFile(dir / "ext", "subjectAltName=DNS:elsewhere.test\n");
    const std::string curve = "ec_paramgen_curve:prime256v1";
    const std::string log = (dir / "openssl.log").string();
    bool ok = runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout",
                          (dir / "ca.key").string(), "-out", c.caFile.string(), "-days", "2", "-subj", "/CN=Other CA"},
                         log) == 0 &&
              runProgram({"openssl", "req", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout",
                          c.keyFile.string(), "-out", (dir / "csr").string(), "-subj", "/CN=elsewhere.test"},
                         log) == 0 &&
              runProgram({"openssl", "x509", "-req", "-in", (dir / "csr").string(), "-CA", c.caFile.string(),
                          "-CAkey", (dir / "ca.key").string(), "-set_serial", "2", "-days", "2", "-extfile",
                          (dir / "ext").string(), "-out", c.certFile.string()},
                         log) == 0;
    return ok ? c : mc::test::TestCertificates{};
}

TEST_F(WsClientTest, CertificateOfAnotherHostIsRefused) {
    mc::test::TempDir dir;
    auto certs = certificatesForAnotherName(dir.path());
    ASSERT_FALSE(certs.caFile.empty());
    WsTestServer tls(certs);
    ASSERT_TRUE(tls.started());
    mc::Settings::instance().set<std::string>("http_ca_file", mc::util::pathToUtf8(certs.caFile));
    Events ev;
    WsClient ws;
    ev.attach(ws);
    ws.open(tls.url());
    auto events = ev.waitFor(1);
    mc::Settings::instance().set<std::string>("http_ca_file", "");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rfind("close:", 0), 0u);
    EXPECT_NE(events[0], "close:closed");
    EXPECT_EQ(tls.accept(200ms), nullptr);
}

// What a member sends over the cap (relayed whole by the server) is read and
// dropped, never kept: the link goes on and the next message arrives.
TEST_F(WsClientTest, MessagesOverTheCapAreDroppedAndTheLinkGoesOn) {
    Events ev;
    WsClient ws;
    ev.attach(ws);
    ws.open(server.url());
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    ASSERT_EQ(ev.waitFor(1), Strings{"open"});
    const std::string over(WsClient::kMaxMessage + 1024, 'x');
    // one frame over the cap, announced and sent whole
    peer->sendFrame(WsOp::Binary, over);
    peer->sendFrame(WsOp::Text, "after one frame");
    // fragments over the cap together, a ping among them, each under it
    peer->sendFrame(WsOp::Binary, std::string(WsClient::kMaxMessage, 'x'), false);
    peer->sendFrame(WsOp::Ping, "still there");
    peer->sendFrame(WsOp::Continuation, "y", false);
    peer->sendFrame(WsOp::Continuation, "z", true);
    peer->sendFrame(WsOp::Text, "after fragments");
    // a first fragment over the cap, and one exactly at it is delivered
    peer->sendFrame(WsOp::Text, over, false);
    peer->sendFrame(WsOp::Continuation, "tail", true);
    peer->sendFrame(WsOp::Binary, std::string(WsClient::kMaxMessage, 'b'));
    peer->sendFrame(WsOp::Text, "last");
    const auto events = ev.waitFor(5, 60s);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[1], "text:after one frame");
    EXPECT_EQ(events[2], "text:after fragments");
    EXPECT_EQ(events[3].size(), std::string("binary:").size() + WsClient::kMaxMessage);
    EXPECT_EQ(events[4], "text:last");
    EXPECT_EQ(ws.droppedMessages(), 3u);
    // the ping among the dropped fragments was answered
    auto f = peer->readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, WsOp::Pong);
    EXPECT_EQ(f->payload, "still there");
    const std::string log = data.readLog();
    std::size_t lines = 0;
    for (auto at = log.find("over 16777216 bytes dropped"); at != std::string::npos;
         at = log.find("over 16777216 bytes dropped", at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u);
    EXPECT_NE(log.find("(3 so far)"), std::string::npos);
    // still open both ways
    EXPECT_TRUE(ws.send("ok"));
    f = peer->readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "ok");
    ws.close();
    EXPECT_EQ(ev.all().back(), "close:closed");
}

TEST_F(WsClientTest, CloseReleasesASenderStuckOnAFullSocket) {
    Events ev;
    WsClient ws;
    ev.attach(ws);
    ws.open(server.url());
    auto peer = server.accept();  // never reads
    ASSERT_TRUE(peer);
    ASSERT_EQ(ev.waitFor(1), Strings{"open"});
    std::atomic<int> result{-1};
    std::thread sender([&] { result = ws.sendBinary(std::string(64 << 20, 'b')) ? 1 : 0; });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(result.load(), -1);  // still waiting for room
    auto t0 = std::chrono::steady_clock::now();
    ws.close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    sender.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(ev.all(), (Strings{"open", "close:closed"}));
}

} // namespace

namespace {

// A quiet server is pinged; one that answers keeps the link, one that stays
// silent past the limit ends it (the path went down under an open TCP link).
TEST_F(WsClientTest, AQuietServerIsPingedAndASilentOneEndsTheLink) {
    Events ev;
    WsClient ws;
    ev.attach(ws);
    ws.silenceLimit = 800ms;
    ws.open(server.url());
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    ASSERT_EQ(ev.waitFor(1), Strings{"open"});
    // Answered pings: the link stays past several limits.
    const auto answeredUntil = std::chrono::steady_clock::now() + 2400ms;
    int pings = 0;
    while (std::chrono::steady_clock::now() < answeredUntil) {
        auto f = peer->readFrame(1s);
        ASSERT_TRUE(f) << "no ping from a quiet client";
        ASSERT_EQ(f->opcode, WsOp::Ping);
        ++pings;
        peer->sendFrame(WsOp::Pong, f->payload);
    }
    EXPECT_GE(pings, 2);
    EXPECT_EQ(ev.all(), Strings{"open"});
    // Unanswered: the link ends with the silence as its reason, no close handshake.
    EXPECT_EQ(ev.waitFor(2, 8s), (Strings{"open", std::string("close:") + WsClient::kReasonSilent}));
    EXPECT_FALSE(ws.send("after the end"));
}

} // namespace
