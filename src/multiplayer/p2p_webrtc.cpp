// The mesh's WebRTC seam on the reference WebRTC library (tg_owt build).
//
// The library calls its observers on its signalling thread. Those observers
// only queue events; every callback into the mesh runs on one thread of our
// own per connection (shared by its channels), so the mesh may block or call
// back into the library from a callback without holding up the library. That
// thread also gives the guarantees the seam promises: a late open handler
// still sees the open, early messages wait for the message handler, and
// resetting a handler waits for a running one.

#include "multiplayer/p2p_webrtc.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "api/create_peerconnection_factory.h"
#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/transport/sctp_transport_factory_interface.h"
#include "media/sctp/dcsctp_transport.h"
#include "net/dcsctp/public/dcsctp_socket_factory.h"
#include "pc/dtls_transport.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"
#include "system_wrappers/include/clock.h"

#include "core/base/log.h"

namespace mc::p2p {

namespace {

namespace seam = mc::p2p::rtc;

// The library closes a channel whose send queue would pass 16 MiB; refusing
// the message first keeps the channel and lets the caller decide.
constexpr std::uint64_t kMaxQueued = 16ull * 1024 * 1024 - kWebRtcMaxMessage;

// What one association's sending side shows the mesh: per stream, the bytes
// it holds that are not on the wire yet, and the pace at which it puts bytes
// on the wire while some wait (the path's pace: congestion window and acks).
struct Pace {
    mutable std::mutex mutex;
    std::map<int, std::size_t> queued;  // by stream id
    std::atomic<double> rate{0};        // bytes a second; 0: not measured yet

    std::size_t queuedOn(int stream) const {
        std::lock_guard lock(mutex);
        auto it = queued.find(stream);
        return it == queued.end() ? 0 : it->second;
    }
};

// Each association's Pace, by the DTLS transport it runs on: the only thing
// the association and its connection both know.
struct PaceBook {
    std::mutex mutex;
    std::map<const void*, std::weak_ptr<Pace>> byTransport;

    void add(const void* transport, std::shared_ptr<Pace> pace) {
        std::lock_guard lock(mutex);
        for (auto it = byTransport.begin(); it != byTransport.end();)
            it = it->second.expired() ? byTransport.erase(it) : std::next(it);
        byTransport[transport] = std::move(pace);
    }
    std::shared_ptr<Pace> find(const void* transport) {
        std::lock_guard lock(mutex);
        auto it = byTransport.find(transport);
        return it == byTransport.end() ? nullptr : it->second.lock();
    }
};

// The association's socket as the library made it, watched: after every call
// that can move bytes (a send, a packet, a timer) it notes what each stream
// still holds and how fast the queue drains. Network thread only, like the
// socket itself; the Pace is what other threads read.
class PacedSocket : public dcsctp::DcSctpSocketInterface {
public:
    PacedSocket(std::unique_ptr<dcsctp::DcSctpSocketInterface> inner, std::shared_ptr<Pace> pace)
        : inner(std::move(inner)), pace(std::move(pace)) {}

    void ReceivePacket(::rtc::ArrayView<const uint8_t> data) override {
        inner->ReceivePacket(data);
        note();
    }
    void HandleTimeout(dcsctp::TimeoutID id) override {
        inner->HandleTimeout(id);
        note();
    }
    void Connect() override { inner->Connect(); }
    void RestoreFromState(const dcsctp::DcSctpSocketHandoverState& state) override { inner->RestoreFromState(state); }
    void Shutdown() override { inner->Shutdown(); }
    void Close() override { inner->Close(); }
    dcsctp::SocketState state() const override { return inner->state(); }
    const dcsctp::DcSctpOptions& options() const override { return inner->options(); }
    void SetMaxMessageSize(size_t size) override { inner->SetMaxMessageSize(size); }
    void SetStreamPriority(dcsctp::StreamID id, dcsctp::StreamPriority p) override { inner->SetStreamPriority(id, p); }
    dcsctp::StreamPriority GetStreamPriority(dcsctp::StreamID id) const override {
        return inner->GetStreamPriority(id);
    }
    dcsctp::SendStatus Send(dcsctp::DcSctpMessage message, const dcsctp::SendOptions& options) override {
        const auto stream = message.stream_id();
        const auto size = message.payload().size();
        auto status = inner->Send(std::move(message), options);
        if (status == dcsctp::SendStatus::kSuccess) {
            accepted += size;
            streams[stream.value()] = stream;
        }
        note();
        return status;
    }
    dcsctp::ResetStreamsStatus ResetStreams(::rtc::ArrayView<const dcsctp::StreamID> ids) override {
        auto status = inner->ResetStreams(ids);
        note();
        return status;
    }
    size_t buffered_amount(dcsctp::StreamID id) const override { return inner->buffered_amount(id); }
    size_t buffered_amount_low_threshold(dcsctp::StreamID id) const override {
        return inner->buffered_amount_low_threshold(id);
    }
    void SetBufferedAmountLowThreshold(dcsctp::StreamID id, size_t bytes) override {
        inner->SetBufferedAmountLowThreshold(id, bytes);
    }
    absl::optional<dcsctp::Metrics> GetMetrics() const override { return inner->GetMetrics(); }
    dcsctp::HandoverReadinessStatus GetHandoverReadiness() const override { return inner->GetHandoverReadiness(); }
    absl::optional<dcsctp::DcSctpSocketHandoverState> GetHandoverStateAndClose() override {
        return inner->GetHandoverStateAndClose();
    }

private:
    using Clock = std::chrono::steady_clock;
    // A drain is measured over at least this long, and only while bytes
    // waited all along (an idle sender says nothing about the path).
    static constexpr auto kSampleSpan = std::chrono::milliseconds(100);

    void note() {
        std::size_t total = 0;
        {
            std::lock_guard lock(pace->mutex);
            for (auto& [key, id] : streams) {
                const std::size_t held = inner->buffered_amount(id);
                pace->queued[key] = held;
                total += held;
            }
        }
        const std::uint64_t sent = accepted - total;
        const auto now = Clock::now();
        if (total == 0 || !backlogged) {
            backlogged = total != 0;
            sampleAt = now;
            sentAtSample = sent;
            return;
        }
        const auto span = now - sampleAt;
        if (span < kSampleSpan) return;
        const double seconds = std::chrono::duration<double>(span).count();
        const double sample = static_cast<double>(sent - sentAtSample) / seconds;
        const double old = pace->rate.load();
        pace->rate = old == 0 ? sample : 0.5 * old + 0.5 * sample;
        sampleAt = now;
        sentAtSample = sent;
    }

    std::unique_ptr<dcsctp::DcSctpSocketInterface> inner;
    std::shared_ptr<Pace> pace;
    std::map<int, dcsctp::StreamID> streams;
    std::uint64_t accepted = 0;  // bytes the socket took
    bool backlogged = false;
    Clock::time_point sampleAt;
    std::uint64_t sentAtSample = 0;
};

class PacedSocketFactory : public dcsctp::DcSctpSocketFactory {
public:
    explicit PacedSocketFactory(std::shared_ptr<Pace> pace) : pace(std::move(pace)) {}
    std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(absl::string_view prefix,
                                                          dcsctp::DcSctpSocketCallbacks& callbacks,
                                                          std::unique_ptr<dcsctp::PacketObserver> observer,
                                                          const dcsctp::DcSctpOptions& given) override {
        dcsctp::DcSctpOptions options = given;
        // The mesh bounds each channel's queue by the path's pace (so a game's
        // bytes never wait behind seconds of another connection's); the
        // association's shared queue must then never refuse a channel, or
        // every channel waits for the one that filled it.
        options.max_send_buffer_size = kSharedQueue;
        options.total_buffered_amount_low_threshold = kSharedQueue - kSharedQueue / 8;
        // Fragments of different streams interleave: a small message goes
        // next, not after the rest of a bulk connection's 64 KiB message.
        options.enable_message_interleaving = true;
        // Closer to what TCP does on the same path: a lost packet is resent
        // sooner, and a sparse sender's acks come sooner.
        options.rto_min = dcsctp::DurationMs(200);
        options.delayed_ack_max_timeout = dcsctp::DurationMs(50);
        auto inner = dcsctp::DcSctpSocketFactory::Create(prefix, callbacks, std::move(observer), options);
        return std::make_unique<PacedSocket>(std::move(inner), pace);
    }

private:
    static constexpr std::size_t kSharedQueue = 64ull * 1024 * 1024;
    std::shared_ptr<Pace> pace;
};

class PacedSctpFactory : public webrtc::SctpTransportFactoryInterface {
public:
    PacedSctpFactory(::rtc::Thread* network, std::shared_ptr<PaceBook> book) : network(network), book(std::move(book)) {}
    std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(::rtc::PacketTransportInternal* channel) override {
        auto pace = std::make_shared<Pace>();
        book->add(channel, pace);
        return std::make_unique<webrtc::DcSctpTransport>(network, channel, webrtc::Clock::GetRealTimeClock(),
                                                         std::make_unique<PacedSocketFactory>(pace));
    }

private:
    ::rtc::Thread* network;
    std::shared_ptr<PaceBook> book;
};

// The library's own threads and its factory.
struct Engine {
    std::unique_ptr<::rtc::Thread> network, worker, signaling;
    ::rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
    std::shared_ptr<PaceBook> paces = std::make_shared<PaceBook>();

    Engine() {
        static std::once_flag once;
        std::call_once(once, [] {
            ::rtc::InitializeSSL();
            ::rtc::LogMessage::LogToDebug(::rtc::LS_NONE);
        });
        network = ::rtc::Thread::CreateWithSocketServer();
        worker = ::rtc::Thread::Create();
        signaling = ::rtc::Thread::Create();
        network->SetName("rtc-network", nullptr);
        worker->SetName("rtc-worker", nullptr);
        signaling->SetName("rtc-signaling", nullptr);
        if (!network->Start() || !worker->Start() || !signaling->Start())
            throw std::runtime_error("WebRTC threads could not be started");
        webrtc::PeerConnectionFactoryDependencies deps;
        deps.network_thread = network.get();
        deps.worker_thread = worker.get();
        deps.signaling_thread = signaling.get();
        deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
        deps.sctp_factory = std::make_unique<PacedSctpFactory>(network.get(), paces);
        factory = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
        if (!factory) {
            stop();
            throw std::runtime_error("WebRTC factory could not be created");
        }
    }
    ~Engine() { stop(); }
    void stop() {
        factory = nullptr;
        if (signaling) signaling->Stop();
        if (worker) worker->Stop();
        if (network) network->Stop();
    }
};

// Tasks run in order on one thread. Posting stays possible (and does nothing)
// after the thread has stopped; the queue outlives the executor for that.
struct TaskQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool stop = false;

    void post(std::function<void()> task) {
        std::lock_guard lock(mutex);
        if (stop) return;
        tasks.push_back(std::move(task));
        cv.notify_all();
    }
};

class Executor {
public:
    Executor() : queue(std::make_shared<TaskQueue>()) {
        thread = std::thread([q = queue] { run(*q); });
    }
    ~Executor() {
        {
            std::lock_guard lock(queue->mutex);
            queue->stop = true;
        }
        queue->cv.notify_all();
        // The last reference may go on this very thread, inside a task.
        if (onThread())
            thread.detach();
        else
            thread.join();
    }
    bool onThread() const { return std::this_thread::get_id() == thread.get_id(); }
    std::shared_ptr<TaskQueue> queue;

private:
    static void run(TaskQueue& q) {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(q.mutex);
                q.cv.wait(lock, [&] { return q.stop || !q.tasks.empty(); });
                if (q.stop) break;
                task = std::move(q.tasks.front());
                q.tasks.pop_front();
            }
            task();
        }
        std::deque<std::function<void()>> left;
        {
            std::lock_guard lock(q.mutex);
            left.swap(q.tasks);
        }
    }
    std::thread thread;
};

// A callback slot: held while its callback runs, so replacing it waits.
template <class F>
struct Slot {
    std::recursive_mutex run;
    F fn;
};

template <class F>
void install(Slot<F>& slot, F fn, const Executor& exec) {
    // On the executor no callback of this group runs but the caller itself.
    std::unique_lock lock(slot.run, std::defer_lock);
    if (!exec.onThread()) lock.lock();
    slot.fn = std::move(fn);
}

template <class F, class... A>
void fire(Slot<F>& slot, A&&... args) {
    std::lock_guard lock(slot.run);
    if (!slot.fn) return;
    try {
        slot.fn(std::forward<A>(args)...);
    } catch (const std::exception& e) {
        log::warn("p2p", "WebRTC callback failed: {}", e.what());
    }
}

template <class F>
bool isSet(Slot<F>& slot) {
    std::lock_guard lock(slot.run);
    return static_cast<bool>(slot.fn);
}

// "candidate:<foundation> <component> <transport> ...": the third word.
bool isTcpCandidate(const std::string& line) {
    std::size_t at = 0;
    for (int word = 0; word < 2; ++word) {
        at = line.find(' ', at);
        if (at == std::string::npos) return false;
        ++at;
    }
    std::string transport = line.substr(at, line.find(' ', at) - at);
    for (char& ch : transport) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return transport == "tcp";
}

// An association's Pace, once its connection is up; shared by its channels.
struct PaceSlot {
    std::mutex mutex;
    std::shared_ptr<Pace> pace;
    std::shared_ptr<Pace> get() {
        std::lock_guard lock(mutex);
        return pace;
    }
};

class Channel;

// Registered with the library; runs on its signalling thread and only queues.
class ChannelObserver : public webrtc::DataChannelObserver {
public:
    ChannelObserver(std::weak_ptr<Channel> owner, std::shared_ptr<TaskQueue> queue,
                    webrtc::DataChannelInterface* lib)
        : owner(std::move(owner)), queue(std::move(queue)), lib(lib) {}
    void OnStateChange() override;
    void OnMessage(const webrtc::DataBuffer& buffer) override;

private:
    std::weak_ptr<Channel> owner;
    std::shared_ptr<TaskQueue> queue;
    webrtc::DataChannelInterface* lib;
};

class Channel : public seam::DataChannel, public std::enable_shared_from_this<Channel> {
public:
    Channel(std::shared_ptr<Engine> engine, std::shared_ptr<Executor> exec,
            ::rtc::scoped_refptr<webrtc::DataChannelInterface> lib, std::shared_ptr<PaceSlot> paceSlot)
        : engine(std::move(engine)), exec(std::move(exec)), lib(std::move(lib)), paceSlot(std::move(paceSlot)),
          name(this->lib->label()) {}

    // Second step of construction: the observer needs a weak pointer to us.
    void attach() {
        observer = std::make_unique<ChannelObserver>(weak_from_this(), exec->queue, lib.get());
        lib->RegisterObserver(observer.get());
        // The channel may have opened before we listened (an incoming one usually has).
        if (lib->state() == webrtc::DataChannelInterface::kOpen) opened();
    }

    ~Channel() override {
        resetCallbacks();
        lib->UnregisterObserver();
        lib = nullptr;
    }

    std::string label() const override { return name; }

    void onOpen(std::function<void()> cb) override {
        bool set = static_cast<bool>(cb);
        install(openCb, std::move(cb), *exec);
        if (set) post([](Channel& c) { c.deliverOpen(); });
    }
    void onClosed(std::function<void()> cb) override { install(closedCb, std::move(cb), *exec); }
    void onMessage(std::function<void(const std::string&)> cb) override {
        bool set = static_cast<bool>(cb);
        install(messageCb, std::move(cb), *exec);
        if (set) post([](Channel& c) { c.deliverEarly(); });
    }
    void resetCallbacks() override {
        install(openCb, std::function<void()>(), *exec);
        install(closedCb, std::function<void()>(), *exec);
        install(messageCb, std::function<void(const std::string&)>(), *exec);
    }

    void send(const std::string& bytes) override {
        if (bytes.size() > kWebRtcMaxMessage) throw std::runtime_error("Message too large for the DataChannel");
        if (lib->state() != webrtc::DataChannelInterface::kOpen) throw std::runtime_error("DataChannel is closed");
        if (lib->buffered_amount() + bytes.size() > kMaxQueued)
            throw std::runtime_error("DataChannel send queue is full");
        webrtc::DataBuffer buffer(::rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), true);
        if (!lib->Send(buffer)) throw std::runtime_error("DataChannel is closed");
    }
    std::size_t bufferedAmount() const override { return static_cast<std::size_t>(lib->buffered_amount()); }
    std::size_t queuedAmount() const override {
        std::size_t held = bufferedAmount();
        const int stream = sid.load();
        if (auto pace = paceSlot->get(); pace && stream >= 0) held += pace->queuedOn(stream);
        return held;
    }
    double sendRate() const override {
        auto pace = paceSlot->get();
        return pace ? pace->rate.load() : 0;
    }
    void close() override { lib->Close(); }

    // Posts the open check; from attach, which may run on any thread.
    void opened() {
        post([](Channel& c) { c.handleOpen(); });
    }
    // The handle* run on the connection's thread, in the library's order.
    void handleOpen() {
        {
            std::lock_guard lock(mutex);
            isOpen = true;
        }
        sid = lib->id();
        deliverOpen();
    }
    void handleClosed() {
        {
            std::lock_guard lock(mutex);
            if (!isOpen && closedSeen) return;
            isOpen = false;
            closedSeen = true;
        }
        fire(closedCb);
    }
    void handleMessage(std::string bytes) {
        {
            std::lock_guard lock(mutex);
            early.push_back(std::move(bytes));
        }
        deliverEarly();
    }

private:
    void post(std::function<void(Channel&)> task) {
        std::weak_ptr<Channel> self = weak_from_this();
        exec->queue->post([self, task = std::move(task)] {
            if (auto c = self.lock()) task(*c);
        });
    }
    void deliverOpen() {
        {
            std::lock_guard lock(mutex);
            if (!isOpen || openSeen) return;
        }
        if (!isSet(openCb)) return;
        {
            std::lock_guard lock(mutex);
            openSeen = true;
        }
        fire(openCb);
    }
    // Messages leave in arrival order, and only once a handler takes them.
    void deliverEarly() {
        for (;;) {
            if (!isSet(messageCb)) return;
            std::string bytes;
            {
                std::lock_guard lock(mutex);
                if (early.empty()) return;
                bytes = std::move(early.front());
                early.pop_front();
            }
            fire(messageCb, bytes);
        }
    }

    std::shared_ptr<Engine> engine;  // keeps the library's threads while we use them
    std::shared_ptr<Executor> exec;
    ::rtc::scoped_refptr<webrtc::DataChannelInterface> lib;
    std::shared_ptr<PaceSlot> paceSlot;
    std::atomic<int> sid{-1};  // the stream, once open
    std::unique_ptr<ChannelObserver> observer;
    std::string name;
    std::mutex mutex;
    bool isOpen = false, openSeen = false, closedSeen = false;
    std::deque<std::string> early;
    Slot<std::function<void()>> openCb, closedCb;
    Slot<std::function<void(const std::string&)>> messageCb;
};

void ChannelObserver::OnStateChange() {
    auto state = lib->state();
    if (state != webrtc::DataChannelInterface::kOpen && state != webrtc::DataChannelInterface::kClosed) return;
    // Only posting: a task holds the channel, never this library thread.
    std::weak_ptr<Channel> o = owner;
    queue->post([o, state] {
        if (auto c = o.lock()) {
            if (state == webrtc::DataChannelInterface::kOpen)
                c->handleOpen();
            else
                c->handleClosed();
        }
    });
}

void ChannelObserver::OnMessage(const webrtc::DataBuffer& buffer) {
    std::string bytes(reinterpret_cast<const char*>(buffer.data.cdata()), buffer.data.size());
    std::weak_ptr<Channel> o = owner;
    queue->post([o, bytes = std::move(bytes)]() mutable {
        if (auto c = o.lock()) c->handleMessage(std::move(bytes));
    });
}

class Connection;

// Registered with the library; runs on its signalling thread. It drives the
// negotiation there and queues everything else for the connection's thread.
class ConnectionObserver : public webrtc::PeerConnectionObserver,
                           public std::enable_shared_from_this<ConnectionObserver> {
public:
    ConnectionObserver(std::weak_ptr<Connection> owner, std::shared_ptr<TaskQueue> queue)
        : owner(std::move(owner)), queue(std::move(queue)) {}

    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override;
    void OnNegotiationNeededEvent(uint32_t eventId) override;
    void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override;
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
    void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;

    void describeLocal();
    void remoteApplied();

    // Set right after creation, cleared once the connection has been closed.
    std::atomic<webrtc::PeerConnectionInterface*> pc{nullptr};

private:
    template <class F>
    void post(F task);
    std::weak_ptr<Connection> owner;
    std::shared_ptr<TaskQueue> queue;
};

template <class Fn>
class SetDescriptionObserver : public webrtc::SetLocalDescriptionObserverInterface,
                               public webrtc::SetRemoteDescriptionObserverInterface {
public:
    explicit SetDescriptionObserver(Fn fn) : fn(std::move(fn)) {}
    void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { fn(error); }
    void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { fn(error); }

private:
    Fn fn;
};

template <class Fn>
auto descriptionObserver(Fn fn) {
    return ::rtc::make_ref_counted<SetDescriptionObserver<Fn>>(std::move(fn));
}

class Connection : public seam::PeerConnection, public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Engine> engine) : engine(std::move(engine)), exec(std::make_shared<Executor>()) {}

    void start(const seam::Configuration& config) {
        observer = std::make_shared<ConnectionObserver>(weak_from_this(), exec->queue);
        webrtc::PeerConnectionInterface::RTCConfiguration rc;
        rc.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
        // ICE over TCP can reach a fatal check inside the library mid-transfer,
        // which would take the whole launcher down; the relay already covers
        // networks that let no UDP through.
        rc.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
        // A path that stops answering fails after the mesh's patience, not
        // after the library's 15 s: a short outage ends no connection.
        rc.ice_inactive_timeout = seam::kLinkPatienceMs;
        for (auto& server : config.iceServers) {
            webrtc::PeerConnectionInterface::IceServer s;
            s.urls.push_back(server.url);
            rc.servers.push_back(s);
        }
        webrtc::PeerConnectionDependencies deps(observer.get());
        auto made = engine->factory->CreatePeerConnectionOrError(rc, std::move(deps));
        if (!made.ok()) throw std::runtime_error(std::string("WebRTC connection failed: ") + made.error().message());
        lib = made.MoveValue();
        observer->pc = lib.get();
    }

    ~Connection() override {
        resetCallbacks();
        if (lib) {
            lib->Close();
            observer->pc = nullptr;
            lib = nullptr;
        }
    }

    void onLocalDescription(std::function<void(const seam::Description&)> cb) override {
        install(descCb, std::move(cb), *exec);
    }
    void onLocalCandidate(std::function<void(const seam::Candidate&)> cb) override {
        install(candCb, std::move(cb), *exec);
    }
    void onStateChange(std::function<void(seam::State)> cb) override { install(stateCb, std::move(cb), *exec); }
    void onDataChannel(std::function<void(std::shared_ptr<seam::DataChannel>)> cb) override {
        install(channelCb, std::move(cb), *exec);
    }
    void resetCallbacks() override {
        install(descCb, std::function<void(const seam::Description&)>(), *exec);
        install(candCb, std::function<void(const seam::Candidate&)>(), *exec);
        install(stateCb, std::function<void(seam::State)>(), *exec);
        install(channelCb, std::function<void(std::shared_ptr<seam::DataChannel>)>(), *exec);
    }

    void setRemoteDescription(const seam::Description& d) override {
        auto type = webrtc::SdpTypeFromString(d.type);
        if (!type) throw std::runtime_error("Invalid description type: " + d.type);
        webrtc::SdpParseError error;
        auto desc = webrtc::CreateSessionDescription(*type, d.sdp, &error);
        if (!desc) throw std::runtime_error("Invalid SDP: " + error.description);
        remoteSet = true;
        // Runs at once when nothing else is pending; an offer is answered then.
        auto weakObs = std::weak_ptr<ConnectionObserver>(observer);
        lib->SetRemoteDescription(std::move(desc), descriptionObserver([weakObs](webrtc::RTCError e) {
                                      if (!e.ok()) {
                                          log::warn("p2p", "Remote description refused: {}", e.message());
                                          return;
                                      }
                                      if (auto o = weakObs.lock()) o->remoteApplied();
                                  }));
    }
    void addRemoteCandidate(const seam::Candidate& c) override {
        // A member's TCP candidates are left out for the same reason as ours.
        if (isTcpCandidate(c.candidate)) return;
        webrtc::SdpParseError error;
        std::unique_ptr<webrtc::IceCandidateInterface> cand(
            webrtc::CreateIceCandidate(c.mid, 0, c.candidate, &error));
        if (!cand) throw std::runtime_error("Invalid candidate: " + error.description);
        if (!remoteSet) throw std::runtime_error("No remote description");
        lib->AddIceCandidate(std::move(cand), [](webrtc::RTCError e) {
            if (!e.ok()) log::warn("p2p", "Remote candidate refused: {}", e.message());
        });
    }
    bool hasRemoteDescription() const override { return remoteSet; }

    std::shared_ptr<seam::DataChannel> createDataChannel(const std::string& label) override {
        webrtc::DataChannelInit init;  // reliable, ordered, negotiated in-band
        auto made = lib->CreateDataChannelOrError(label, &init);
        if (!made.ok()) throw std::runtime_error(std::string("DataChannel failed: ") + made.error().message());
        return wrap(made.MoveValue());
    }
    void close() override { lib->Close(); }

    std::shared_ptr<Channel> wrap(::rtc::scoped_refptr<webrtc::DataChannelInterface> ch) {
        auto c = std::make_shared<Channel>(engine, exec, std::move(ch), paceSlot);
        c->attach();
        return c;
    }

    // Finds the association's Pace (connection's thread, once it is up).
    void findPace() {
        if (paceSlot->get() || !lib) return;
        auto sctp = lib->GetSctpTransport();
        if (!sctp) return;
        const void* key = engine->network->BlockingCall([&]() -> const void* {
            auto dtls = sctp->dtls_transport();
            if (!dtls) return nullptr;
            // Every DTLS transport of the library's connections is this class.
            const ::rtc::PacketTransportInternal* inner = static_cast<webrtc::DtlsTransport*>(dtls.get())->internal();
            return inner;
        });
        auto pace = key ? engine->paces->find(key) : nullptr;
        if (!pace) return;
        std::lock_guard lock(paceSlot->mutex);
        paceSlot->pace = std::move(pace);
    }

    Slot<std::function<void(const seam::Description&)>> descCb;
    Slot<std::function<void(const seam::Candidate&)>> candCb;
    Slot<std::function<void(seam::State)>> stateCb;
    Slot<std::function<void(std::shared_ptr<seam::DataChannel>)>> channelCb;

private:
    std::shared_ptr<PaceSlot> paceSlot = std::make_shared<PaceSlot>();
    std::shared_ptr<Engine> engine;
    std::shared_ptr<Executor> exec;
    std::shared_ptr<ConnectionObserver> observer;
    ::rtc::scoped_refptr<webrtc::PeerConnectionInterface> lib;
    std::atomic<bool> remoteSet{false};
};

template <class F>
void ConnectionObserver::post(F task) {
    std::weak_ptr<Connection> o = owner;
    queue->post([o, task = std::move(task)]() mutable {
        if (auto c = o.lock()) task(*c);
    });
}

void ConnectionObserver::OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
    // Wrapped on our thread: the library keeps early messages until we listen.
    post([channel](Connection& c) mutable {
        auto wrapped = c.wrap(std::move(channel));
        fire(c.channelCb, std::shared_ptr<seam::DataChannel>(wrapped));
    });
}

void ConnectionObserver::OnNegotiationNeededEvent(uint32_t eventId) {
    auto* p = pc.load();
    if (!p || !p->ShouldFireNegotiationNeededEvent(eventId)) return;
    describeLocal();
}

// Makes the offer or the answer, whichever the signalling state calls for.
void ConnectionObserver::describeLocal() {
    auto* p = pc.load();
    if (!p) return;
    std::weak_ptr<Connection> o = owner;
    std::shared_ptr<TaskQueue> q = queue;
    std::weak_ptr<ConnectionObserver> weakSelf = weak_from_this();
    p->SetLocalDescription(descriptionObserver([weakSelf, o, q](webrtc::RTCError e) {
        if (!e.ok()) {
            log::warn("p2p", "Local description failed: {}", e.message());
            return;
        }
        auto self = weakSelf.lock();
        auto* p = self ? self->pc.load() : nullptr;
        if (!p) return;
        const auto* desc = p->local_description();
        if (!desc) return;
        seam::Description d;
        desc->ToString(&d.sdp);
        d.type = webrtc::SdpTypeToString(desc->GetType());
        q->post([o, d] {
            if (auto c = o.lock()) fire(c->descCb, d);
        });
    }));
}

void ConnectionObserver::remoteApplied() {
    auto* p = pc.load();
    if (p && p->signaling_state() == webrtc::PeerConnectionInterface::kHaveRemoteOffer) describeLocal();
}

void ConnectionObserver::OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) {
    auto s = static_cast<seam::State>(static_cast<int>(state));
    post([s](Connection& c) {
        if (s == seam::State::Connected) c.findPace();
        fire(c.stateCb, s);
    });
}

void ConnectionObserver::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
    seam::Candidate c;
    if (!candidate->ToString(&c.candidate)) return;
    c.mid = candidate->sdp_mid();
    post([c](Connection& conn) { fire(conn.candCb, c); });
}

class Factory : public seam::Factory {
public:
    Factory() : engine(std::make_shared<Engine>()) {}
    std::shared_ptr<seam::PeerConnection> create(const seam::Configuration& config) override {
        auto c = std::make_shared<Connection>(engine);
        c->start(config);
        return c;
    }

private:
    std::shared_ptr<Engine> engine;
};

} // namespace

std::shared_ptr<rtc::Factory> makeWebRtcFactory() {
    return std::make_shared<Factory>();
}

} // namespace mc::p2p
