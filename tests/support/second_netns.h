#pragma once
// Inside a test's own namespace (netns.h): a second network namespace joined
// to the first by a veth pair, so that two WebRTC peers in one process reach
// each other over a real link. Namespaces belong to threads here: whatever
// must open its sockets in the second one (a WebRTC factory, whose network
// thread is started where it is made) is made through run().

#include <functional>
#include <memory>
#include <string>

namespace mc::test {

class SecondNetns {
public:
    // Our end gets hereAddress, the other namespace's end thereAddress (/24).
    SecondNetns(std::string hereAddress = "10.88.0.1", std::string thereAddress = "10.88.0.2");
    ~SecondNetns();
    bool ready() const;
    // Runs fn on the thread that lives in the second namespace and waits.
    void run(const std::function<void()>& fn);
    // Takes the other namespace's end of the link down: whatever runs there
    // vanishes without a word.
    void cut();

    const std::string hereAddress, thereAddress;
    // Our end of the link, and the other namespace's.
    static constexpr const char* kHereLink = "olv-here";
    static constexpr const char* kThereLink = "olv-there";
    // Drops every packet both ends send (a queue of no room, the links stay
    // up): whatever runs across hears nothing until hold(false).
    void hold(bool on);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace mc::test
