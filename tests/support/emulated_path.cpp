/*
 * Carries IP packets between two TUN devices in user space, delaying, rate limiting or dropping
 * them on the way. The constructor opens one device in the calling thread's namespace and one
 * through the second namespace, then starts a thread that owns both packet queues and the random
 * generator. That thread sleeps in ppoll until a packet arrives, a queued one falls due or the
 * eventfd is written. The stop flag and the two counters are atomic because both threads touch
 * them. The destructor joins the thread before it closes the descriptors.
 */
#include "support/emulated_path.h"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "support/fixture_server.h"

namespace mc::test {

namespace {
using Clock = std::chrono::steady_clock;
constexpr const char* kHereTun = "olv-emu-here";
constexpr const char* kThereTun = "olv-emu-there";

// A TUN device of that name in the calling thread's namespace, up, with a
// point-to-point address; -1 when the kernel or the namespace refuses.
int openTun(const char* name, const std::string& address, const std::string& peer) {
    // Non-blocking mode matters to loop(), which reads until the device has nothing left and would
    // otherwise hang there.
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq req{};
    // IFF_NO_PI leaves out the extra packet header, so a read gives the bare IP packet and its
    // size is what the rate is charged for.
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    // TUNSETIFF has to come first, as it creates the interface the ip commands name. Closing the
    // descriptor on failure removes the device again.
    if (::ioctl(fd, TUNSETIFF, &req) != 0 ||
        runProgram({"ip", "addr", "add", address, "peer", peer, "dev", name}) != 0 ||
        runProgram({"ip", "link", "set", name, "up"}) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

struct EmulatedPath::Impl {
    PathShape shape;
    int here = -1, there = -1, wake = -1;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> carried{0}, dropped{0};
    std::thread thread;
    std::mt19937 rng;

    // One direction: its rate's queue and the packets on their way, by when
    // they come out.
    struct Way {
        int from = -1, to = -1;
        // linkFree is when the rate limiter finishes the packets accepted so far, lastOut the
        // latest exit time given to a packet.
        Clock::time_point linkFree, lastOut;
        // Equal keys keep their insertion order, so packets due at the same moment still leave in
        // the order they came.
        std::multimap<Clock::time_point, std::string> onTheWay;
    };

    void admit(Way& way, std::string packet, Clock::time_point now) {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        // Loss is drawn before the rate is applied, so a lost packet takes up no link time.
        if (shape.loss > 0 && unit(rng) < shape.loss) {
            ++dropped;
            return;
        }
        Clock::time_point depart = now;
        if (shape.bitsPerSecond > 0) {
            const auto start = std::max(now, way.linkFree);
            // The queue is measured as waiting time, not bytes. At 1,000,000 bit/s a 1250-byte
            // packet takes 10 ms, so with a 100 ms queue a burst gets 11 packets in (waits of 0 to
            // 100 ms) and the twelfth, at 110 ms, is dropped.
            if (start - now > shape.queue) {
                ++dropped;
                return;
            }
            const double seconds = static_cast<double>(packet.size()) * 8 / shape.bitsPerSecond;
            way.linkFree = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            depart = way.linkFree;
        }
        auto delay = std::chrono::duration<double, std::milli>(shape.delay);
        // The factor runs from -1 to 1: a delay of 20 ms with 5 ms jitter gives 15 to 25 ms. The
        // clamp below covers jitter larger than the delay.
        if (shape.jitter.count() > 0)
            delay += std::chrono::duration<double, std::milli>(shape.jitter) * (2 * unit(rng) - 1);
        auto out = depart + std::chrono::duration_cast<Clock::duration>(std::max(delay, decltype(delay)(0)));
        // A packet drawn for 30 ms behind one leaving at 34 ms is held until 34 ms.
        if (!shape.reorder) out = std::max(out, way.lastOut);
        way.lastOut = std::max(way.lastOut, out);
        way.onTheWay.emplace(out, std::move(packet));
    }

    void loop() {
        Way ways[2];
        ways[0].from = here;
        ways[0].to = there;
        ways[1].from = there;
        ways[1].to = here;
        std::string buf(65536, '\0');
        while (!stop) {
            auto now = Clock::now();
            // Sleep at most 50 ms, or less when the first packet of either way is due sooner.
            timespec wait{0, 50'000'000};
            for (auto& w : ways) {
                if (w.onTheWay.empty()) continue;
                auto left = std::max(Clock::duration(0), w.onTheWay.begin()->first - now);
                auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                if (ns < static_cast<long long>(wait.tv_sec) * 1'000'000'000 + wait.tv_nsec) {
                    wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
                    wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
                }
            }
            // The first two entries match the indexes of ways. The eventfd is not drained, since
            // it is written once, after stop is set.
            pollfd fds[3] = {{here, POLLIN, 0}, {there, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::ppoll(fds, 3, &wait, nullptr) < 0 && errno != EINTR) return;
            now = Clock::now();
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                for (;;) {
                    ssize_t n = ::read(ways[i].from, buf.data(), buf.size());
                    if (n <= 0) break;
                    admit(ways[i], std::string(buf.data(), static_cast<std::size_t>(n)), now);
                }
            }
            // Read the clock again so that packets admitted just now without delay leave in this
            // round.
            now = Clock::now();
            for (auto& w : ways) {
                while (!w.onTheWay.empty() && w.onTheWay.begin()->first <= now) {
                    auto& packet = w.onTheWay.begin()->second;
                    // A refused write is not retried; the packet counts as dropped, like one lost
                    // to the queue or to chance.
                    if (::write(w.to, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size()))
                        ++carried;
                    else
                        ++dropped;
                    w.onTheWay.erase(w.onTheWay.begin());
                }
            }
        }
    }
};

EmulatedPath::EmulatedPath(SecondNetns& second, PathShape shape, std::string hereAddress, std::string thereAddress)
    : hereAddress(std::move(hereAddress)), thereAddress(std::move(thereAddress)), impl(std::make_unique<Impl>()) {
    impl->shape = shape;
    impl->rng.seed(shape.seed);
    if (!second.ready()) return;
    // The this-> is needed: the parameters of the same names have been moved from.
    impl->here = openTun(kHereTun, this->hereAddress, this->thereAddress);
    second.run([&] { impl->there = openTun(kThereTun, this->thereAddress, this->hereAddress); });
    impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without all three descriptors no thread starts; the destructor still closes those that did
    // open.
    if (!ready()) return;
    impl->thread = std::thread([d = impl.get()] { d->loop(); });
}

EmulatedPath::~EmulatedPath() {
    if (impl->thread.joinable()) {
        // Set stop before waking the thread, so that it sees the flag when ppoll returns. Packets
        // still queued are discarded uncounted.
        impl->stop = true;
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(impl->wake, &one, sizeof one);
        impl->thread.join();
    }
    for (int fd : {impl->here, impl->there, impl->wake})
        if (fd >= 0) ::close(fd);
}

bool EmulatedPath::ready() const {
    return impl->here >= 0 && impl->there >= 0 && impl->wake >= 0;
}

std::uint64_t EmulatedPath::carried() const {
    return impl->carried;
}

std::uint64_t EmulatedPath::dropped() const {
    return impl->dropped;
}

} // namespace mc::test
