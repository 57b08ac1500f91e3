#pragma once
// The P2P mesh: while the user is in a network, one signalling WebSocket to
// the backend, one link per other online member (the relay through the
// signalling server, or a direct WebRTC channel when one is open), a local TCP
// proxy per member for its LAN world, and LAN announcements of those worlds to
// the game on this machine.
//
// Events (onEvent, raised on the signalling thread without any lock held):
// "auth_failed", "kicked", "admin:<name>", "error:<text>". Never call connect
// or disconnect from inside onEvent.
//
// disconnect returns at once (state 0, no members): the session's threads end
// behind it, and nothing they still receive comes back. connect waits for
// that end, so two sessions never mix.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mc::p2p {

namespace rtc {
class Factory;
}

// One row of the networks page's member table.
struct PeerStatus {
    std::string id;
    std::string name;
    std::int32_t rttMs = -1;
    // "Нет связи" while nothing came from the member for a few seconds,
    // silentMs then being how long; -1 while it answers.
    std::string link;
    std::int64_t silentMs = -1;
    std::string proxyAddress;
    bool hasLan = false;
    std::string motd;
};

class Mesh {
public:
    Mesh();
    ~Mesh();
    Mesh(const Mesh&) = delete;
    Mesh& operator=(const Mesh&) = delete;

    static Mesh& instance();

    void connect(const std::string& networkId, const std::string& networkName, const std::string& userToken,
                 const std::string& username);
    void disconnect();

    int state() const;
    std::string statusText() const;
    // What a panel shows, read at one moment: a state and a status text read
    // apart may come from either side of a change.
    struct Snapshot {
        int state = 0;
        std::string status;
        std::string networkName;
        std::optional<int> lanPort;
    };
    Snapshot snapshot() const;
    std::string networkId() const;
    std::string networkName() const;
    std::optional<int> lanPort() const;
    void setLanPort(std::optional<int> port);
    std::vector<PeerStatus> peers() const;

    void kickUser(const std::string& username, const std::string& userToken);
    void transferAdmin(const std::string& newAdmin, const std::string& userToken);

    // Where direct links come from; none: every frame goes through the relay.
    // Set before connect.
    void setRtcFactory(std::shared_ptr<rtc::Factory> factory);

    std::function<void(const std::string&)> onEvent;

    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace mc::p2p
