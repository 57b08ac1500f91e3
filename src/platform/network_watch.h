#pragma once
// The machine's networks changing: an interface, an address or a route came
// or went, as the kernel's routing messages tell it. A session waiting for
// its server reads it to try again at once when a network comes back.

namespace mc::platform {

class NetworkWatch {
public:
    // Listens in the calling thread's network namespace; where the kernel
    // refuses, it never reports a change.
    NetworkWatch();
    ~NetworkWatch();
    NetworkWatch(const NetworkWatch&) = delete;
    NetworkWatch& operator=(const NetworkWatch&) = delete;
    // Whether anything changed since the last call; takes what waits, never blocks.
    bool changed();

private:
    int fd = -1;
};

} // namespace mc::platform
