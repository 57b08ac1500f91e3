/*
 * Wraps POSIX sockets for IPv4 listening, TCP connecting, stream and datagram transfer, and
 * address queries. connectTcp and listenTcp hand out descriptors that the caller owns and gives
 * back through closeSocket; failure to get one is kInvalidSocket. Connecting is done non-blocking
 * so it can time out, then the socket is made blocking, which the send and receive loops rely on.
 * Errors travel through errno, so wsaErrorText has to run before another call overwrites it. No
 * state is shared between calls.
 */
#include "core/net.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mc::net {

namespace {

// Upper bound for one send call in sendAll: 2,500,000 bytes need at least three calls.
constexpr std::size_t kMaxPiece = 1048576;

// poll() on one descriptor, restarted after signals with the time left.
int pollOne(int fd, short events, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, timeoutMs);
        if (r >= 0 || errno != EINTR) return r;
        // A negative timeout waits without limit, so it is passed on unchanged and the deadline is
        // not consulted. Otherwise only the remainder is waited for: a signal 300 ms into a 1000
        // ms wait leaves about 700.
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeoutMs = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

bool parseIpv4(const std::string& text, in_addr& out) {
    return ::inet_pton(AF_INET, text.empty() ? "0.0.0.0" : text.c_str(), &out) == 1;
}

// Starts from the current flags so that the descriptor's other status flags survive the change.
bool setBlocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Sets out only on success; on failure the descriptor is closed here and out keeps its old value,
// which connectTcp relies on to recognise failure.
bool connectOne(const addrinfo& ai, int timeoutMs, Socket& out) {
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) return false;
    int r;
    while ((r = ::connect(fd, ai.ai_addr, ai.ai_addrlen)) != 0 && errno == EINTR) {}
    bool ok = r == 0;
    if (!ok && (errno == EINPROGRESS || errno == EINTR)) {
        int err = 0;
        socklen_t len = sizeof err;
        // Writability only says that the attempt has ended, be it in success or refusal; SO_ERROR
        // tells which. A timeout makes pollOne return 0 and counts as failure.
        ok = pollOne(fd, POLLOUT, timeoutMs) > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
             err == 0;
    }
    // sendAll treats EAGAIN as an error, so a socket left non-blocking would fail as soon as its
    // send buffer filled up.
    if (!ok || !setBlocking(fd, true)) {
        ::close(fd);
        return false;
    }
    out = fd;
    return true;
}

} // namespace

void init() {}

void closeSocket(Socket s) {
    if (s != kInvalidSocket) ::close(s);
}

Socket accept(Socket listener) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        // a client that gave up before we took it is no reason to stop accepting
        if (errno != EINTR && errno != ECONNABORTED) return kInvalidSocket;
    }
}

// Loops because send may take only part of the data. False can come after some bytes have already
// gone out, so the stream can't simply be retried from the start. With n of 0 the socket isn't
// touched and the result is true.
bool sendAll(Socket s, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process.
        ssize_t sent = ::send(s, p, std::min(n, kMaxPiece), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        p += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Returns the byte count, 0 when the peer has closed its side, -1 on error and -2 on timeout. A
// negative timeoutMs skips the poll and blocks in recv. A size of 0 or less also yields 0, which
// looks the same as a close.
int recvSome(Socket s, void* buf, int size, int timeoutMs) {
    if (timeoutMs >= 0) {
        int r = pollOne(s, POLLIN, timeoutMs);
        if (r == 0) return -2;
        if (r < 0) return -1;
    }
    for (;;) {
        ssize_t n = ::recv(s, buf, static_cast<std::size_t>(std::max(size, 0)), 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR) return -1;
    }
}

int setNoDelay(Socket s) {
    int one = 1;
    return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int shutdownBoth(Socket s) { return ::shutdown(s, SHUT_RDWR); }

Socket openMulticastSender(const std::string& localAddress) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kInvalidSocket;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // An address that doesn't parse skips the bind, with the same outcome as a failed one.
    if (parseIpv4(localAddress, local.sin_addr)) {
        // a failed bind leaves the system's choice of source address
        (void)::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    // Time-to-live 0: the kernel hands local listeners their copy and sends
    // nothing out of any interface.
    unsigned char ttl = 0, loop = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    return fd;
}

bool sendTo(Socket s, const std::string& address, std::uint16_t port, const void* data, int n) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (n < 0 || address.empty() || !parseIpv4(address, to.sin_addr)) return false;
    ssize_t sent;
    while ((sent = ::sendto(s, data, static_cast<std::size_t>(n), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                            sizeof to)) < 0 &&
           errno == EINTR) {}
    return sent == n;
}

// The lowest priority wins, then the highest weight; on a full tie the earlier record stays. From
// (priority 10, weight 5), (5, 1), (5, 8) the third is chosen. The choice is deterministic, not a
// weighted draw, and an empty list gives nullopt.
std::optional<SrvRecord> chooseSrv(const std::vector<SrvRecord>& records) {
    std::optional<SrvRecord> best;
    for (const auto& r : records) {
        if (!best || r.priority < best->priority || (r.priority == best->priority && r.weight > best->weight))
            best = r;
    }
    return best;
}

std::string wsaErrorText() { return "WSA error " + std::to_string(errno); }

Socket listenTcp(const std::string& address, int port, int* boundPort, std::string* error) {
    auto fail = [&](int fd) {
        // close may overwrite errno, and wsaErrorText reads it afterwards.
        int saved = errno;
        if (fd >= 0) ::close(fd);
        errno = saved;
        if (error) *error = wsaErrorText();
        return kInvalidSocket;
    };
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fd);
    // Lets a restarted program take its port back from TIME_WAIT; on Linux it
    // never lets a second listener share the port.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // The range is checked before bind because the cast above wraps: 65536 would become 0 and bind
    // to an arbitrary port. EINVAL is set by hand, as no system call has failed here to set errno.
    if (port < 0 || port > 65535 || !parseIpv4(address, addr.sin_addr)) {
        errno = EINVAL;
        return fail(fd);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return fail(fd);
    // With port 0 the kernel picks a free port, and this is how the caller learns which.
    if (boundPort) {
        sockaddr_in got{};
        socklen_t len = sizeof got;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) == 0) *boundPort = ntohs(got.sin_port);
    }
    return fd;
}

// The timeout applies to each address in turn, not to the whole call: three unresponsive addresses
// at 5000 ms can take 15 seconds, and the name lookup comes on top.
Socket connectTcp(const std::string& host, int port, int timeoutMs, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || !list) {
        if (list) ::freeaddrinfo(list);
        if (error) *error = "не удалось разрешить имя " + host;
        return kInvalidSocket;
    }
    std::vector<const addrinfo*> order;
    for (const addrinfo* a = list; a; a = a->ai_next) order.push_back(a);
    // IPv4 addresses are tried first; the stable partition keeps the resolver's order within each
    // group. The pointers refer into list, so it is freed only after the loop.
    std::stable_partition(order.begin(), order.end(), [](const addrinfo* a) { return a->ai_family == AF_INET; });

    Socket result = kInvalidSocket;
    for (const addrinfo* a : order)
        if (connectOne(*a, timeoutMs, result)) break;
    ::freeaddrinfo(list);
    if (result == kInvalidSocket && error) *error = "нет соединения с " + host + ":" + std::to_string(port);
    return result;
}

std::string sourceAddressFor(const std::string& address, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return {};
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return {};
    std::string out;
    // A UDP connect only asks the routing table; nothing is sent.
    sockaddr_in from{};
    socklen_t len = sizeof from;
    char text[INET_ADDRSTRLEN] = {};
    // Once connected, the socket's own name holds the local address the kernel chose for this
    // route. If any step fails, the result stays empty.
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&from), &len) == 0 &&
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text))
        out = text;
    ::close(s);
    return out;
}

std::string peerAddress(Socket s) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    char text[INET_ADDRSTRLEN] = {};
    // An IPv6 peer's address doesn't fit sockaddr_in and is cut short, but the family field still
    // arrives, so such peers are recognised and give an empty string.
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&from), &len) != 0 || from.sin_family != AF_INET ||
        !inet_ntop(AF_INET, &from.sin_addr, text, sizeof text))
        return {};
    return text;
}

bool isLocalAddress(const std::string& address) {
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
    if ((ntohl(a.s_addr) >> 24) == 127) return true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    // Entries without an address have a null ifa_addr, hence the test before the family is read.
    // Both sides of the comparison are in network byte order.
    for (ifaddrs* i = list; i && !found; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            found = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == a.s_addr;
    ::freeifaddrs(list);
    return found;
}

} // namespace mc::net
