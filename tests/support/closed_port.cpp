#include "support/closed_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace mc::test {

int closedPort() {
    // Bound without SO_REUSEADDR and never closed: nobody binds the port
    // after us, and with no listen() the kernel refuses every connection.
    static const int port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no closed port: " + std::string(std::strerror(errno)));
        return static_cast<int>(ntohs(a.sin_port));
    }();
    return port;
}

std::string closedUrl() { return "http://127.0.0.1:" + std::to_string(closedPort()); }

} // namespace mc::test
