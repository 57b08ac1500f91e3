#pragma once
// A WebSocket server on 127.0.0.1 for tests, plain or TLS with the test CA.
// It answers upgrades itself; the test then drives each connection frame by
// frame, so it can send what a real server library never would (fragments,
// pings, oversized or malformed frames).
//
//     mc::test::WsTestServer srv;               // or srv(makeTestCertificates(dir))
//     client.open(srv.url("/signal?token=x"));
//     auto peer = srv.accept();
//     auto f = peer->readFrame();                // the client's first frame, unmasked
//     peer->sendFrame(mc::test::WsOp::Text, "hi");

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/fixture_server.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace mc::test {

namespace WsOp {
inline constexpr int Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA;
}

struct WsFrame {
    int opcode = 0;
    bool fin = true;
    bool masked = false;
    std::string payload;  // unmasked
};

// The server side of one upgraded connection. Use from one test thread.
class WsPeer {
public:
    WsPeer(int socket, SSL* ssl);
    ~WsPeer();
    WsPeer(const WsPeer&) = delete;
    WsPeer& operator=(const WsPeer&) = delete;

    // The client's upgrade request (request line and headers).
    const std::string& request() const { return request_; }

    // The next frame from the client; empty on time-out or when the connection ended.
    std::optional<WsFrame> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Unmasked server frame.
    bool sendFrame(int opcode, std::string_view payload, bool fin = true);
    // One whole frame whose payload is head followed by body (a relay re-addressing
    // a message sends it without joining the two).
    bool sendFrame(int opcode, std::string_view head, std::string_view body);
    bool sendRaw(std::string_view bytes);
    // True once the client closed the TCP connection (waits up to timeout).
    bool waitForEof(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Drops the TCP connection without a close frame.
    void drop();

    // For the server: reads the request head; false when none came.
    bool readRequest(std::chrono::milliseconds timeout);

private:
    // Appends received bytes to the inbox; false on time-out, error or end.
    bool fill(std::chrono::steady_clock::time_point deadline);
    bool take(std::size_t n, std::string& out, std::chrono::steady_clock::time_point deadline);
    // Writes the pieces in order, as one stream (under the send lock).
    bool sendPieces(std::initializer_list<std::string_view> pieces);

    int fd;
    SSL* ssl;
    std::mutex mutex;
    // Received bytes are inbox[begin, end); the string's size is only its room,
    // so it is zero-filled once rather than on every read.
    std::string inbox;
    std::size_t begin = 0, end = 0;
    std::size_t receivedTotal = 0;
    std::string request_;
};

class WsTestServer {
public:
    WsTestServer();                                       // ws://
    explicit WsTestServer(int port);                      // ws:// on a fixed port
    explicit WsTestServer(const TestCertificates& certs);  // wss://
    ~WsTestServer();
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    // "ws://127.0.0.1:<port>" + path (or wss://)
    std::string url(std::string_view path = "/") const;

    // Answer later upgrades with this status instead of 101 (then hang up).
    void refuseUpgrades(int status);
    // Header lines (each ending in "\r\n") added to later 101 answers.
    void addUpgradeHeaders(std::string lines);
    // The next upgraded connection; null when none came within timeout.
    std::shared_ptr<WsPeer> accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // TCP connections accepted so far.
    int connections() const;

private:
    void start(int fixedPort = 0);
    void acceptLoop();

    SSL_CTX* ctx = nullptr;
    int listener = -1;
    int port_ = 0;
    std::thread thread;
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<WsPeer>> ready;
    int refuseStatus = 0;
    std::string extraHeaders;
    int accepted = 0;
};

} // namespace mc::test
