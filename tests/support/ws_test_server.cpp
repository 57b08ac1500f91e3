/*
 * Runs a WebSocket server for tests: a background thread does the handshakes, then the test drives
 * each connection by hand. acceptLoop takes one connection at a time, wraps its socket in a
 * WsPeer, reads the request and either refuses it or answers 101 and queues the peer for accept to
 * hand out in order. The server's mutex guards that queue, the counter and the answer settings.
 * Inside a peer, fill appends received bytes to the inbox, take cuts pieces from it and readFrame
 * builds frames from those; sending goes through sendPieces under the peer's own lock.
 */
#include "support/ws_test_server.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/net/net.h"

namespace mc::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
    // The cast matters: tolower is undefined for a negative char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Lowering keeps the length, so offsets found in the lowered copy hold for head too. The search
// starts at a line break, so the request line cannot match; the 3 skips that break and the colon.
// A missing header gives an empty string.
std::string headerOf(const std::string& head, const std::string& name) {
    std::string l = lower(head);
    auto at = l.find("\r\n" + lower(name) + ":");
    if (at == std::string::npos) return {};
    auto start = at + name.size() + 3;
    auto end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t") + 1);
    return v;
}

// The handshake proof: base64 of the SHA-1 of the key joined to the protocol's fixed GUID. The 20
// digest bytes become 28 characters plus the zero byte EVP_EncodeBlock writes, which fits in out.
std::string acceptKey(const std::string& key) {
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, sizeof digest);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

} // namespace

// ------------------------------------------------------------------ WsPeer

WsPeer::WsPeer(int socket, SSL* ssl) : fd(socket), ssl(ssl) {}

// SSL_free does not close a descriptor set with SSL_set_fd, so the socket is closed separately,
// after the session that uses it. No TLS or WebSocket close message is sent.
WsPeer::~WsPeer() {
    if (ssl) SSL_free(ssl);
    net::closeSocket(fd);
}

namespace {
constexpr std::size_t kReadSize = 256 * 1024;

// Client frames are masked with a four-byte key; eight bytes at a time.
void unmask(char* data, std::size_t n, const char key[4]) {
    std::uint32_t k32;
    std::memcpy(&k32, key, 4);
    // The key is repeated in both halves, so the byte order of the machine does not matter. The
    // loop stops at a multiple of 8, which keeps key[i & 3] in step for the tail: 13 bytes take
    // one round of 8, then bytes 8 to 12 use key bytes 0, 1, 2, 3, 0.
    const std::uint64_t k64 = (std::uint64_t(k32) << 32) | k32;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, data + i, 8);
        v ^= k64;
        std::memcpy(data + i, &v, 8);
    }
    for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ key[i & 3]);
}
} // namespace

bool WsPeer::fill(Clock::time_point deadline) {
    // Keep the unread bytes at the front once most of the room is used up.
    if (begin > 0 && (begin >= end / 2 || inbox.size() - end < kReadSize)) {
        // With begin 200000 and end 300000, the 100000 unread bytes move to the front and end
        // becomes 100000. The ranges may overlap, hence memmove.
        std::memmove(inbox.data(), inbox.data() + begin, end - begin);
        end -= begin;
        begin = 0;
    }
    // Must come before buf is taken, since growing can move the storage. For the same reason,
    // views into the inbox do not outlive a call to fill.
    if (inbox.size() - end < kReadSize) inbox.resize(end + kReadSize);
    char* buf = inbox.data() + end;
    for (;;) {
        // Plain sockets read without the lock, so another thread can send meanwhile.
        std::unique_lock lock(mutex, std::defer_lock);
        // An SSL object must not be used by two threads at once, so a TLS read shares the lock
        // with sendPieces. The lock is released at the end of each round.
        if (ssl) lock.lock();
        // Bytes OpenSSL has already decrypted are invisible to poll; waiting on the socket for
        // them could time out with data at hand.
        if (!ssl || SSL_pending(ssl) == 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left < 0) return false;
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left));
            if (r <= 0) return false;
        }
        int n = ssl ? SSL_read(ssl, buf, static_cast<int>(kReadSize))
                    : static_cast<int>(::recv(fd, buf, kReadSize, 0));
        if (n > 0) {
            end += static_cast<std::size_t>(n);
            receivedTotal += static_cast<std::size_t>(n);
            return true;
        }
        // Only part of a TLS record has come, so nothing can be handed out yet; wait again under
        // the same deadline.
        if (ssl && SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
        return false;
    }
}

// All or nothing: on failure no byte is consumed and out is unchanged. A request for 0 bytes
// succeeds at once, which is how empty payloads pass.
bool WsPeer::take(std::size_t n, std::string& out, Clock::time_point deadline) {
    while (end - begin < n)
        if (!fill(deadline)) return false;
    out.assign(inbox.data() + begin, n);
    begin += n;
    return true;
}

bool WsPeer::readRequest(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Built anew each round, because fill may move or reallocate the inbox.
        std::string_view unread(inbox.data() + begin, end - begin);
        auto at = unread.find("\r\n\r\n");
        if (at != std::string_view::npos) {
            // Keeps the last header's own line break, which headerOf needs to find the end of that
            // value. Bytes after the blank line stay in the inbox as the start of the first frame.
            request_ = std::string(unread.substr(0, at + 2));
            begin += at + 4;
            return true;
        }
        if (!fill(deadline)) return false;
    }
}

// One deadline covers the whole frame, not each piece. Fragments are returned one by one as they
// came; joining them by fin and opcode is left to the test.
std::optional<WsFrame> WsPeer::readFrame(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::string h;
    if (!take(2, h, deadline)) return std::nullopt;
    WsFrame f;
    auto b0 = static_cast<unsigned char>(h[0]), b1 = static_cast<unsigned char>(h[1]);
    f.fin = b0 & 0x80;
    f.opcode = b0 & 0x0F;
    f.masked = b1 & 0x80;
    // Up to 125 this is the length itself; 126 and 127 announce a big-endian length in the next 2
    // or 8 bytes. Extended bytes 0x01 0x00 give 256.
    std::uint64_t len = b1 & 0x7F;
    std::string ext;
    if (len == 126) {
        if (!take(2, ext, deadline)) return std::nullopt;
        len = (std::uint64_t(static_cast<unsigned char>(ext[0])) << 8) | static_cast<unsigned char>(ext[1]);
    } else if (len == 127) {
        if (!take(8, ext, deadline)) return std::nullopt;
        len = 0;
        for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
    }
    std::string mask;
    if (f.masked && !take(4, mask, deadline)) return std::nullopt;
    if (!take(static_cast<std::size_t>(len), f.payload, deadline)) return std::nullopt;
    if (f.masked) unmask(f.payload.data(), f.payload.size(), mask.data());
    return f;
}

bool WsPeer::sendRaw(std::string_view bytes) {
    return sendPieces({bytes});
}

bool WsPeer::sendPieces(std::initializer_list<std::string_view> pieces) {
    std::lock_guard lock(mutex);
    if (ssl) {
        for (std::string_view bytes : pieces) {
            std::size_t sent = 0;
            while (sent < bytes.size()) {
                // SSL_write takes an int length, so large payloads go in chunks of at most 1 MiB.
                int n = SSL_write(ssl, bytes.data() + sent,
                                  static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20)));
                if (n <= 0) return false;
                sent += static_cast<std::size_t>(n);
            }
        }
        return true;
    }
    // One gathering write per round, so a header and its payload leave together.
    iovec iov[4];
    std::size_t count = 0;
    for (std::string_view bytes : pieces)
        if (!bytes.empty() && count < 4) iov[count++] = {const_cast<char*>(bytes.data()), bytes.size()};
    std::size_t first = 0;
    while (first < count) {
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = count - first;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test program.
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A short write may end inside any piece. With a 4-byte header and 1000 bytes of payload,
        // n = 504 skips the header and leaves 500, so the next round starts 500 bytes into the
        // payload.
        auto left = static_cast<std::size_t>(n);
        while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
        if (first < count) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

namespace {
// Picks the shortest length form: 1000 gives 126, 0x03, 0xE8. The mask bit stays clear, as server
// frames are unmasked.
std::string frameHeader(int opcode, std::size_t n, bool fin) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (n < 126) {
        f.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        f.push_back(126);
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xFF));
    } else {
        f.push_back(127);
        for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((std::uint64_t(n) >> s) & 0xFF));
    }
    return f;
}
} // namespace

bool WsPeer::sendFrame(int opcode, std::string_view payload, bool fin) {
    // The temporary header lives until the full expression ends, so the view of it holds
    // throughout sendPieces.
    return sendPieces({frameHeader(opcode, payload.size(), fin), payload});
}

bool WsPeer::sendFrame(int opcode, std::string_view head, std::string_view body) {
    return sendPieces({frameHeader(opcode, head.size() + body.size(), true), head, body});
}

bool WsPeer::waitForEof(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        std::size_t before = receivedTotal;
        // A failure before the deadline counts as the end of the connection, a read error
        // included. Data arriving meanwhile stays in the inbox and the wait goes on.
        if (!fill(deadline)) return Clock::now() < deadline;
        if (receivedTotal == before) return true;
    }
}

void WsPeer::drop() {
    // Only shuts the connection down; the descriptor stays owned until the destructor closes it.
    net::shutdownBoth(fd);
}

// ------------------------------------------------------------ WsTestServer

WsTestServer::WsTestServer() {
    start();
}

WsTestServer::WsTestServer(int port) {
    start(port);
}

WsTestServer::WsTestServer(const TestCertificates& certs) {
    // Without usable certificates the server never starts: port_ stays 0 and started() is false.
    if (certs.certFile.empty()) return;
    ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_file(ctx, certs.certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, certs.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return;
    start();
}

void WsTestServer::start(int fixedPort) {
    int port = 0;
    listener = net::listenTcp("127.0.0.1", fixedPort, &port);
    if (listener == net::kInvalidSocket) return;
    port_ = port;
    // Started last, so the thread sees listener, port_ and ctx already set and they need no lock.
    thread = std::thread([this] { acceptLoop(); });
}

WsTestServer::~WsTestServer() {
    if (thread.joinable()) {
        // Wakes the thread out of its blocking accept. The descriptor is closed only after the
        // join, so its number cannot be reused while the thread still holds it.
        net::shutdownBoth(listener);
        thread.join();
    }
    net::closeSocket(listener);
    // Each SSL holds its own reference to the context, so peers a test still keeps outlive the
    // server.
    if (ctx) SSL_CTX_free(ctx);
}

std::string WsTestServer::url(std::string_view path) const {
    return std::string(ctx ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void WsTestServer::refuseUpgrades(int status) {
    std::lock_guard lock(mutex);
    refuseStatus = status;
}

void WsTestServer::addUpgradeHeaders(std::string lines) {
    std::lock_guard lock(mutex);
    extraHeaders = std::move(lines);
}

int WsTestServer::connections() const {
    std::lock_guard lock(mutex);
    return accepted;
}

std::shared_ptr<WsPeer> WsTestServer::accept(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, timeout, [this] { return !ready.empty(); })) return nullptr;
    auto p = ready.front();
    ready.pop_front();
    return p;
}

void WsTestServer::acceptLoop() {
    for (;;) {
        int s = net::accept(listener);
        if (s == net::kInvalidSocket) return;
        // as a signalling server would: a frame's tail is not held back for an acknowledgement
        net::setNoDelay(s);
        int refuse = 0;
        std::string extra;
        {
            std::lock_guard lock(mutex);
            // Counted before any handshake, so failed and refused connections are included. The
            // settings are copied here and apply to this connection even if the test changes them
            // meanwhile.
            ++accepted;
            refuse = refuseStatus;
            extra = extraHeaders;
        }
        SSL* ssl = nullptr;
        if (ctx) {
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, s);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                net::closeSocket(s);
                continue;
            }
        }
        auto peer = std::make_shared<WsPeer>(s, ssl);
        // Leaving the round drops the only reference to the peer, which closes the socket. The
        // refusal below hangs up the same way.
        if (!peer->readRequest(std::chrono::seconds(5))) continue;
        std::string key = headerOf(peer->request(), "Sec-WebSocket-Key");
        if (refuse != 0) {
            peer->sendRaw("HTTP/1.1 " + std::to_string(refuse) + " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            continue;
        }
        // Sent before the peer is queued, so no frame from the test can get ahead of the 101
        // answer.
        peer->sendRaw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + acceptKey(key) + "\r\n" + extra + "\r\n");
        std::lock_guard lock(mutex);
        ready.push_back(std::move(peer));
        cv.notify_all();
    }
}

} // namespace mc::test
