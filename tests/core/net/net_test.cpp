/*
 * Exercises the mc::net socket helpers against real kernel sockets, and its SRV record helpers
 * against data built in memory. Tests that need a connected stream build a Pair, whose constructor
 * runs listen, connect and accept and whose destructor closes what is still held; the others open
 * and close their own descriptors. Ports are mostly chosen by the kernel and read back, so runs
 * don't collide on fixed numbers. Timing checks compare a steady clock with the timeout passed in
 * and leave slack on both sides. The SRV tests feed a hand-assembled DNS reply to the parser, then
 * its records to the chooser.
 */
#include "core/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/closed_port.h"
#include "support/netns.h"

namespace {

using mc::net::kInvalidSocket;
using mc::net::Socket;
using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds, so lower bounds in the tests sit a little under the timeout
// they check.
long msSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Close-on-exec belongs to the descriptor, hence F_GETFD; O_NONBLOCK belongs to the open file and
// is read with F_GETFL.
bool isCloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A listener on 127.0.0.1 with the accepted and the connecting end.
struct Pair {
    Socket listener = kInvalidSocket, server = kInvalidSocket, client = kInvalidSocket;
    int port = 0;
    // Connecting before accepting works on one thread because the kernel completes the handshake
    // in the listener's queue. The checks are EXPECT because ASSERT returns from the function,
    // which a constructor doesn't allow.
    Pair() {
        std::string error;
        listener = mc::net::listenTcp("127.0.0.1", 0, &port, &error);
        EXPECT_NE(listener, kInvalidSocket) << error;
        client = mc::net::connectTcp("127.0.0.1", port, 2000, &error);
        EXPECT_NE(client, kInvalidSocket) << error;
        server = mc::net::accept(listener);
        EXPECT_NE(server, kInvalidSocket);
    }
    // Closes whatever the fields hold by then, so a test that closes an end early must reset that
    // field to kInvalidSocket, or the same number is closed twice.
    ~Pair() {
        mc::net::closeSocket(client);
        mc::net::closeSocket(server);
        mc::net::closeSocket(listener);
    }
};

TEST(Net, LoopbackListenConnectAcceptAndTransfer) {
    Pair p;
    ASSERT_GT(p.port, 0);
    for (int fd : {p.listener, p.server, p.client}) EXPECT_TRUE(isCloseOnExec(fd));
    EXPECT_EQ(::fcntl(p.client, F_GETFL) & O_NONBLOCK, 0); // handed back blocking
    EXPECT_EQ(mc::net::setNoDelay(p.client), 0);

    char buf[64];
    // With nothing sent yet, -2 means the wait ran out: at once for timeout 0, after about 100 ms
    // below. It stays distinct from 0, which marks the peer's close.
    EXPECT_EQ(mc::net::recvSome(p.server, buf, sizeof buf, 0), -2);
    auto t = Clock::now();
    EXPECT_EQ(mc::net::recvSome(p.server, buf, sizeof buf, 100), -2);
    EXPECT_GE(msSince(t), 90);

    // An empty send succeeds and adds nothing to the stream: the next receive gets exactly the
    // five bytes of "hello".
    EXPECT_TRUE(mc::net::sendAll(p.client, "", 0));
    ASSERT_TRUE(mc::net::sendAll(p.client, "hello", 5));
    ASSERT_EQ(mc::net::recvSome(p.server, buf, sizeof buf, 1000), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // 3 MiB goes through in pieces while the other side reads
    std::string big(3 * 1048576 + 17, '\0');
    // The pattern repeats every 251 bytes, which doesn't divide 65536, so a lost, repeated or
    // swapped chunk shifts the bytes and the comparison catches it.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    std::string got;
    // The reader must run beside sendAll: once the socket buffers are full, a blocking send waits
    // for someone to drain them. Timeout -1 waits without limit, and a result of 0 or less ends
    // the loop early.
    std::thread reader([&] {
        std::vector<char> chunk(65536);
        while (got.size() < big.size()) {
            int n = mc::net::recvSome(p.client, chunk.data(), static_cast<int>(chunk.size()), -1);
            if (n <= 0) break;
            got.append(chunk.data(), static_cast<std::size_t>(n));
        }
    });
    EXPECT_TRUE(mc::net::sendAll(p.server, big.data(), big.size()));
    reader.join();
    EXPECT_TRUE(got == big);

    mc::net::closeSocket(p.server);
    p.server = kInvalidSocket;
    EXPECT_EQ(mc::net::recvSome(p.client, buf, sizeof buf, 1000), 0);
    // the peer is gone: a send fails instead of raising SIGPIPE
    bool sent = true;
    // The first send after the close can still succeed, since the kernel only learns from the
    // peer's reset that nobody is there. The loop therefore retries until one fails, at most 100
    // times.
    for (int i = 0; i < 100 && sent; ++i) sent = mc::net::sendAll(p.client, "x", 1);
    EXPECT_FALSE(sent);
    mc::net::closeSocket(kInvalidSocket);
}

TEST(Net, ListenFailuresReportErrno) {
    int port = 0;
    Socket first = mc::net::listenTcp("127.0.0.1", 0, &port);
    ASSERT_NE(first, kInvalidSocket);
    std::string error;
    // The port is still held by the first listener, so this bind must fail with EADDRINUSE.
    EXPECT_EQ(mc::net::listenTcp("127.0.0.1", port, nullptr, &error), kInvalidSocket);
    EXPECT_EQ(error, "WSA error " + std::to_string(EADDRINUSE));
    error.clear();
    EXPECT_EQ(mc::net::listenTcp("not an address", 0, nullptr, &error), kInvalidSocket);
    // rfind with position 0 is a prefix test; the number after the prefix is left open here.
    EXPECT_EQ(error.rfind("WSA error ", 0), 0u);
    mc::net::closeSocket(first);
}

TEST(Net, RefusedConnect) {
    int port = 0;
    Socket l = mc::net::listenTcp("127.0.0.1", 0, &port);
    ASSERT_NE(l, kInvalidSocket);
    // Closing the listener leaves a port that was just free and now has nobody listening.
    mc::net::closeSocket(l);
    std::string error;
    auto t = Clock::now();
    EXPECT_EQ(mc::net::connectTcp("127.0.0.1", port, 3000, &error), kInvalidSocket);
    // The bound lies below the 3000 ms timeout, so it tells an immediate refusal from a wait that
    // ran out.
    EXPECT_LT(msSince(t), 2000);
    EXPECT_EQ(error, "нет соединения с 127.0.0.1:" + std::to_string(port));
}

TEST(Net, ConnectSaysWhetherTheOtherSideRefusedOrNothingWasReached) {
    OLVANE_IN_OWN_NETNS();
    using mc::net::ConnectFailure;
    struct Case {
        std::string host;
        int port;
        ConnectFailure failure;
    };
    for (const Case& c : {Case{"127.0.0.1", mc::test::closedPort(), ConnectFailure::Refused},
                          Case{"localhost", mc::test::closedPort(), ConnectFailure::Refused},
                          Case{"203.0.113.9", 25565, ConnectFailure::Unreachable},  // no route
                          Case{"2001:db8::1", 25565, ConnectFailure::Unreachable},
                          Case{"play.example.org", 25565, ConnectFailure::Unreachable}}) {  // no name service
        // Starts at None, which no case expects, so a call that leaves the result unset fails the
        // check.
        ConnectFailure got = ConnectFailure::None;
        EXPECT_EQ(mc::net::connectTcp(c.host, c.port, 3000, nullptr, &got), kInvalidSocket) << c.host;
        EXPECT_EQ(got, c.failure) << c.host;
    }
}

TEST(Net, NumericAndPrivateAddresses) {
    for (const char* numeric : {"127.0.0.1", "127.1", "10.0.0.1", "::1", "fe80::1%1", "2001:db8::1", "8.8.8.8"})
        EXPECT_TRUE(mc::net::isNumericAddress(numeric)) << numeric;
    for (const char* name : {"", "localhost", "example.org", "[::1]", "1.2.3.4:25565", "10.0.0.1 x"})
        EXPECT_FALSE(mc::net::isNumericAddress(name)) << name;
    EXPECT_TRUE(mc::net::isPrivateAddress("127.1"));
    EXPECT_FALSE(mc::net::isPrivateAddress("localhost")) << "a name is no address";
    const std::vector<std::string> addresses = mc::net::resolveHost("localhost");
    ASSERT_FALSE(addresses.empty());
    for (const std::string& a : addresses) EXPECT_TRUE(mc::net::isPrivateAddress(a)) << a;
    EXPECT_TRUE(mc::net::resolveHost("").empty());
}

TEST(Net, ConnectTimesOutAgainstAFullBacklog) {
    // a listener that never accepts and queues one connection: later SYNs are dropped
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);

    std::vector<Socket> queued;
    std::string error;
    long ms = 0;
    // Connects succeed while the queue has room, then one runs into the 300 ms timeout. ms and
    // error keep the values of that last attempt; the later connect passes no error string, so it
    // doesn't overwrite them.
    for (int i = 0; i < 20; ++i) {
        auto t = Clock::now();
        Socket s = mc::net::connectTcp("127.0.0.1", port, 300, &error);
        ms = msSince(t);
        if (s == kInvalidSocket) break;
        queued.push_back(s);
    }
    ASSERT_LT(queued.size(), 20u) << "the backlog never filled";
    mc::net::ConnectFailure failure = mc::net::ConnectFailure::None;
    EXPECT_EQ(mc::net::connectTcp("127.0.0.1", port, 300, nullptr, &failure), kInvalidSocket);
    EXPECT_EQ(failure, mc::net::ConnectFailure::Unreachable) << "no answer in time is no refusal";
    EXPECT_GE(ms, 280);
    EXPECT_LT(ms, 1500);
    EXPECT_EQ(error, "нет соединения с 127.0.0.1:" + std::to_string(port));
    for (Socket s : queued) mc::net::closeSocket(s);
    ::close(l);
}

TEST(Net, ShutdownWakesBlockedAcceptAndReceive) {
    Pair p;
    // Both results start at values the test doesn't expect, so the threads must really write them.
    // They are read only after the joins, which order those writes before the checks.
    Socket accepted = 0;
    int received = 1;
    std::thread acceptor([&] { accepted = mc::net::accept(p.listener); });
    std::thread receiver([&] {
        char buf[16];
        received = mc::net::recvSome(p.server, buf, sizeof buf, -1);
    });
    // Gives both threads time to block; without the pause the shutdown could come first and no
    // wake-up would be tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    mc::net::shutdownBoth(p.listener);
    mc::net::shutdownBoth(p.server);
    acceptor.join();
    receiver.join();
    EXPECT_EQ(accepted, kInvalidSocket);
    EXPECT_EQ(received, 0);
}

TEST(Net, MulticastOnLoopback) {
    int r = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(::bind(r, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(r, reinterpret_cast<sockaddr*>(&a), &len);
    ip_mreq m{};
    ::inet_pton(AF_INET, "224.0.2.60", &m.imr_multiaddr);
    ::inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
    if (::setsockopt(r, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        ::close(r);
        GTEST_SKIP() << "no multicast on the loopback interface";
    }

    Socket s = mc::net::openMulticastSender("127.0.0.1");
    ASSERT_NE(s, kInvalidSocket);
    EXPECT_TRUE(isCloseOnExec(s));
    std::string msg = "[MOTD]world[/MOTD][AD]25565[/AD]";
    EXPECT_TRUE(mc::net::sendTo(s, "224.0.2.60", ntohs(a.sin_port), msg.data(), static_cast<int>(msg.size())));
    EXPECT_FALSE(mc::net::sendTo(s, "no address", 4445, "x", 1));

    pollfd pf{r, POLLIN, 0};
    // Bounds the wait to two seconds, so a lost datagram fails the test instead of hanging in
    // recvfrom.
    ASSERT_EQ(::poll(&pf, 1, 2000), 1);
    char buf[128];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(r, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // A failed receive gives -1, which would become a huge length when cast; max turns it into an
    // empty string.
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), msg);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.1"); // the announcement names the address it left from
    mc::net::closeSocket(s);
    ::close(r);
}

TEST(Srv, ChoosesLowestPriorityThenHighestWeight) {
    using R = mc::net::SrvRecord;
    // In the first case "a" drops out with priority 10 against 5, "b" loses with weight 1 against
    // 9, and "c" beats the equal "d" by coming first.
    struct Case {
        std::vector<R> in;
        std::string host; // empty: no choice
    } cases[] = {
        {{{"a", 1, 10, 5}, {"b", 2, 5, 1}, {"c", 3, 5, 9}, {"d", 4, 5, 9}}, "c"},
        {{{"a", 1, 0, 0}}, "a"},
        {{{"a", 1, 3, 0}, {"b", 2, 3, 0}}, "a"},
        {{{"a", 1, 3, 100}, {"b", 2, 2, 0}}, "b"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        auto got = mc::net::chooseSrv(c.in);
        EXPECT_EQ(got ? got->host : "", c.host);
    }
}

// A DNS reply as a server sends it, with name compression.
std::vector<unsigned char> srvReply() {
    std::vector<unsigned char> m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 3, 0, 0, 0, 0};
    // Writes each label as a length byte and its characters, then a zero byte that ends the name.
    auto name = [&](std::vector<std::string> labels) {
        for (auto& l : labels) {
            m.push_back(static_cast<unsigned char>(l.size()));
            m.insert(m.end(), l.begin(), l.end());
        }
        m.push_back(0);
    };
    // DNS numbers are big-endian: 300 becomes the bytes 1 and 44.
    auto u16 = [&](int v) {
        m.push_back(static_cast<unsigned char>(v >> 8));
        m.push_back(static_cast<unsigned char>(v & 255));
    };
    name({"_minecraft", "_tcp", "example", "org"}); // question at offset 12
    u16(33);
    u16(1);
    // rdlen must equal the bytes pushed after the header, since a parser uses it to find the next
    // record. In the first answer, 6 covers three numbers and 16 the name: 3 + 8 + 4 + 1.
    auto answerHeader = [&](int type, int rdlen) {
        u16(0xC00C); // owner: the question's name
        u16(type);
        u16(1);
        u16(0);
        u16(300); // ttl
        u16(rdlen);
    };
    // SRV 10 5 25565 mc.example.org., target written out
    answerHeader(33, 6 + 16);
    u16(10);
    u16(5);
    u16(25565);
    name({"mc", "example", "org"});
    // an A record, not looked at
    answerHeader(1, 4);
    m.insert(m.end(), {127, 0, 0, 1});
    // SRV 5 7 25570 play.example.org., suffix compressed to the question's "example.org"
    answerHeader(33, 6 + 5 + 2);
    u16(5);
    u16(7);
    u16(25570);
    m.push_back(4);
    m.insert(m.end(), {'p', 'l', 'a', 'y'});
    // The top two bits mark a pointer, the rest is an offset from the message start: 12 header
    // bytes, 11 for "_minecraft" and 5 for "_tcp" give 28. Changing anything before "example"
    // moves it.
    u16(0xC000 | 28); // "example.org" inside the question
    return m;
}

// Two of the three answers come back, as the A record is skipped, and priority 5 beats 10. The
// reply is 120 bytes long, so the cuts fall inside the header, at 60 inside the first SRV data,
// and at 119 inside the final pointer; none may yield both records.
TEST(Srv, ParsesAReplyAndPicksItsRecord) {
    auto msg = srvReply();
    auto records = mc::net::parseSrvAnswer(msg.data(), static_cast<int>(msg.size()));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].host, "mc.example.org");
    EXPECT_EQ(records[0].port, 25565);
    EXPECT_EQ(records[0].priority, 10);
    EXPECT_EQ(records[0].weight, 5);
    EXPECT_EQ(records[1].host, "play.example.org");
    auto best = mc::net::chooseSrv(records);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->host, "play.example.org");
    EXPECT_EQ(best->port, 25570);

    // cut short or garbage: nothing, and no read past the end
    for (std::size_t cut : {std::size_t(5), msg.size() / 2, msg.size() - 1})
        EXPECT_TRUE(mc::net::parseSrvAnswer(msg.data(), static_cast<int>(cut)).size() < 2) << cut;
    EXPECT_TRUE(mc::net::parseSrvAnswer(nullptr, 0).empty());
}

} // namespace
