#pragma once
// Inside of the mesh: member records, proxied connections and the shared
// state, for the mesh's own files and its tests.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net/net.h"
#include "multiplayer/p2p_mesh.h"
#include "multiplayer/p2p_rtc.h"
#include "multiplayer/ws_client.h"

namespace mc::p2p {

inline constexpr const char* kStatusConnecting = "Подключение…";
inline constexpr const char* kStatusReconnecting = "Переподключение…";
// The server has not been reached once in this session: it is tried again.
inline constexpr const char* kStatusNoServer = "Сервер сетей недоступен — новая попытка…";
// The server ended the session (a kick, a refused sign-in): no new attempt.
inline constexpr const char* kStatusLinkEnded = "Нет связи с сервером сетей";
// The pause before the next attempt to reach the signalling server after the
// link closed: growing from a second, at most kMaxReconnectPause.
inline constexpr auto kMaxReconnectPause = std::chrono::seconds(60);
// A network back after a long outage is used within this: see probeServer.
inline constexpr auto kProbeAfter = std::chrono::seconds(4);
std::chrono::milliseconds reconnectPause(int attempt);
// The signalling server silent this long (pinged meanwhile) is taken as lost
// and a new link is made; members go with it but those whose resumable
// connections wait for them (kConnPatience). The same patience as a direct
// link's (kLinkPatienceMs). The card reads "Переподключение…" from kSilentAfter on.
inline constexpr auto kSignalSilenceLimit = std::chrono::milliseconds(rtc::kLinkPatienceMs);
inline constexpr const char* kStatusDirect = "WebRTC (напрямую)";
inline constexpr const char* kStatusRelay = "Через сервер (relay)";
// A member from whom nothing came for kSilentAfter, on any path (pings go
// every 2 s, so two were not answered).
inline constexpr const char* kStatusNoLink = "Нет связи";
inline constexpr auto kSilentAfter = std::chrono::seconds(5);
// A direct channel that brings nothing for this long is given up: its
// connections end on both sides and the member goes on through the relay. A
// pause shorter than this (a slow path, a short outage) ends nothing.
inline constexpr auto kDirectSilenceLimit = std::chrono::milliseconds(rtc::kLinkPatienceMs);
// A first negotiation not open by then shows the relay, which carries the bytes meanwhile.
inline constexpr auto kDirectSetupLimit = std::chrono::seconds(10);
// After a direct link was lost, the side with the smaller id offers a new one:
// first after kDirectRetryFirst, then at growing pauses up to kDirectRetryLongest.
inline constexpr auto kDirectRetryFirst = std::chrono::seconds(3);
inline constexpr auto kDirectRetryLongest = std::chrono::seconds(30);
// Ids of a member's closed connections remembered, so late frames for them
// never open new ones.
inline constexpr std::size_t kClosedIdsKept = 4096;
inline constexpr std::size_t kMaxPeers = 64;
// Proxied connections open at once, in the whole mesh and per member: each one
// costs a socket, and members past them get "close-conn" for new ids.
inline constexpr std::size_t kMaxConns = 128;
inline constexpr std::size_t kMaxConnsPerPeer = 32;
// Bytes waiting for a local socket that reads slowly. Past kPauseConnAt the
// member is asked to pause that connection, and at kResumeConnAt to go on;
// kMaxConnBacklog holds a game's bursts and what is still on its way when the
// pause arrives, so only a member that ignores pauses passes it (its
// connection ends). kMaxBacklogTotal bounds all connections together.
inline constexpr std::size_t kPauseConnAt = 4 * 1024 * 1024;
inline constexpr std::size_t kResumeConnAt = 1024 * 1024;
inline constexpr std::size_t kMaxConnBacklog = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxBacklogTotal = 256 * 1024 * 1024;
// One member's connections together: a share of the whole, so no member,
// whatever it sends, leaves the others without room.
inline constexpr std::size_t kMaxBacklogPerPeer = kMaxBacklogTotal / 4;
// A local socket that takes no byte for this long while bytes wait for it
// ends its connection.
inline constexpr auto kConnStallLimit = std::chrono::seconds(30);
// New connection ids a member may open on the hosting side: a burst, then a
// few a second; past that each one gets "close-conn".
// Connections that survive a change of path: bytes sent and not yet
// acknowledged are kept for a resend (at most kResendWindow per connection; a
// full window stops the reading of its socket), acknowledged every kAckEvery
// bytes and at the end of each burst.
inline constexpr std::size_t kResendWindow = 2 * 1024 * 1024;
inline constexpr std::size_t kAckEvery = 256 * 1024;
// A direct link that brought nothing for kDirectStallAfter (pings go every
// 2 s), or whose acknowledgements of a connection's bytes stopped that long
// while the relay is there, no longer carries connections: they go on through
// the relay, and the link is tried for them again after kDirectDoubtFor.
inline constexpr auto kDirectStallAfter = std::chrono::seconds(4);
inline constexpr auto kDirectDoubtFor = std::chrono::seconds(10);
// What each path delivers, measured on the connections themselves: the rate of
// acknowledged bytes over kRateSpan while a connection's window stayed at least
// half full (the path, not the game, was the limit), and the round trip of a
// burst's acknowledgement. A direct link that delivers less than half of what
// the relay did, or answers kSlowerBy slower, hands its connections to the
// relay for kDirectDoubtFor, then is measured anew.
inline constexpr auto kRateSpan = std::chrono::seconds(1);
// One patience for a connection, whatever its paths: each path (the direct
// link, the signalling link that carries the relay) is given up after
// rtc::kLinkPatienceMs of silence, and the connection waits that long plus
// the time a path that came back takes to carry its bytes again (a new
// signalling link, a rejoin under a new id, a first acknowledgement).
inline constexpr auto kPathBackWithin = std::chrono::seconds(15);
inline constexpr auto kConnPatience = std::chrono::milliseconds(rtc::kLinkPatienceMs) + kPathBackWithin;
inline constexpr auto kSlowerBy = std::chrono::milliseconds(100);
// A connection held back by the direct link while the relay was never
// measured goes through the relay this long (once per member), losing
// nothing; then the two rates decide.
inline constexpr auto kRelayTrialFor = std::chrono::seconds(3);
inline constexpr double kNewConnBurst = 16;
// A connection's channel that holds more than kChannelQueueTime of the path's
// measured pace (at least the floor, before any is measured or on a slow
// path) is not read: its game socket fills and the game waits, and what it
// sends next is never seconds behind. The channels of a member share one
// association, which picks among them in turn, so a game's bytes wait behind
// at most this much of its own channel's queue.
inline constexpr auto kChannelQueueTime = std::chrono::milliseconds(200);
inline constexpr std::size_t kChannelQueueFloor = 32 * 1024;
// Five channels at the ceiling stay well inside the association's shared queue.
inline constexpr std::size_t kChannelQueueCeiling = 8 * 1024 * 1024;
std::size_t channelBound(double bytesPerSecond);
inline constexpr double kNewConnsPerSecond = 4;

using SteadyClock = std::chrono::steady_clock;

inline std::int64_t clockTicks(SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct Peer {
    std::string id;
    std::string name;
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::DataChannel> dc;  // under linkLock
    std::atomic<bool> dcOpen{false};
    // Channels beside dc, each its own stream of the association: a direct
    // connection keeps to one, so its bulk never queues another connection's
    // bytes or the pings on dc. Under linkLock; a lane not open is not used.
    static constexpr int kLanes = 4;
    std::array<std::shared_ptr<rtc::DataChannel>, kLanes> lanes;
    std::array<std::atomic<bool>, kLanes> laneOpen{};
    std::atomic<unsigned> nextLane{0};
    // The member said its build takes lanes: only then are they opened to it
    // (a member of the one-channel protocol takes every channel for its only one).
    std::atomic<bool> takesLanes{false};
    // The member said its build resumes connections on another path (see Conn::resumable).
    std::atomic<bool> resumes{false};
    // Impl::now as nanoseconds: until then connections keep off the direct link,
    // which left one of them without acknowledgements; 0: none.
    std::atomic<std::int64_t> directDoubtUntil{0};
    // Pump only: what each path delivered ([0] relay, [1] direct), 0 while not known.
    std::array<double, 2> pathRate{};
    std::array<double, 2> pathRttMs{};
    // Pump only: a connection the direct link held back already tried the
    // relay once, so the relay's rate is measured, not assumed.
    bool relayTried = false;
    // Under the mesh lock: the connection whose channels this side opened, and
    // whether its lanes are open already.
    const rtc::PeerConnection* offeredPc = nullptr;
    bool lanesOffered = false;
    std::atomic<std::int32_t> rttMs{-1};
    std::string status = kStatusConnecting;  // under linkLock
    // Impl::now as nanoseconds: the last frame from the member on any path,
    // and the last one on its channel (or when the channel opened); 0: not known.
    std::atomic<std::int64_t> heardAt{0}, heardDirectAt{0};
    // Under the mesh lock: when the current negotiation began, when the next
    // one is due after a lost link (none: nothing to retry), and how many
    // retries came since the last open channel.
    SteadyClock::time_point linkStartedAt;
    std::optional<SteadyClock::time_point> directRetryAt;
    int directRetries = 0;
    // Under the mesh lock: since when the signalling server no longer lists the
    // member (it left, or our own link to the server was lost); none: listed.
    // Such a record stays only while its resumable connections wait for the
    // member to come back (see joinPeer), at most kConnPatience.
    std::optional<SteadyClock::time_point> unlistedSince;
    // Under the mesh lock: ids of this member's connections that were closed, oldest first.
    std::set<std::uint32_t> closedIds;
    std::deque<std::uint32_t> closedOrder;
    // Under the mesh lock: the connection whose channel closed, failed or went
    // silent; the tick closes it (never from inside its own callbacks).
    const rtc::PeerConnection* failedPc = nullptr;
    std::string proxyHost;
    int proxyPort = 0;
    net::Socket proxySocket = net::kInvalidSocket;
    bool hasLan = false;
    std::string motd;
    net::Socket lanSocket = net::kInvalidSocket;
    // When multicast is routed through a real interface, announcements come
    // from its address (they still never leave the machine); the proxy then
    // also listens there (local clients only) and the datagram names that port.
    std::string lanHost;
    int lanProxyPort = 0;
    net::Socket lanProxySocket = net::kInvalidSocket;
    std::vector<std::pair<std::string, std::string>> pendingCandidates;
    std::mutex linkLock;
    // Hosting side, under the mesh lock: the member's allowance of new
    // connection ids, and the ids refused since the last one it was given.
    // Bytes waiting in this member's connections (kMaxBacklogPerPeer).
    std::shared_ptr<std::atomic<std::size_t>> backlogBytes = std::make_shared<std::atomic<std::size_t>>(0);
    double connAllowance = 0;
    std::optional<SteadyClock::time_point> connAllowanceAt;  // none: the whole burst
    long connsRefusedFast = 0;
};

// A channel or connection let go: silenced first, so it reports nothing more.
template <class Link>
void silenceAndClose(const std::shared_ptr<Link>& link) {
    if (!link) return;
    link->resetCallbacks();
    try {
        link->close();
    } catch (...) {
    }
}

// The lanes taken out of a peer (its linkLock held), each then closed by the caller.
inline std::vector<std::shared_ptr<rtc::DataChannel>> takeLanes(Peer& peer) {
    std::vector<std::shared_ptr<rtc::DataChannel>> out;
    for (int i = 0; i < Peer::kLanes; ++i) {
        peer.laneOpen[static_cast<std::size_t>(i)] = false;
        if (auto& lane = peer.lanes[static_cast<std::size_t>(i)]) out.push_back(std::exchange(lane, nullptr));
    }
    return out;
}

// What waits for a local socket, in the pieces it came in (no copying of
// what is left each time the socket takes some).
struct Backlog {
    std::deque<std::string> pieces;
    std::size_t frontTaken = 0;  // bytes of pieces.front() already written
    std::size_t size = 0;        // bytes waiting
};

// The socket is closed only with the last reference, so shutting it down to
// wake the pump can never hit a reused descriptor. Nothing ever blocks on it:
// reads and writes are non-blocking, done by the pump or by whoever delivers
// the member's bytes.
struct Conn {
    Conn() = default;
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    std::uint32_t id = 0;
    // Its member; under the mesh lock once registered (a member that rejoins
    // under a new id takes its connections along).
    std::string peerId;
    net::Socket sock = net::kInvalidSocket;
    std::atomic<bool> closed{false};
    // The path of this connection's frames. Fixed at creation, so its bytes never
    // overtake each other on two paths, unless it is resumable: then the pump
    // moves it and sends again what was not acknowledged.
    std::atomic<bool> direct{false};
    // Its bytes carry offsets and are acknowledged (a member that takes them,
    // fixed at creation): a lost path ends nothing, a new one goes on from the
    // last acknowledged byte.
    bool resumable = false;
    // Sending side, pump only: bytes read from the socket so far, those kept
    // for a resend (from unackedBase on), and whether the socket ended (the
    // connection then closes once the member acknowledged everything).
    std::uint64_t sentAt = 0;
    std::deque<std::string> unacked;
    std::uint64_t unackedBase = 0;
    bool localEnded = false;
    // When the acknowledgements last moved on (or the wait for one began).
    SteadyClock::time_point ackProgressAt;
    // Pump only, the measures of its path: a span with the window at least
    // half full (from rateBase, none: not in one), and a burst sent into an
    // empty window awaiting its acknowledgement (offset 0: none).
    std::optional<SteadyClock::time_point> rateFrom;
    // Until then it goes through the relay to measure it, since when, and
    // from which acknowledged offset (pump only).
    SteadyClock::time_point relayTrialUntil{};
    std::optional<SteadyClock::time_point> relayTrialFrom;
    std::uint64_t relayTrialBase = 0;
    // When its full channel last held its socket back (pump only).
    SteadyClock::time_point heldAt{};
    std::uint64_t rateBase = 0;
    SteadyClock::time_point probeAt;
    std::uint64_t probeUntil = 0;
    // What the member acknowledged, and sentAt for the threads that check it.
    std::atomic<std::uint64_t> ackedAt{0};
    std::atomic<std::uint64_t> sentTotal{0};
    // The path changed: what was not acknowledged goes out again (pump).
    std::atomic<bool> rewind{false};
    // Receiving side, under writeLock: bytes handed to the socket or its
    // backlog, and the offset last acknowledged.
    std::uint64_t recvAt = 0;
    std::uint64_t ackSentAt = 0;
    // Its channel once its first direct frame went: 0 dc, n the lane n - 1; -1 none yet.
    std::atomic<int> lane{-1};
    // Hosting side: the LAN world's port, and when connecting to it gives up.
    int worldPort = 0;
    SteadyClock::time_point connectBy;
    // The member asked us to stop reading this connection for now.
    std::atomic<bool> pausedByPeer{false};
    // We asked the member to pause it (pump only).
    bool pauseAsked = false;
    // Resumable: pause and go-on notices are numbered, since two paths may
    // deliver them out of order; the last number asked (pump) and taken.
    std::uint32_t flowAsked = 0;
    std::uint32_t flowTaken = 0;  // under writeLock
    // Bytes waiting in every connection of the mesh, and in those of the
    // member; none in a bare record.
    std::shared_ptr<std::atomic<std::size_t>> pool;
    std::shared_ptr<std::atomic<std::size_t>> peerPool;
    // One write at a time (frames may come from the channel's and the relay's
    // threads, and the pump flushes).
    std::mutex writeLock;
    bool connecting = false;  // under writeLock
    Backlog backlog;          // under writeLock
    // Under writeLock: when the socket last took bytes, or the wait began.
    SteadyClock::time_point progressAt;
};

struct Mesh::Impl {
    explicit Impl(Mesh* owner);
    ~Impl();

    std::recursive_mutex mutex;
    // Its own lock, held only to copy or swap the pointer: WebRTC callbacks
    // send signalling while the mesh lock may be held by whoever resets them.
    std::mutex wsMutex;
    std::shared_ptr<WsClient> ws;  // under wsMutex; senders copy it
    std::map<std::string, std::shared_ptr<Peer>> peers;
    std::map<std::uint32_t, std::shared_ptr<Conn>> conns;
    std::string networkId, networkName, userToken, username, peerId;
    int state = 0;
    std::string status;
    std::optional<int> lanPort;
    std::atomic<bool> running{false};
    // From disconnect until its leave finished: the old session's threads may
    // still call in, and nothing new (member, connection, state) is taken from them.
    // Written under mutex.
    std::atomic<bool> leaving{false};
    std::thread tickThread;
    // Ends the left session off the caller's thread (UI thread only).
    std::thread leaver;
    std::mt19937 rng;
    Mesh* owner;
    std::shared_ptr<rtc::Factory> rtcFactory;
    // The program's mesh starts the WebRTC library with its first peer link,
    // once: a launcher that never joins a network never pays for it.
    bool startRtcOnUse = false;
    std::once_flag rtcStarted;
    std::shared_ptr<rtc::Factory> factory();

    // Detached accept threads still running; a leave waits for them.
    std::mutex threadsMutex;
    std::condition_variable threadsCv;
    int helperThreads = 0;
    void startHelper(std::function<void()> body);
    void waitHelpers();

    // The tick's sleep, replaceable in tests; returns early once running is false.
    std::function<void(int ms)> sleepFor;
    std::mutex tickMutex;
    std::condition_variable tickCv;
    // Times the tick's sleep woke up, for the tests of an idle session's cost.
    std::atomic<long> tickWakeups{0};
    // Sets running to false and wakes the tick's sleep.
    void stopTick();
    // Reconnection, under mutex: attempts since the link was last up, when
    // the next is due (none: no link lost), and whether the server still
    // takes us (false after "kicked" or "auth_failed").
    int reconnects = 0;
    std::optional<SteadyClock::time_point> reconnectAt;
    bool mayReconnect = true;
    // The server said "connected" at least once in this session: a close is a
    // lost link, not a server never reached.
    bool linkWasUp = false;
    std::function<std::chrono::milliseconds(int attempt)> reconnectPauseFor = reconnectPause;
    // Under mutex: this session's earlier peer ids; the server may still list
    // one of them (its link not yet timed out), and it is never a member.
    std::set<std::string> ownIds;
    // While a reconnect waits longer than kProbeAfter, the server's port is
    // tried every few ticks; an answer makes the attempt due at once (once per
    // scheduled attempt, so a server that takes connections but refuses the
    // session is not asked more than twice as often).
    bool probeUsed = false, probedAttempt = false;  // under mutex
    // Tries the signalling server's host and port (tick thread); tests replace it.
    std::function<bool()> probeServer;
    // Whether the machine's networks changed since the last call (tick
    // thread): made by the first connect, in its thread's namespace, unless a
    // test set it.
    std::function<bool()> networkChanged;
    // Under mutex: when the last attempt began (none: the link is up or
    // waits), and whether a probe found the server unreachable since then or
    // during the wait before it. A network that is back (a change seen, or
    // such a server answering again) ends the wait with the back-off reset,
    // and replaces an attempt stuck connecting since before it came back.
    std::optional<SteadyClock::time_point> attemptAt;
    bool serverWasUnreachable = false;
    void probeIfWaiting(long count);
    // The clock of connection deadlines, stalls and allowances; replaceable in
    // tests before the first connection.
    std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
    // The signalling link's keep-alive (kSignalSilenceLimit); tests shorten it.
    std::chrono::milliseconds signalSilenceLimit = kSignalSilenceLimit;
    // How long a silent direct channel is kept (kDirectSilenceLimit); tests shorten it.
    std::chrono::milliseconds directSilenceLimit = kDirectSilenceLimit;
    // Bytes waiting in all connections (kMaxBacklogTotal).
    std::shared_ptr<std::atomic<std::size_t>> backlogPool = std::make_shared<std::atomic<std::size_t>>(0);
    // This build offers lanes; tests turn it off to play a member of the one-channel protocol.
    bool offersLanes = true;
    // This build resumes connections on another path; tests turn it off to play an older member.
    bool offersResume = true;
    // A resumable connection whose bytes nobody acknowledges for this long ends
    // on both sides (kConnPatience); tests shorten it.
    std::chrono::milliseconds resumePatience = kConnPatience;
    // The relay is tried where the direct link holds a connection back
    // (kRelayTrialFor); tests whose relay is this machine's loopback turn it off.
    bool triesRelay = true;
    // A member's allowance of new connection ids; tests of other bounds lift it.
    double newConnBurst = kNewConnBurst;
    double newConnsPerSecond = kNewConnsPerSecond;

    // lifecycle
    struct Left {
        std::shared_ptr<WsClient> ws;
        std::thread tick;
        std::map<std::string, std::shared_ptr<Peer>> peers;
        std::map<std::uint32_t, std::shared_ptr<Conn>> conns;
    };
    // Closes what disconnect took out, in order: the signalling socket (its
    // thread ends), the tick, the members, their connections, the helpers.
    void leave(Left left);
    void raise(const std::string& event);
    std::shared_ptr<WsClient> wsRef();
    // A signalling client whose callbacks lead here.
    std::shared_ptr<WsClient> makeLink();
    // The link closed on its own (receive thread of that client): the members
    // go, the state shows the wait and the next attempt is set.
    void linkLost(const WsClient* link, const std::string& reason);
    // Opens a new link once the pause is over (tick thread).
    void reconnectIfDue();
    bool sendText(const nlohmann::json& message);

    // signalling
    void onSignal(const std::string& text);
    // This session's id now or before a reconnect.
    bool isOwnId(const std::string& id);
    void onRelayFrame(const std::string& bytes);
    void sendInit();
    // Tells the member through the relay that this build resumes connections.
    void sayResumes(const std::shared_ptr<Peer>& peer);
    void sendSignal(const nlohmann::json& message);
    void broadcastLan();
    void handleRtcSignal(const std::string& type, const nlohmann::json& msg);

    // members and links
    std::shared_ptr<Peer> getOrCreatePeer(const std::string& id, const std::string& name);
    std::shared_ptr<Peer> findPeer(const std::string& id);
    void removePeer(const std::string& id);
    // Closes a member's proxy, announcement socket, channel and connection.
    void dropPeer(const std::shared_ptr<Peer>& peer);
    std::shared_ptr<rtc::PeerConnection> makePc(const std::shared_ptr<Peer>& peer);
    // Stores a new connection in the member's record, or closes it when the member is gone.
    void adoptPc(const std::shared_ptr<Peer>& peer, const std::shared_ptr<rtc::PeerConnection>& pc);
    void setupDc(const std::shared_ptr<Peer>& peer, std::shared_ptr<rtc::DataChannel> channel);
    void setupLane(const std::shared_ptr<Peer>& peer, int lane, std::shared_ptr<rtc::DataChannel> channel);
    // The offering side's first channel, dc.
    void openChannels(const std::shared_ptr<Peer>& peer, const std::shared_ptr<rtc::PeerConnection>& pc);
    // Opens the lanes on the connection this side offered (once stored in pc),
    // when the member said it takes them; again for each new offer.
    void openLanes(const std::shared_ptr<Peer>& peer);
    // The member's channel closed, failed or went silent (pc: that link's
    // connection; none: the current one): the connections on it end on both
    // sides and the member goes on through the relay. The tick closes the
    // link and tries a new one later.
    void directLost(const std::shared_ptr<Peer>& peer, const rtc::PeerConnection* pc);
    // Offers a new direct link (tick thread; the side with the smaller id).
    void retryDirect(const std::shared_ptr<Peer>& peer);
    // The member's direct connections, closed with a notice through the relay.
    void endDirectConns(const std::string& peerId);
    // Remembers a closed connection id of the member (mutex held).
    void rememberClosed(Peer& peer, std::uint32_t id);
    // The server lists the member (peer_list, peer_joined): its record, made
    // when new. An account has one record: one of its older sessions (its
    // link to the server was lost, it came back under a new id) goes at once,
    // and its resumable connections go on with this one from the last
    // acknowledged byte. Null when no record can be made.
    std::shared_ptr<Peer> joinPeer(const std::string& id, const std::string& name);
    // The server no longer lists the member: its record stays while resumable
    // connections wait for it, else it goes.
    void unlistPeer(const std::string& id);
    // Whether the member has a resumable connection still open (mutex held).
    bool holdsResumable(const std::string& peerId);
    // Records the server does not list go once no connection waits for them
    // or past kConnPatience without a word from the member (tick thread).
    void forgetUnlisted();
    // Every resumable connection sends again what was not acknowledged: the
    // relay it went by is a new link, and what the old one held is gone.
    void rewindAll();

    // frames
    void sendToPeer(const std::shared_ptr<Peer>& peer, const std::string& frame);
    // Over the fixed path of a connection: the channel when direct (false when it is not open).
    // A connection's frames (conn set) go on its own channel when direct.
    bool sendOnPath(const std::shared_ptr<Peer>& peer, bool direct, std::string_view frame, Conn* conn = nullptr);
    void sendControl(const std::shared_ptr<Peer>& peer, const nlohmann::json& message);
    // viaRelay: the frame came through the signalling server.
    void onPeerMessage(const std::string& sender, const char* data, std::size_t n, bool viaRelay = false);
    void onControl(const std::string& sender, const nlohmann::json& message);

    // proxies
    void startProxy(const std::shared_ptr<Peer>& peer);
    void acceptLoop(std::weak_ptr<Peer> peer, net::Socket listener, bool localOnly);
    void onConnData(const std::string& sender, std::uint32_t id, const char* data, std::size_t n);
    // Starts connecting to the LAN world and registers the connection (mutex
    // held); null with the error text when even that fails.
    std::shared_ptr<Conn> openToWorld(const std::string& sender, std::uint32_t id, int port, std::string& error,
                                      bool resumable = false);
    // Finds the connection for bytes from the member, opening it to the LAN
    // world when it is new; null when there is none (refused ones answered).
    // A resumable connection opens only with its first byte (offset 0): later
    // bytes of an id this side never had are refused.
    std::shared_ptr<Conn> connForData(const std::string& sender, std::uint32_t id, bool resumable,
                                      std::uint64_t offset = 0);

    // resumable connections (p2p_resume.cpp)
    // Bytes at offset for the connection; acknowledged on the path they came by.
    void onSeqData(const std::string& sender, std::uint32_t id, std::uint64_t offset, const char* data,
                   std::size_t n, bool viaRelay);
    void onConnAck(const std::string& sender, std::uint32_t id, std::uint64_t offset);
    // Keeps what the pump read for a resend and sends it on the connection's path.
    // frame: kSeqDataHeader bytes of room, then the n bytes read.
    void sendSeq(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Peer>& peer, char* frame, std::size_t n);
    // Each pump round: lets acknowledged bytes go, moves the connection to the
    // path that delivers, sends again what a lost path held, ends it past the
    // patience or once its closed socket's last bytes arrived. The pump's
    // wait in ms until it needs to look again (-1: no need).
    int tendSeq(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Peer>& peer);
    // Whether its resend window has room for another read.
    static bool seqHasRoom(const Conn& conn);
    // Whether the lane (1..kLanes) holds bytes not yet sent.
    static bool laneHoldsOthers(Peer& peer, int lane);
    // The direct link carries connections now.
    bool directCarries(const Peer& peer);
    // Whether a new connection with this member stays within the bounds (mutex held).
    bool roomForConn(const std::string& peerId);
    // Takes one new connection id from the member's allowance (mutex held);
    // false past it, with one log line for the first refusal.
    bool allowNewConn(Peer& peer);
    // Adds to conns and lets the pump watch it (mutex held).
    void registerConn(const std::shared_ptr<Conn>& conn);
    // Closes the connection with that id (only when it is still that one).
    void closeConn(std::uint32_t id, bool notifyPeer, const Conn* only = nullptr);
    std::size_t connsOf(const std::string& peerId);

    // The pump: one thread moving the bytes of every proxied connection.
    std::thread pumpThread;  // under mutex
    std::atomic<bool> pumpStop{false};
    int pumpWake = -1;       // eventfd, for the pump's lifetime
    void startPump();        // mutex held
    void wakePump();
    void stopPump();
    void pumpLoop();
    // Reads what the socket holds and sends it on as one data frame.
    void pumpRead(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Peer>& peer, char* buf);
    // Whether the member's channel has room for more of this connection's bytes.
    bool channelHasRoom(Conn& conn, const std::shared_ptr<Peer>& peer, int& timeoutMs);
    // Asks the member to pause or go on with a connection that waits on its
    // local socket (pump only, so the two never overtake each other).
    void askFlow(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Peer>& peer, std::size_t queued);

    // maintenance
    void tickLoop();
    void tick(long count);
    // Gives up silent channels, shows a first negotiation that takes too
    // long as the relay, and retries lost direct links that are due.
    void watchLinks();
    void announce(const std::shared_ptr<Peer>& peer);
};

// "Вы хост (порт N)" or "В сети. Ожидание LAN-игр…".
std::string hostStatusText(const std::optional<int>& port);

// Hands the bytes to the socket without waiting; what it does not take yet
// waits in the backlog (waiting set). False when the connection must end: it
// is closed, the socket failed, or the backlog would pass kMaxConnBacklog (or
// the pool's kMaxBacklogTotal, or the member's kMaxBacklogPerPeer).
bool writeConn(Conn& conn, const char* data, std::size_t n, SteadyClock::time_point now, bool* waiting = nullptr);
// The same with writeLock held.
bool writeConnLocked(Conn& conn, const char* data, std::size_t n, SteadyClock::time_point now, bool* waiting);
// Writes as much of the backlog as the socket takes (writeLock held); false on failure.
bool flushConn(Conn& conn, SteadyClock::time_point now);
// Sets closed, lets the backlog go and shuts the socket down; false when it
// was closed already.
bool endConn(Conn& conn);

} // namespace mc::p2p
