#pragma once
// A port on 127.0.0.1 that refuses connections for as long as the object
// lives: a socket bound to it and never listening holds it, so no other
// program can start answering there (unlike a guessed well-known port).

#include <string>

namespace mc::test {

class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string url() const;

private:
    int fd = -1;
    int port_ = 0;
};

} // namespace mc::test
