#pragma once
// The signalling WebSocket client: RFC 6455 framing of our own over libcurl's
// connect-only mode, so TLS (certificate and host name checked), proxy and DNS
// settings are the same as for every other request. One receive thread per
// connection runs all four callbacks.
//
// Contract, relied on by the P2P mesh:
// - Assign the callbacks before open and leave them alone until close returns.
// - Each open leads to exactly one onClose, on the receive thread; onOpen comes
//   at most once, before any message; onMessage/onBinary come only between
//   onOpen and onClose, one call per whole message (fragments joined).
// - onClose reasons: kReasonClosed when the server sent a close frame or the
//   owner called close (also while still connecting); otherwise libcurl's text
//   of the failing call: the connect error (also logged as
//   "WebSocket connect failed: ..."), "Unsupported protocol" for a URL that is
//   neither wss:// nor ws:// to a loopback host, "HTTP response code said error"
//   when the server refused the upgrade (or answered with an extension or
//   subprotocol, none being asked for), kReasonSilent when the keep-alive gave
//   up (silenceLimit), "Failure when receiving data from the
//   peer" for a protocol fault (closed with 1002; 1007 for text that is not
//   UTF-8) or a connection dropped without a close frame.
// - A message over kMaxMessage (one frame or its fragments together) is read
//   and dropped without being kept: counted, one log line each, and the
//   connection goes on.
// - send/sendBinary: any thread, also from inside the callbacks; false before
//   onOpen, after the end, once close began, or on a transport error; one
//   message is written whole before another starts.
// - open, close and the destructor are never called from a callback (close
//   there only asks the loop to end, and returns before onClose).
// - close: any thread; may be repeated; on a live
//   connection it sends a close frame, and onClose(kReasonClosed) has run
//   before close returns. No callback runs after close returns. While still
//   connecting (TLS handshake included) it cuts the connection at once.
// - The destructor closes. Pings are answered with pongs (and sent, see silenceLimit); nothing sent or
//   received, and no URL, is ever logged.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace mc::p2p {

class WsClient {
public:
    static constexpr const char* kReasonClosed = "closed";
    // The server sent nothing, not even a pong, for silenceLimit.
    static constexpr const char* kReasonSilent = "no answer from the server";
    // Largest whole message accepted (16 MiB).
    static constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

    WsClient();
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Returns at once; the outcome arrives through the callbacks. Ends any
    // earlier connection first (with its onClose).
    void open(const std::string& url);
    bool send(const std::string& text);
    bool sendBinary(const std::string& bytes);
    // One binary message made of head followed by body, without joining them first.
    bool sendBinary(std::string_view head, std::string_view body);
    void close();
    // How long nothing came from the server on a live connection with a
    // keep-alive (time in the callbacks not counted); none before onOpen,
    // after the end and without silenceLimit.
    std::optional<std::chrono::milliseconds> quietFor() const;
    // Messages over kMaxMessage dropped so far, on every connection of this client.
    std::uint64_t droppedMessages() const { return dropped.load(); }

    // Keep-alive, set before open: once connected, a server quiet for a
    // quarter of this (at most 2 s) is pinged, and one silent for all of it ends the
    // connection (onClose with kReasonSilent, no close handshake). Zero: never.
    std::chrono::milliseconds silenceLimit{0};

    std::function<void()> onOpen;
    std::function<void(const std::string&)> onMessage;
    std::function<void(const std::string&)> onBinary;
    std::function<void(const std::string&)> onClose;

    struct State;

private:
    void run(const std::string& url);
    void receiveLoop(std::string& reason, const std::string& early);
    bool sendMessage(unsigned opcode, std::string_view head, std::string_view body);

    std::unique_ptr<State> state;
    std::atomic<bool> connected{false};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> dropped{0};
    // Steady-clock nanoseconds of the last bytes received.
    std::atomic<std::int64_t> heardAt{0};
    std::atomic<bool> handling{false};
    std::thread worker;
};

} // namespace mc::p2p
