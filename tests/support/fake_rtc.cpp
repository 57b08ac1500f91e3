/*
 * Links two in-process peer connections by number and passes their messages between threads. A
 * description's text names the connection that made it; when the offering side receives the
 * answer, it records a pair in the registry that connections of one FakeRtc share. openReady()
 * then builds the answering channel and opens both ends, provided links are allowed. Events are
 * posted to the worker of the channel or connection they concern, and callbacks run there. Posted
 * tasks hold weak references, so a queued event doesn't keep its object alive.
 */
#include "support/fake_rtc.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

namespace mc::test {

namespace rtc = p2p::rtc;

namespace {

// One worker thread running posted tasks in order. Its state outlives the
// object, so the last reference may be dropped on the worker itself.
class Executor {
public:
    Executor() : st(std::make_shared<State>()) {
        thread = std::thread([st = st] { run(*st); });
    }
    ~Executor() {
        {
            std::lock_guard lock(st->mutex);
            st->stop = true;
        }
        st->cv.notify_all();
        // A task that locked its weak reference may turn out to hold the last one, and then this
        // runs on the worker. A thread can't join itself, so it is detached and run() returns once
        // the task ends.
        if (onThread())
            thread.detach();
        else
            thread.join();
    }
    void post(std::function<void()> task) {
        std::lock_guard lock(st->mutex);
        st->tasks.push_back(std::move(task));
        st->cv.notify_all();
    }
    bool onThread() const { return std::this_thread::get_id() == thread.get_id(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::function<void()>> tasks;
        bool stop = false;
    };
    static void run(State& st) {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(st.mutex);
                st.cv.wait(lock, [&] { return st.stop || !st.tasks.empty(); });
                // Stop wins over waiting tasks: with three still queued, none of them runs.
                if (st.stop) return;
                task = std::move(st.tasks.front());
                st.tasks.pop_front();
            }
            // Called without the lock, so a task can post further tasks.
            task();
        }
    }
    std::shared_ptr<State> st;
    std::thread thread;
};

// Callback slots: a running callback holds run; replacing waits for it.
template <class F>
struct Slot {
    std::recursive_mutex run;
    F fn;
};

} // namespace

struct FakeChannel;
struct FakePc;

// Held by shared_ptr from the connections and channels too, so it stays valid for those that
// outlive the FakeRtc.
struct FakeRtc::Registry {
    std::mutex mutex;
    bool linksAllowed = false;
    bool sendsFail = false;
    int made = 0;
    std::vector<rtc::Configuration> configs;
    // Weak, because the connections own the registry and strong references back would make a
    // cycle.
    std::map<int, std::weak_ptr<FakePc>> pcs;
    struct Pair {
        std::weak_ptr<FakePc> offerer, answerer;
        // Set by openReady() and not cleared when the link fails, so a pair is opened once at
        // most.
        bool open = false;
    };
    std::vector<Pair> pairs;
    void openReady();
};

struct FakeChannel : rtc::DataChannel, std::enable_shared_from_this<FakeChannel> {
    std::string name;
    std::shared_ptr<FakeRtc::Registry> reg;
    std::mutex mutex;
    // Weak on both ends, or the two channels would keep each other alive.
    std::weak_ptr<FakeChannel> remote;
    // openSeen means that an open event found a callback to go to. Until then onOpen() posts the
    // event again.
    bool isOpen = false, openSeen = false;
    // Messages that came in before a message callback was installed.
    std::deque<std::string> early;
    // Bytes sent from this end that the other end's worker has not yet handled.
    std::atomic<std::size_t> queued{0};
    Slot<std::function<void()>> openCb, closedCb;
    Slot<std::function<void(const std::string&)>> msgCb;
    // Declared last, so it is destroyed first: its worker has stopped, or is the thread doing the
    // destroying, before the slots and mutex go.
    Executor exec;

    // Off the worker this waits for a running callback to return, so the old one isn't in use
    // afterwards. On the worker it takes no lock, so a callback can replace or reset callbacks
    // without waiting for another thread.
    template <class S, class F>
    void install(S& slot, F fn) {
        std::unique_lock lock(slot.run, std::defer_lock);
        if (!exec.onThread()) lock.lock();
        slot.fn = std::move(fn);
    }
    template <class S, class... A>
    static void fire(S& slot, A&&... a) {
        std::lock_guard lock(slot.run);
        if (slot.fn) slot.fn(std::forward<A>(a)...);
    }

    ~FakeChannel() override { resetCallbacks(); }
    std::string label() const override { return name; }
    void onOpen(std::function<void()> cb) override {
        install(openCb, std::move(cb));
        std::lock_guard lock(mutex);
        if (isOpen && !openSeen) deliverOpen();
    }
    // Both callers hold mutex, so the event is posted and not fired here: a callback that calls
    // send() would lock the same mutex again. With no callback installed the task leaves openSeen
    // false, and the event is repeated by a later onOpen().
    void deliverOpen() {
        std::weak_ptr<FakeChannel> self = shared_from_this();
        exec.post([self] {
            auto c = self.lock();
            if (!c) return;
            {
                std::lock_guard lock(c->openCb.run);
                if (!c->openCb.fn) return;
            }
            {
                std::lock_guard lock(c->mutex);
                c->openSeen = true;
            }
            fire(c->openCb);
        });
    }
    void onClosed(std::function<void()> cb) override { install(closedCb, std::move(cb)); }
    void onMessage(std::function<void(const std::string&)> cb) override {
        install(msgCb, std::move(cb));
        std::lock_guard lock(mutex);
        // The messages held back go through the worker like fresh ones. post() leaves the sender's
        // queued count alone, since receive() has already lowered it for them.
        while (!early.empty()) {
            post(std::move(early.front()));
            early.pop_front();
        }
    }
    void post(std::string bytes) {
        std::weak_ptr<FakeChannel> self = shared_from_this();
        exec.post([self, bytes = std::move(bytes)] {
            if (auto c = self.lock()) {
                fire(c->msgCb, bytes);
            }
        });
    }
    // Runs on the sending thread and hands the message to this channel's worker, which calls the
    // callback or keeps the message in early.
    void receive(std::string bytes, const std::shared_ptr<FakeChannel>& from) {
        std::weak_ptr<FakeChannel> self = shared_from_this();
        std::weak_ptr<FakeChannel> sender = from;
        std::size_t n = bytes.size();
        exec.post([self, sender, n, bytes = std::move(bytes)] {
            auto c = self.lock();
            if (c) {
                bool ready;
                {
                    std::lock_guard lock(c->msgCb.run);
                    ready = static_cast<bool>(c->msgCb.fn);
                }
                if (ready) {
                    fire(c->msgCb, bytes);
                } else {
                    std::lock_guard lock(c->mutex);
                    c->early.push_back(bytes);
                }
            }
            // Lowered after the callback has returned, so a slow receiver shows up in the sender's
            // bufferedAmount(). Sending 1000 bytes to an idle peer reads as 1000 until its
            // callback is done, then 0.
            if (auto s = sender.lock()) s->queued -= n;
        });
    }
    void resetCallbacks() override {
        install(openCb, std::function<void()>());
        install(closedCb, std::function<void()>());
        install(msgCb, std::function<void(const std::string&)>());
    }
    void send(const std::string& bytes) override {
        {
            std::lock_guard lock(reg->mutex);
            if (reg->sendsFail) throw std::runtime_error("fake channel refused the message");
        }
        std::shared_ptr<FakeChannel> r;
        {
            std::lock_guard lock(mutex);
            if (!isOpen) throw std::runtime_error("DataChannel is closed");
            // Taken under the lock but used after it is released, so two ends sending to each
            // other never hold both mutexes.
            r = remote.lock();
        }
        if (!r) throw std::runtime_error("DataChannel is closed");
        // Raised before the hand-over; otherwise the receiver could subtract first and wrap the
        // unsigned count.
        queued += bytes.size();
        r->receive(bytes, shared_from_this());
    }
    std::size_t bufferedAmount() const override { return queued; }
    void closeLocal() {
        {
            std::lock_guard lock(mutex);
            // Makes closing repeatable: a second close, or one that both ends start, posts no
            // further closed event.
            if (!isOpen) return;
            isOpen = false;
        }
        std::weak_ptr<FakeChannel> self = shared_from_this();
        exec.post([self] {
            if (auto c = self.lock()) fire(c->closedCb);
        });
    }
    void close() override {
        std::shared_ptr<FakeChannel> r;
        {
            std::lock_guard lock(mutex);
            r = remote.lock();
        }
        // Each end is closed with no lock held on the other, so both sides may call close() at the
        // same moment.
        closeLocal();
        if (r) r->closeLocal();
    }
    void open() {
        std::lock_guard lock(mutex);
        isOpen = true;
        deliverOpen();
    }
};

struct FakePc : rtc::PeerConnection, std::enable_shared_from_this<FakePc> {
    int number = 0;
    std::shared_ptr<FakeRtc::Registry> reg;
    std::mutex mutex;
    bool remoteSet = false;
    int remoteNumber = 0;
    // offered is the channel this side created; answered is the one openReady() made for it as the
    // answering side.
    std::shared_ptr<FakeChannel> offered, answered;
    std::vector<rtc::Candidate> candidates;
    Slot<std::function<void(const rtc::Description&)>> descCb;
    Slot<std::function<void(const rtc::Candidate&)>> candCb;
    Slot<std::function<void(rtc::State)>> stateCb;
    Slot<std::function<void(std::shared_ptr<rtc::DataChannel>)>> dcCb;
    Executor exec;

    template <class S, class F>
    void install(S& slot, F fn) {
        std::unique_lock lock(slot.run, std::defer_lock);
        if (!exec.onThread()) lock.lock();
        slot.fn = std::move(fn);
    }
    // Takes the slot as a member pointer and looks at it only when the task runs. An event that
    // finds the slot empty is lost, not kept for later, so callbacks must be installed before the
    // call that causes the event.
    template <class S, class A>
    void postFire(S FakePc::*slot, A arg) {
        std::weak_ptr<FakePc> self = shared_from_this();
        exec.post([self, slot, arg] {
            if (auto p = self.lock()) {
                auto& s = (*p).*slot;
                std::lock_guard lock(s.run);
                if (s.fn) s.fn(arg);
            }
        });
    }

    ~FakePc() override { resetCallbacks(); }
    void onLocalDescription(std::function<void(const rtc::Description&)> cb) override { install(descCb, std::move(cb)); }
    void onLocalCandidate(std::function<void(const rtc::Candidate&)> cb) override { install(candCb, std::move(cb)); }
    void onStateChange(std::function<void(rtc::State)> cb) override { install(stateCb, std::move(cb)); }
    void onDataChannel(std::function<void(std::shared_ptr<rtc::DataChannel>)> cb) override {
        install(dcCb, std::move(cb));
    }
    // Posts the description before the candidate. The other side needs that order, as
    // addRemoteCandidate() throws until a remote description is set.
    void describe(const char* type) {
        postFire(&FakePc::descCb, rtc::Description{"fake-pc:" + std::to_string(number), type});
        postFire(&FakePc::candCb, rtc::Candidate{"candidate:fake " + std::to_string(number), "0"});
    }
    void setRemoteDescription(const rtc::Description& d) override {
        if (d.sdp.rfind("fake-pc:", 0) != 0) throw std::runtime_error("Invalid SDP");
        // The prefix is 8 characters long, so "fake-pc:12" gives 12.
        int other = std::atoi(d.sdp.c_str() + 8);
        {
            std::lock_guard lock(mutex);
            remoteSet = true;
            remoteNumber = other;
        }
        if (d.type == "offer") {
            postFire(&FakePc::stateCb, rtc::State::Connecting);
            describe("answer");
        } else {
            // This side made the offer and now has the answer, so it goes into the pair as
            // offerer. An unknown number adds no pair.
            std::lock_guard lock(reg->mutex);
            auto it = reg->pcs.find(other);
            if (it != reg->pcs.end()) reg->pairs.push_back({weak_from_this(), it->second, false});
        }
        // Called after the block above has released the registry mutex, which openReady() locks
        // itself.
        reg->openReady();
    }
    void addRemoteCandidate(const rtc::Candidate& c) override {
        std::lock_guard lock(mutex);
        if (!remoteSet) throw std::runtime_error("No remote description");
        if (c.candidate.rfind("candidate:", 0) != 0) throw std::runtime_error("Invalid candidate");
        candidates.push_back(c);
    }
    bool hasRemoteDescription() const override {
        std::lock_guard lock(const_cast<std::mutex&>(mutex));
        return remoteSet;
    }
    std::shared_ptr<rtc::DataChannel> createDataChannel(const std::string& label) override {
        // one channel per link here: the lanes beside it are not made
        if (label != "minecraft") return nullptr;
        auto dc = std::make_shared<FakeChannel>();
        dc->name = label;
        dc->reg = reg;
        bool first;
        {
            std::lock_guard lock(mutex);
            // Only the first channel starts negotiation; a later one replaces offered without a
            // new offer.
            first = !offered;
            offered = dc;
        }
        if (first) describe("offer");
        return dc;
    }
    void resetCallbacks() override {
        install(descCb, std::function<void(const rtc::Description&)>());
        install(candCb, std::function<void(const rtc::Candidate&)>());
        install(stateCb, std::function<void(rtc::State)>());
        install(dcCb, std::function<void(std::shared_ptr<rtc::DataChannel>)>());
    }
    void close() override {
        std::shared_ptr<FakeChannel> a, b;
        {
            std::lock_guard lock(mutex);
            // Copied out so that the channels are closed without this connection's mutex held.
            a = offered;
            b = answered;
        }
        if (a) a->close();
        if (b) b->close();
        postFire(&FakePc::stateCb, rtc::State::Closed);
    }
};

// Works in two steps: it marks the pairs and takes strong references under the registry mutex,
// then opens them without it. Pairs whose two connections aren't both alive are passed over.
void FakeRtc::Registry::openReady() {
    std::vector<std::pair<std::shared_ptr<FakePc>, std::shared_ptr<FakePc>>> todo;
    {
        std::lock_guard lock(mutex);
        if (!linksAllowed) return;
        for (auto& p : pairs) {
            if (p.open) continue;
            auto a = p.offerer.lock(), b = p.answerer.lock();
            if (!a || !b) continue;
            p.open = true;
            todo.emplace_back(a, b);
        }
    }
    for (auto& [a, b] : todo) {
        std::shared_ptr<FakeChannel> mine;
        {
            std::lock_guard lock(a->mutex);
            mine = a->offered;
        }
        // The offering side has no channel to open, yet the pair stays marked as open.
        if (!mine) continue;
        auto theirs = std::make_shared<FakeChannel>();
        theirs->name = mine->name;
        theirs->reg = mine->reg;
        mine->remote = theirs;
        theirs->remote = mine;
        {
            std::lock_guard lock(b->mutex);
            b->answered = theirs;
        }
        a->postFire(&FakePc::stateCb, rtc::State::Connected);
        b->postFire(&FakePc::stateCb, rtc::State::Connected);
        // The answering end opens first, so it is already open when the offering side starts to
        // send. It has no callbacks yet: messages wait in early, and onOpen() delivers the open
        // event again.
        theirs->open();
        mine->open();
        // Posted last, so the answering side hears Connected before it is given the channel.
        b->postFire(&FakePc::dcCb, std::shared_ptr<rtc::DataChannel>(theirs));
    }
}

FakeRtc::FakeRtc() : registry(std::make_shared<Registry>()) {}
FakeRtc::~FakeRtc() = default;

std::shared_ptr<rtc::PeerConnection> FakeRtc::create(const rtc::Configuration& config) {
    auto pc = std::make_shared<FakePc>();
    pc->reg = registry;
    std::lock_guard lock(registry->mutex);
    // Numbers start at 1 and appear in the descriptions as "fake-pc:1", "fake-pc:2" and so on.
    pc->number = ++registry->made;
    registry->configs.push_back(config);
    registry->pcs[pc->number] = pc;
    return pc;
}

void FakeRtc::allowLinks(bool allow) {
    {
        std::lock_guard lock(registry->mutex);
        registry->linksAllowed = allow;
    }
    // Opens the pairs that were negotiated while links were off. Turning links off leaves open
    // ones as they are.
    registry->openReady();
}

// Collects the connections under the registry mutex and fails them after releasing it. Pairs not
// yet opened are left alone.
void FakeRtc::failLinks() {
    std::vector<std::shared_ptr<FakePc>> pcs;
    {
        std::lock_guard lock(registry->mutex);
        for (auto& p : registry->pairs) {
            if (!p.open) continue;
            if (auto a = p.offerer.lock()) pcs.push_back(a);
            if (auto b = p.answerer.lock()) pcs.push_back(b);
        }
    }
    for (auto& pc : pcs) {
        pc->postFire(&FakePc::stateCb, rtc::State::Failed);
        std::lock_guard lock(pc->mutex);
        if (pc->offered) pc->offered->closeLocal();
        if (pc->answered) pc->answered->closeLocal();
    }
}

// send() reads the flag on each call, so this also affects channels that are already open, until
// it is set back to false.
void FakeRtc::failSends(bool fail) {
    std::lock_guard lock(registry->mutex);
    registry->sendsFail = fail;
}

int FakeRtc::connectionsMade() const {
    std::lock_guard lock(registry->mutex);
    return registry->made;
}

std::vector<rtc::Configuration> FakeRtc::configurations() const {
    std::lock_guard lock(registry->mutex);
    return registry->configs;
}

} // namespace mc::test
