#pragma once
// Like the game's LAN list: a UDP socket on port 4445 joined to 224.0.2.60,
// reading announcements.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace mc::test {

struct LanListener {
    // Joins on the interface of that IPv4 address; empty: where the routing table says.
    explicit LanListener(const std::string& interfaceAddress = {}) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(4445);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ip_mreq m{};
        inet_pton(AF_INET, "224.0.2.60", &m.imr_multiaddr);
        if (!interfaceAddress.empty()) inet_pton(AF_INET, interfaceAddress.c_str(), &m.imr_interface);
        joined = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~LanListener() { ::close(fd); }
    LanListener(const LanListener&) = delete;
    LanListener& operator=(const LanListener&) = delete;

    // The next datagram whose text contains needle: (text, source address).
    std::optional<std::pair<std::string, std::string>> next(const std::string& needle, std::chrono::milliseconds t) {
        auto end = std::chrono::steady_clock::now() + t;
        while (std::chrono::steady_clock::now() < end) {
            char buf[1500];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            std::string text(buf, static_cast<std::size_t>(n));
            char addr[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
            if (text.find(needle) != std::string::npos) return std::make_pair(text, std::string(addr));
        }
        return std::nullopt;
    }

    int fd = -1;
    bool bound = false, joined = false;
};

} // namespace mc::test
