// The game's listening sockets as /proc shows them, against real sockets of
// this process and of child processes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "launch/game_sockets.h"

namespace mc {
namespace {

// A socket of the family and type bound to a free loopback port; listening when asked.
struct Bound {
    int fd = -1;
    int port = 0;
    Bound(int family, int type, bool listening) {
        fd = ::socket(family, type | SOCK_CLOEXEC, 0);
        sockaddr_storage storage{};
        socklen_t len;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        }
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) return;
        if (listening && ::listen(fd, 4) != 0) return;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return;
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    }
    ~Bound() {
        if (fd >= 0) ::close(fd);
    }
};

// A child that listens on a loopback port of its own (or on nothing) and
// waits to be killed. A forked child holds the sockets open at the fork: the
// children are made before the test's own sockets.
struct Child {
    pid_t pid = -1;
    int port = 0;
    explicit Child(bool listening) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            int p = 0;
            if (listening) {
                const int s = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                socklen_t len = sizeof a;
                if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(s, 4) == 0 &&
                    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
                    p = ntohs(a.sin_port);
            }
            (void)!::write(fds[1], &p, sizeof p);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        if (pid > 0 && ::read(fds[0], &port, sizeof port) != sizeof port) port = -1;
        ::close(fds[0]);
    }
    ~Child() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

TEST(GameSockets, OnlyListeningTcpSocketsOfTheTreeCount) {
    Child listener(true), quiet(false);
    ASSERT_GT(listener.port, 0);
    ASSERT_GT(quiet.pid, 0);
    Bound v4(AF_INET, SOCK_STREAM, true);
    Bound v6(AF_INET6, SOCK_STREAM, true);
    Bound bound(AF_INET, SOCK_STREAM, false);
    Bound udp(AF_INET, SOCK_DGRAM, false);
    ASSERT_GT(v4.port, 0);
    ASSERT_GT(bound.port, 0);
    ASSERT_GT(udp.port, 0);
    const int self = static_cast<int>(::getpid());

    const struct {
        const char* name;
        int pid;
        int port;
        bool listens;
    } cases[] = {
        {"own IPv4 listener", self, v4.port, true},
        {"bound, not listening", self, bound.port, false},
        {"UDP", self, udp.port, false},
        {"a child's listener is the tree's", self, listener.port, true},
        {"the child itself", static_cast<int>(listener.pid), listener.port, true},
        // a socket of another process: the parent's, a sibling's
        {"the parent's listener from the child", static_cast<int>(quiet.pid), v4.port, false},
        {"a sibling's listener", static_cast<int>(quiet.pid), listener.port, false},
        {"no process", 0, v4.port, false},
        {"port out of range", self, 70000, false},
    };
    for (const auto& c : cases) EXPECT_EQ(gamesockets::treeListensOn(c.pid, c.port), c.listens) << c.name;
    if (v6.port > 0) {  // a machine without IPv6 has no tcp6 table to read
        EXPECT_TRUE(gamesockets::treeListensOn(self, v6.port));
        EXPECT_FALSE(gamesockets::treeListensOn(static_cast<int>(quiet.pid), v6.port));
    }
}

} // namespace
} // namespace mc
