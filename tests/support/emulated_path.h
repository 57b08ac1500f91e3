#pragma once
// A path between the test's namespace and a second one (second_netns.h) made
// in user space, for kernels without a packet emulator: a TUN device on each
// side and a thread that carries the IP packets between them, each way after
// a delay with jitter, at a rate (a queue of bounded time in front of it, full
// means dropped) and with random loss drawn from a seed, so a run can be told
// again. Plain TCP across the same addresses meets the same path.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "support/second_netns.h"

namespace mc::test {

struct PathShape {
    std::chrono::milliseconds delay{0};   // one way
    std::chrono::milliseconds jitter{0};  // each packet's delay is delay ± up to this
    // Packets keep their order (the jitter of a queue, as most paths have);
    // true draws each packet's delay alone, so they overtake each other.
    bool reorder = false;
    double bitsPerSecond = 0;  // 0: no rate limit
    // What may wait for the rate before packets are dropped.
    std::chrono::milliseconds queue{100};
    double loss = 0;  // share of packets dropped, each way
    std::uint32_t seed = 1;
};

class EmulatedPath {
public:
    // Our device gets hereAddress, the second namespace's thereAddress.
    EmulatedPath(SecondNetns& there, PathShape shape, std::string hereAddress = "10.89.0.1",
                 std::string thereAddress = "10.89.0.2");
    ~EmulatedPath();
    bool ready() const;
    // Packets carried and dropped so far, both ways together.
    std::uint64_t carried() const;
    std::uint64_t dropped() const;

    const std::string hereAddress, thereAddress;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace mc::test
