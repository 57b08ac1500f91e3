/*
 * Wraps the system's socket calls so that callers see plain results instead of errno loops:
 * interrupted calls are repeated and partial sends are continued. Connecting resolves the name,
 * then makes each attempt on a non-blocking socket so that a poll can limit the wait, and hands
 * back a blocking socket, which the send and receive helpers expect. Listening, datagram and
 * address queries take IPv4 only, while connecting, resolving and the numeric address checks also
 * handle IPv6. The functions share no state beyond the thread's errno, which the error text reads.
 */
#include "core/net/net.h"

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

constexpr std::size_t kMaxPiece = 1048576;

// poll() on one descriptor, restarted after signals with the time left.
int pollOne(int fd, short events, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // Has no meaning for a negative timeoutMs, which poll takes as no limit; the retry below then
    // leaves the value alone.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, timeoutMs);
        if (r >= 0 || errno != EINTR) return r;
        // A 5000 ms wait interrupted after 1200 ms goes on with about 3800. The result is held at
        // 0 because a negative value would make poll wait for ever.
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeoutMs = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

// Empty text means any address. inet_pton takes only the full dotted form, so "127.1" is rejected
// here although the resolver accepts it.
bool parseIpv4(const std::string& text, in_addr& out) {
    return ::inet_pton(AF_INET, text.empty() ? "0.0.0.0" : text.c_str(), &out) == 1;
}

bool setBlocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// refused: the attempt failed because the other end said no
bool connectOne(const addrinfo& ai, int timeoutMs, Socket& out, bool& refused) {
    refused = false;
    // Non-blocking from the start, so connect returns at once and pollOne decides how long to
    // wait.
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) return false;
    int r;
    while ((r = ::connect(fd, ai.ai_addr, ai.ai_addrlen)) != 0 && errno == EINTR) {}
    bool ok = r == 0;
    int err = ok ? 0 : errno;
    if (!ok && (errno == EINPROGRESS || errno == EINTR)) {
        socklen_t len = sizeof err;
        // Stays in place when poll runs out of time. Otherwise getsockopt overwrites it with the
        // real outcome, because POLLOUT reports only that the attempt ended, not that it
        // succeeded.
        err = ETIMEDOUT;
        ok = pollOne(fd, POLLOUT, timeoutMs) > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
             err == 0;
    }
    refused = !ok && err == ECONNREFUSED;
    // Blocking mode must come back before the socket is handed out: sendAll would take EAGAIN from
    // a full send buffer as a failure.
    if (!ok || !setBlocking(fd, true)) {
        ::close(fd);
        return false;
    }
    // Written on success only, so connectTcp's result stays kInvalidSocket while attempts fail.
    out = fd;
    return true;
}

bool privateIpv4(std::uint32_t a) {
    const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
           in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0A80000, 16);
}

bool privateSockaddr(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) return privateIpv4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
    if (sa->sa_family != AF_INET6) return false;
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        const std::uint32_t v4 = (std::uint32_t(a.s6_addr[12]) << 24) | (std::uint32_t(a.s6_addr[13]) << 16) |
                                 (std::uint32_t(a.s6_addr[14]) << 8) | a.s6_addr[15];
        return privateIpv4(v4);
    }
    // The mask drops the lowest bit of the first byte, so both fc and fd match: the unique-local
    // range fc00::/7.
    return IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
           IN6_IS_ADDR_SITELOCAL(&a) || (a.s6_addr[0] & 0xFE) == 0xFC;
}

} // namespace

void init() {}

void closeSocket(Socket s) {
    if (s != kInvalidSocket) ::close(s);
}

Socket accept(Socket listener) {
    for (;;) {
        // The flag is passed again because an accepted socket does not inherit close-on-exec from
        // its listener.
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        // a client that gave up before we took it is no reason to stop accepting
        if (errno != EINTR && errno != ECONNABORTED) return kInvalidSocket;
    }
}

// False can come after part of the data has already gone out, so a caller cannot simply send the
// same buffer again on this connection.
bool sendAll(Socket s, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t sent = ::send(s, p, std::min(n, kMaxPiece), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        p += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

int recvSome(Socket s, void* buf, int size, int timeoutMs) {
    if (timeoutMs >= 0) {
        // A hang-up or socket error also makes poll return a positive count; the recv below then
        // tells which it was.
        int r = pollOne(s, POLLIN, timeoutMs);
        if (r == 0) return -2;
        if (r < 0) return -1;
    }
    for (;;) {
        // A size of 0 or less asks for no bytes, and the 0 that comes back looks the same as an
        // orderly close.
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
    // An address that does not parse skips the bind, and the socket is still returned.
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

std::optional<SrvRecord> chooseSrv(const std::vector<SrvRecord>& records) {
    std::optional<SrvRecord> best;
    for (const auto& r : records) {
        // Strict comparisons keep the earlier record on a tie. With priority/weight pairs 10/5,
        // 10/20 and 20/90 the second wins: the weight of 90 never counts against a lower priority.
        if (!best || r.priority < best->priority || (r.priority == best->priority && r.weight > best->weight))
            best = r;
    }
    return best;
}

// Reads errno as it stands, so it must be called before anything else that may change it.
std::string wsaErrorText() { return "WSA error " + std::to_string(errno); }

Socket listenTcp(const std::string& address, int port, int* boundPort, std::string* error) {
    auto fail = [&](int fd) {
        // close may overwrite errno, so the first cause is saved for both the error text and the
        // caller.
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
    // The range is checked on the int because the cast above wraps: 65536 would become 0 and
    // quietly ask for a system-chosen port.
    if (port < 0 || port > 65535 || !parseIpv4(address, addr.sin_addr)) {
        errno = EINVAL;
        return fail(fd);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return fail(fd);
    if (boundPort) {
        sockaddr_in got{};
        socklen_t len = sizeof got;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) == 0) *boundPort = ntohs(got.sin_port);
    }
    return fd;
}

// The limit applies to each address and does not cover the name lookup: three silent addresses at
// 5000 ms can take 15 seconds.
Socket connectTcp(const std::string& host, int port, int timeoutMs, std::string* error, ConnectFailure* failure) {
    if (failure) *failure = ConnectFailure::None;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0 || !list) {
        if (list) ::freeaddrinfo(list);
        if (error) *error = "не удалось разрешить имя " + host;
        // a name server that says "no such name" answered; one that could not be asked did not
        if (failure)
            *failure = rc == EAI_NONAME || rc == EAI_NODATA ? ConnectFailure::NoSuchName : ConnectFailure::Unreachable;
        return kInvalidSocket;
    }
    // These pointers lead into the resolver's list, which therefore is freed only after the last
    // attempt. The stable partition keeps the resolver's own order within each family.
    std::vector<const addrinfo*> order;
    for (const addrinfo* a = list; a; a = a->ai_next) order.push_back(a);
    std::stable_partition(order.begin(), order.end(), [](const addrinfo* a) { return a->ai_family == AF_INET; });

    Socket result = kInvalidSocket;
    // One refusal outweighs other failures: if one address times out and another refuses, the
    // result is Refused, since something did answer.
    bool anyRefused = false;
    for (const addrinfo* a : order) {
        bool refused = false;
        if (connectOne(*a, timeoutMs, result, refused)) break;
        anyRefused |= refused;
    }
    ::freeaddrinfo(list);
    if (result == kInvalidSocket && error) *error = "нет соединения с " + host + ":" + std::to_string(port);
    if (result == kInvalidSocket && failure) *failure = anyRefused ? ConnectFailure::Refused : ConnectFailure::Unreachable;
    return result;
}

std::vector<std::string> resolveHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::vector<std::string> out;
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        char text[NI_MAXHOST] = {};
        // Asks for the numeric form, so no reverse name lookup takes place.
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            out.emplace_back(text);
    }
    ::freeaddrinfo(list);
    return out;
}

namespace {

// The address of a numeric text, as a connection would use it; false for names.
bool numericAddress(const std::string& text, sockaddr_storage& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Forbids name lookups, so a host name fails at once without a query.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (text.empty() || ::getaddrinfo(text.c_str(), nullptr, &hints, &list) != 0) return false;
    const bool ok = list && list->ai_addrlen <= sizeof out;
    if (ok) std::memcpy(&out, list->ai_addr, list->ai_addrlen);
    ::freeaddrinfo(list);
    return ok;
}

} // namespace

bool isNumericAddress(const std::string& text) {
    sockaddr_storage a{};
    return numericAddress(text, a);
}

// Parsing with the resolver, as connectTcp does, means short forms are judged by the address they
// stand for: "127.1" counts as 127.0.0.1.
bool isPrivateAddress(const std::string& numeric) {
    sockaddr_storage a{};
    return numericAddress(numeric, a) && privateSockaddr(reinterpret_cast<const sockaddr*>(&a));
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
    // An IPv6 peer address is cut to fit the smaller structure, but its family can still be read
    // and leads to the empty result.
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
    // An interface may have no address at all, hence the null check before the family is read.
    for (ifaddrs* i = list; i && !found; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            found = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == a.s_addr;
    ::freeifaddrs(list);
    return found;
}

} // namespace mc::net
