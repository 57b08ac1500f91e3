#pragma once
// An in-process stand-in for the WebRTC stack behind mc::p2p::rtc: two meshes
// in one test process pair their connections through the descriptions they
// exchange over signalling ("fake-pc:<n>"), and their "minecraft" channels
// open when the test allows it. Every object runs its callbacks on a thread of
// its own, with the guarantees the seam promises.

#include <memory>
#include <mutex>
#include <vector>

#include "multiplayer/p2p_rtc.h"

namespace mc::test {

class FakeRtc : public p2p::rtc::Factory {
public:
    FakeRtc();
    ~FakeRtc() override;
    std::shared_ptr<p2p::rtc::PeerConnection> create(const p2p::rtc::Configuration& config) override;

    // When allowed, negotiated pairs open their channels at once; allowing
    // later opens the ones waiting.
    void allowLinks(bool allow);
    // Every open pair reports Failed and its channels close.
    void failLinks();
    // The next channel sends throw.
    void failSends(bool fail);
    int connectionsMade() const;
    std::vector<p2p::rtc::Configuration> configurations() const;

    struct Registry;

private:
    std::shared_ptr<Registry> registry;
};

} // namespace mc::test
