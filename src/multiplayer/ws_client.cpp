#include "multiplayer/ws_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <curl/curl.h>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/net/http.h"
#include "core/net/http_curl.h"
#include "multiplayer/ws_frame.h"

namespace mc::p2p {

using Clock = std::chrono::steady_clock;
using ws::Opcode;

struct WsClient::State {
    std::mutex mutex;  // guards curl and serialises every call on it (libcurl handles are not thread-safe)
    CURL* curl = nullptr;
    curl_socket_t socket = CURL_SOCKET_BAD;
    // The turn to write: held for one whole frame, so frames of different
    // senders never interleave. A flag under a plain mutex rather than a timed
    // mutex, so the receive thread can wait for it a bounded time (a condition
    // variable's clock wait, which ThreadSanitizer follows).
    std::mutex turnMutex;
    std::condition_variable turnFree;
    bool writing = false;       // under turnMutex
    bool streamBroken = false;  // a send gave up inside a frame; only the turn's holder touches it
    // Until the connection is open, close shuts down every socket libcurl has
    // open, so neither its TLS handshake nor ours waits out a poll.
    std::mutex socketsMutex;
    std::vector<curl_socket_t> sockets;  // under socketsMutex
    bool connecting = false;             // under socketsMutex
    const std::atomic<bool>* stop = nullptr;
};

namespace {

constexpr std::size_t kReceiveBuffer = 256 * 1024;
constexpr int kPollMs = 200;
constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr auto kCloseWait = std::chrono::milliseconds(200);
constexpr std::size_t kMaxResponseHead = 16 * 1024;

struct Target {
    bool tls = false;
    std::string host;        // as in the URL, IPv6 in brackets
    std::string hostHeader;  // host, plus ":port" when the URL names one
    std::string target;      // path and query
    std::string curlUrl;     // http(s)://host:port/ for the connection itself
};

bool isLoopback(std::string host) {
    if (util::toLower(host) == "localhost") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string urlPart(CURLU* u, CURLUPart part) {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, 0) != CURLUE_OK || !v) return {};
    std::string s = v;
    curl_free(v);
    return s;
}

// CURLE_OK, or why the URL cannot be used.
CURLcode parseTarget(const std::string& url, Target& t) {
    CURLU* u = curl_url();
    if (!u) return CURLE_OUT_OF_MEMORY;
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    std::string scheme = rc == CURLUE_OK ? util::toLower(urlPart(u, CURLUPART_SCHEME)) : std::string();
    t.host = urlPart(u, CURLUPART_HOST);
    std::string port = urlPart(u, CURLUPART_PORT);
    std::string path = urlPart(u, CURLUPART_PATH);
    std::string query = urlPart(u, CURLUPART_QUERY);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK || t.host.empty()) return CURLE_URL_MALFORMAT;
    t.tls = scheme == "wss";
    // plain ws only on this machine: the first message carries the user's token
    if (!t.tls && !(scheme == "ws" && isLoopback(t.host))) return CURLE_UNSUPPORTED_PROTOCOL;
    if (port.empty()) port = t.tls ? "443" : "80";
    const bool defaultPort = port == (t.tls ? "443" : "80");
    t.hostHeader = defaultPort ? t.host : t.host + ":" + port;
    t.target = (path.empty() ? "/" : path) + (query.empty() ? "" : "?" + query);
    t.curlUrl = std::string(t.tls ? "https://" : "http://") + t.host + ":" + port + "/";
    return CURLE_OK;
}

int abortWhenStopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

int socketOpened(void* state, curl_socket_t fd, curlsocktype) {
    auto& st = *static_cast<WsClient::State*>(state);
    std::lock_guard lock(st.socketsMutex);
    if (st.stop->load()) return CURL_SOCKOPT_ERROR;
    st.sockets.push_back(fd);
    return CURL_SOCKOPT_OK;
}

int socketClosing(void* state, curl_socket_t fd) {
    auto& st = *static_cast<WsClient::State*>(state);
    {
        std::lock_guard lock(st.socketsMutex);
        std::erase(st.sockets, fd);
    }
    return ::close(fd);
}

void waitSocket(curl_socket_t s, short events, int timeoutMs) {
    pollfd p{s, events, 0};
    ::poll(&p, 1, timeoutMs);
}

CURLcode receive(WsClient::State& st, char* buf, std::size_t size, std::size_t& n) {
    std::lock_guard lock(st.mutex);
    n = 0;
    return st.curl ? curl_easy_recv(st.curl, buf, size, &n) : CURLE_RECV_ERROR;
}

enum class Write { Done, Failed, GaveUp };

// Writes every byte; giveUp is asked whenever the socket is full.
template <class GiveUp>
Write writeAll(WsClient::State& st, std::string_view bytes, GiveUp giveUp) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        std::size_t n = 0;
        CURLcode rc;
        {
            std::lock_guard lock(st.mutex);
            if (!st.curl) return Write::Failed;
            rc = curl_easy_send(st.curl, bytes.data() + sent, bytes.size() - sent, &n);
        }
        if (rc == CURLE_AGAIN) {
            if (giveUp()) {
                if (sent > 0) st.streamBroken = true;
                return Write::GaveUp;
            }
            waitSocket(st.socket, POLLOUT, 10);
            continue;
        }
        if (rc != CURLE_OK) {
            if (sent > 0) st.streamBroken = true;
            return Write::Failed;
        }
        sent += n;
    }
    return Write::Done;
}

// The turn to write one frame; without a deadline it waits as long as it takes.
class WriteTurn {
public:
    WriteTurn(WsClient::State& st, std::optional<Clock::time_point> until = std::nullopt) : st(st) {
        std::unique_lock lock(st.turnMutex);
        auto free = [&] { return !st.writing; };
        if (until) {
            held = st.turnFree.wait_until(lock, *until, free);
        } else {
            st.turnFree.wait(lock, free);
            held = true;
        }
        if (held) st.writing = true;
    }
    ~WriteTurn() {
        if (!held) return;
        {
            std::lock_guard lock(st.turnMutex);
            st.writing = false;
        }
        st.turnFree.notify_one();
    }
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;
    explicit operator bool() const { return held; }

private:
    WsClient::State& st;
    bool held = false;
};

// A frame from the receive thread itself (pong, close): it must not wait long
// for a sender that holds the socket.
bool sendControl(WsClient::State& st, Opcode op, const std::string& payload, std::chrono::milliseconds wait) {
    WriteTurn turn(st, Clock::now() + wait);
    if (!turn || st.streamBroken) return false;
    auto deadline = Clock::now() + std::chrono::milliseconds(kPollMs);
    std::string frame = ws::encodeClientFrame(op, payload, ws::randomMask());
    return writeAll(st, frame, [&] { return Clock::now() >= deadline; }) == Write::Done;
}

std::string curlText(CURLcode code) {
    return curl_easy_strerror(code);
}

// The upgrade exchange on the connected socket. Bytes after the response head
// (the server may start sending at once) go to early.
CURLcode handshake(WsClient::State& st, const Target& t, Clock::time_point deadline,
                   const std::atomic<bool>& stop, std::string& early) {
    const std::string key = ws::makeKey();
    const std::string request = ws::upgradeRequest(t.hostHeader, t.target, key, http::userAgent());
    auto giveUp = [&] { return stop.load() || Clock::now() >= deadline; };
    switch (writeAll(st, request, giveUp)) {
    case Write::Done: break;
    case Write::Failed: return CURLE_SEND_ERROR;
    case Write::GaveUp: return stop ? CURLE_ABORTED_BY_CALLBACK : CURLE_OPERATION_TIMEDOUT;
    }
    std::string head;
    char buf[4096];
    for (;;) {
        std::size_t n = 0;
        CURLcode rc = receive(st, buf, sizeof buf, n);
        if (rc == CURLE_AGAIN) {
            if (stop) return CURLE_ABORTED_BY_CALLBACK;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return CURLE_OPERATION_TIMEDOUT;
            waitSocket(st.socket, POLLIN, static_cast<int>(std::min<long long>(left, kPollMs)));
            continue;
        }
        if (rc != CURLE_OK) return rc;
        if (n == 0) return CURLE_GOT_NOTHING;
        head.append(buf, n);
        auto end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            early = head.substr(end + 4);
            head.resize(end + 2);
            return ws::upgradeAccepted(head, key) ? CURLE_OK : CURLE_HTTP_RETURNED_ERROR;
        }
        if (head.size() > kMaxResponseHead) return CURLE_WEIRD_SERVER_REPLY;
    }
}

} // namespace

WsClient::WsClient() : state(std::make_unique<State>()) {}

WsClient::~WsClient() {
    close();
}

void WsClient::open(const std::string& url) {
    close();
    stop = false;
    worker = std::thread([this, url] { run(url); });
}

void WsClient::close() {
    stop.exchange(true);
    {
        // wakes a handshake in progress; the sockets stay libcurl's to close
        std::lock_guard lock(state->socketsMutex);
        if (state->connecting)
            for (curl_socket_t fd : state->sockets) ::shutdown(fd, SHUT_RDWR);
    }
    if (worker.joinable()) {
        // from a callback a join would wait for itself: the loop ends on its own
        if (worker.get_id() == std::this_thread::get_id()) return;
        worker.join();
    }
    connected = false;
}

bool WsClient::send(const std::string& text) {
    return sendMessage(static_cast<unsigned>(Opcode::Text), text, {});
}

bool WsClient::sendBinary(const std::string& bytes) {
    return sendMessage(static_cast<unsigned>(Opcode::Binary), bytes, {});
}

bool WsClient::sendBinary(std::string_view head, std::string_view body) {
    return sendMessage(static_cast<unsigned>(Opcode::Binary), head, body);
}

bool WsClient::sendMessage(unsigned opcode, std::string_view head, std::string_view body) {
    if (!connected || stop) return false;
    // masked before the turn is taken: other senders wait only for the writing
    std::string frame = ws::encodeClientFrame(static_cast<Opcode>(opcode), head, body, ws::randomMask());
    WriteTurn turn(*state);
    if (!connected || stop || state->streamBroken) return false;
    // a sender stuck on a full socket lets go once the connection is ending
    return writeAll(*state, frame, [this] { return stop.load() || !connected.load(); }) == Write::Done;
}

void WsClient::run(const std::string& url) {
    std::string reason = kReasonClosed;
    bool opened = false;
    std::string early;
    const auto deadline = Clock::now() + kConnectTimeout;
    auto failed = [&](CURLcode code) {
        // an owner who closed while connecting gets the ordinary reason and no warning
        if (stop) return;
        reason = curlText(code);
        log::warn("p2p", "WebSocket connect failed: {}", reason);
    };

    Target target;
    CURLcode rc = parseTarget(url, target);
    CURL* h = nullptr;
    if (rc != CURLE_OK) {
        failed(rc);
    } else if (!(h = curl_easy_init())) {
        failed(CURLE_OUT_OF_MEMORY);
    } else {
        {
            WriteTurn turn(*state);
            state->streamBroken = false;
        }
        {
            std::lock_guard lock(state->mutex);
            state->curl = h;
            state->socket = CURL_SOCKET_BAD;
        }
        {
            std::lock_guard lock(state->socketsMutex);
            state->stop = &stop;
            state->connecting = true;
        }
        http::applyCommonOptions(h);
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_URL, target.curlUrl.c_str());
        // through a proxy the upgrade goes inside a CONNECT tunnel
        curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kConnectTimeout.count()));
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abortWhenStopped);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &socketOpened);
        curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, state.get());
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &socketClosing);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, state.get());

        rc = curl_easy_perform(h);
        curl_socket_t sock = CURL_SOCKET_BAD;
        if (rc == CURLE_OK) rc = curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &sock);
        if (rc == CURLE_OK && sock == CURL_SOCKET_BAD) rc = CURLE_COULDNT_CONNECT;
        if (rc != CURLE_OK) {
            failed(rc);
        } else {
            {
                std::lock_guard lock(state->mutex);
                state->socket = sock;
            }
            rc = handshake(*state, target, deadline, stop, early);
            {
                std::lock_guard lock(state->socketsMutex);
                state->connecting = false;
            }
            if (rc != CURLE_OK) {
                failed(rc);
            } else if (!stop) {
                opened = true;
            }
        }
    }

    if (opened) {
        heardAt = Clock::now().time_since_epoch().count();
        connected = true;
        if (onOpen) onOpen();
        receiveLoop(reason, early);
    }
    connected = false;
    {
        std::lock_guard lock(state->mutex);
        state->curl = nullptr;
        state->socket = CURL_SOCKET_BAD;
    }
    {
        std::lock_guard lock(state->socketsMutex);
        state->connecting = false;
    }
    if (h) curl_easy_cleanup(h);
    if (onClose) onClose(reason);
}

std::optional<std::chrono::milliseconds> WsClient::quietFor() const {
    if (!connected || silenceLimit.count() <= 0) return std::nullopt;
    if (handling) return std::chrono::milliseconds(0);
    const auto heard = Clock::time_point(Clock::duration(heardAt.load()));
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - heard);
}

void WsClient::receiveLoop(std::string& reason, const std::string& early) {
    State& st = *state;
    const curl_socket_t sock = st.socket;
    ws::FrameReader reader(kMaxMessage);
    reader.append(early.data(), early.size());
    std::string message;
    bool assembling = false;
    bool binary = false;
    bool dropping = false;  // the message being assembled is over kMaxMessage: its fragments are passed over
    std::optional<std::string> pong;

    // Ends the connection from our side after a fault in what the server sent.
    auto fault = [&](std::uint16_t code, CURLcode why) {
        connected = false;
        sendControl(st, Opcode::Close, ws::closePayload(code), kCloseWait);
        reason = curlText(why);
        return true;
    };
    // False when a text message is not UTF-8: the connection must then fail.
    auto deliver = [&](const std::string& m, bool isBinary) {
        if (isBinary) {
            if (onBinary) onBinary(m);
        } else if (!util::isValidUtf8(m)) {
            return false;
        } else if (onMessage) {
            onMessage(m);
        }
        return true;
    };
    // A message over the limit is a member's doing, relayed by the server:
    // dropped, never a reason to end the link.
    auto drop = [&] {
        const std::uint64_t count = ++dropped;
        log::warn("p2p", "WebSocket message over {} bytes dropped ({} so far)", kMaxMessage, count);
        message.clear();
        message.shrink_to_fit();
    };
    // Handles every whole frame buffered; true when the connection is over.
    auto handleFrames = [&]() -> bool {
        ws::Frame f;
        for (;;) {
            bool skipped = false;
            switch (reader.next(f)) {
            case ws::FrameReader::Status::NeedMore: return false;
            case ws::FrameReader::Status::ProtocolError: return fault(ws::kCloseProtocolError, CURLE_RECV_ERROR);
            case ws::FrameReader::Status::Skipped: skipped = true; break;
            case ws::FrameReader::Status::Frame: break;
            }
            if (skipped) {
                // the frame's payload is passed over; its place in a message still counts
                const bool start = f.opcode != Opcode::Continuation;
                if (start == assembling) return fault(ws::kCloseProtocolError, CURLE_RECV_ERROR);
                if (!dropping) drop();
                dropping = !f.fin;
                assembling = !f.fin;
                continue;
            }
            switch (f.opcode) {
            case Opcode::Text:
            case Opcode::Binary:
                if (assembling) return fault(ws::kCloseProtocolError, CURLE_RECV_ERROR);
                if (f.fin) {
                    if (!deliver(f.payload, f.opcode == Opcode::Binary))
                        return fault(ws::kCloseInvalidPayload, CURLE_RECV_ERROR);
                } else {
                    message = std::move(f.payload);
                    binary = f.opcode == Opcode::Binary;
                    assembling = true;
                }
                break;
            case Opcode::Continuation:
                if (!assembling) return fault(ws::kCloseProtocolError, CURLE_RECV_ERROR);
                if (!dropping && message.size() + f.payload.size() > kMaxMessage) {
                    drop();
                    dropping = true;
                }
                if (dropping) {
                    if (f.fin) assembling = dropping = false;
                    break;
                }
                message += f.payload;
                if (f.fin) {
                    assembling = false;
                    if (!deliver(message, binary)) return fault(ws::kCloseInvalidPayload, CURLE_RECV_ERROR);
                    message.clear();
                }
                break;
            case Opcode::Ping:
                pong = std::move(f.payload);  // only the latest ping needs an answer
                break;
            case Opcode::Pong:
                break;
            case Opcode::Close: {
                // no body, or a code a peer may send and a UTF-8 reason
                if (f.payload.size() == 1) return fault(ws::kCloseProtocolError, CURLE_RECV_ERROR);
                std::string code = f.payload.substr(0, 2);
                if (code.size() == 2) {
                    auto value = static_cast<std::uint16_t>((static_cast<unsigned char>(code[0]) << 8) |
                                                            static_cast<unsigned char>(code[1]));
                    if (!ws::closeCodeAllowed(value)) return fault(ws::kCloseProtocolError, CURLE_RECV_ERROR);
                    if (!util::isValidUtf8(std::string_view(f.payload).substr(2)))
                        return fault(ws::kCloseInvalidPayload, CURLE_RECV_ERROR);
                }
                connected = false;
                // echo the status code, as the closing handshake asks
                sendControl(st, Opcode::Close, code, kCloseWait);
                reason = kReasonClosed;
                return true;
            }
            }
        }
    };

    handling = true;
    bool over = handleFrames();
    handling = false;
    const auto limit = silenceLimit;
    // Quiet for this long, a server is asked for a pong.
    const auto pingAfter = std::min<std::chrono::milliseconds>(limit / 4, std::chrono::seconds(2));
    auto lastHeard = Clock::now(), pingedAt = lastHeard;
    heardAt = lastHeard.time_since_epoch().count();
    while (!over && !stop) {
        waitSocket(sock, POLLIN, kPollMs);
        while (!over && !stop) {
            std::size_t n = 0;
            // straight into the frame reader's buffer
            CURLcode rc = receive(st, reader.space(kReceiveBuffer), kReceiveBuffer, n);
            if (rc == CURLE_AGAIN) break;
            if (rc != CURLE_OK || n == 0) {
                reason = curlText(rc != CURLE_OK ? rc : CURLE_RECV_ERROR);
                over = true;
                break;
            }
            reader.commit(n);
            // Time spent in the callbacks is not the server's silence.
            handling = true;
            over = handleFrames();
            handling = false;
            lastHeard = Clock::now();
            heardAt = lastHeard.time_since_epoch().count();
        }
        if (!over && pong && sendControl(st, Opcode::Pong, *pong, std::chrono::milliseconds(0))) pong.reset();
        if (over || limit.count() <= 0) continue;
        // A link whose path went down stays open for minutes at the TCP level:
        // a quiet server is asked for a pong, and one silent past the limit is
        // gone once a ping has had time for its answer (this thread may have
        // been busy in a callback meanwhile).
        const auto t = Clock::now();
        if (t - lastHeard >= limit && pingedAt > lastHeard && t - pingedAt >= limit / 2) {
            connected = false;
            reason = kReasonSilent;
            return;
        }
        // one ping at a time: a ping again while one is unanswered would put off the limit for ever
        if (pingedAt <= lastHeard && t - lastHeard >= pingAfter &&
            sendControl(st, Opcode::Ping, std::string(), std::chrono::milliseconds(0)))
            pingedAt = t;
    }
    if (over) return;

    // The owner closes: our close frame, then a short wait for the server's
    // answer, so the server reads the close before the connection drops.
    connected = false;
    reason = kReasonClosed;
    if (!sendControl(st, Opcode::Close, ws::closePayload(ws::kCloseNormal), kCloseWait)) return;
    const auto until = Clock::now() + kCloseWait;
    ws::Frame f;
    while (Clock::now() < until) {
        std::size_t n = 0;
        CURLcode rc = receive(st, reader.space(kReceiveBuffer), kReceiveBuffer, n);
        if (rc == CURLE_AGAIN) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            waitSocket(sock, POLLIN, static_cast<int>(std::max<long long>(left, 0)));
            continue;
        }
        if (rc != CURLE_OK || n == 0) return;
        reader.commit(n);
        for (;;) {
            auto s = reader.next(f);
            if (s == ws::FrameReader::Status::NeedMore) break;
            if (s == ws::FrameReader::Status::Skipped) continue;
            if (s != ws::FrameReader::Status::Frame || f.opcode == Opcode::Close) return;
        }
    }
}

} // namespace mc::p2p
