#pragma once
// The WebRTC operations the mesh uses, as a seam: the direct links plug in
// behind it, tests use an in-process fake. Without a factory the mesh runs on
// the relay alone.
//
// Guarantees an implementation gives:
// - A channel's open event that happened before onOpen was installed is
//   delivered when the handler is installed; messages that arrived before
//   onMessage was installed are delivered to it once installed.
// - Replacing or resetting handlers/callbacks waits until a running one has
//   returned (unless called from inside that very callback); none runs after.
// - Dropping the last reference to a channel resets its handlers.
// - Callbacks run on the implementation's own threads.
//
// What the mesh promises in return: it calls no operation of a PeerConnection
// or DataChannel (handlers, negotiation, send, close) while it holds a lock
// of its own, so an implementation may block in any of them and hold its own
// locks while a callback runs. The callbacks may take the mesh's locks; the
// local-description and local-candidate callbacks take none of them.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mc::p2p::rtc {

// How long a path may stay silent before its link is given up, by the
// implementation (a connection whose checks go unanswered) and by the mesh
// alike: the game itself waits 30 s for a keep-alive, a drop shorter than
// this ends no game connection.
inline constexpr int kLinkPatienceMs = 60'000;

struct Description {
    std::string sdp;
    std::string type;  // "offer", "answer", ...
};

struct Candidate {
    std::string candidate;
    std::string mid;
};

struct IceServer {
    std::string url;
};

struct Configuration {
    std::vector<IceServer> iceServers;
};

// Numbered as the library numbers its connection states.
enum class State : int { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };

class DataChannel {
public:
    virtual ~DataChannel() = default;
    virtual std::string label() const = 0;
    virtual void onOpen(std::function<void()> cb) = 0;
    virtual void onClosed(std::function<void()> cb) = 0;
    // Text and byte messages alike, as bytes.
    virtual void onMessage(std::function<void(const std::string&)> cb) = 0;
    virtual void resetCallbacks() = 0;
    // Queues the bytes and returns; throws std::runtime_error when it cannot.
    virtual void send(const std::string& bytes) = 0;
    virtual std::size_t bufferedAmount() const = 0;
    // Bytes handed over and not yet on the wire: the channel's own queue and
    // what its stream still holds inside the association, whose queue the
    // channels share.
    virtual std::size_t queuedAmount() const { return bufferedAmount(); }
    // Bytes a second the association put on the wire while bytes waited for
    // it (so the path's pace, not the senders'); 0 while not measured yet.
    virtual double sendRate() const { return 0; }
    virtual void close() = 0;
};

class PeerConnection {
public:
    virtual ~PeerConnection() = default;
    virtual void onLocalDescription(std::function<void(const Description&)> cb) = 0;
    virtual void onLocalCandidate(std::function<void(const Candidate&)> cb) = 0;
    virtual void onStateChange(std::function<void(State)> cb) = 0;
    virtual void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> cb) = 0;
    // Throw std::runtime_error on text the implementation refuses.
    virtual void setRemoteDescription(const Description& d) = 0;
    virtual void addRemoteCandidate(const Candidate& c) = 0;
    virtual bool hasRemoteDescription() const = 0;
    // Reliable, ordered, negotiated in-band; the first one triggers the offer.
    virtual std::shared_ptr<DataChannel> createDataChannel(const std::string& label) = 0;
    virtual void resetCallbacks() = 0;
    virtual void close() = 0;
};

class Factory {
public:
    virtual ~Factory() = default;
    virtual std::shared_ptr<PeerConnection> create(const Configuration& config) = 0;
};

} // namespace mc::p2p::rtc
