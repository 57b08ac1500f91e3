// Single instance on Linux: flock on a lock file plus a UNIX socket for "show".

#include "platform/single_instance.h"

#include "platform/platform.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace mc::platform {

namespace {

constexpr const char* kLockName = "olvane-launcher.lock";
constexpr const char* kSocketName = "olvane-launcher.sock";
constexpr std::string_view kShow = "show";
// A later copy may start while the first is between its flock and its listen().
constexpr auto kSendWindow = std::chrono::seconds(2);
// A connected client gets this long to say its word.
constexpr int kReadTimeoutMs = 1000;

std::optional<sockaddr_un> socketAddress(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    if (s.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

// Sends "show" to the running copy; false when nobody listens.
bool sendShow(const std::filesystem::path& socketPath) {
    auto addr = socketAddress(socketPath);
    if (!addr) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 &&
              ::send(fd, kShow.data(), kShow.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kShow.size());
    ::close(fd);
    return ok;
}

} // namespace

struct InstanceLock::Impl {
    std::filesystem::path socketPath;
    int lockFd = -1;
    int listenFd = -1;
    bool isPrimary = true;

    std::mutex mutex;  // guards handlers and pendingShow
    Handlers handlers;
    bool pendingShow = false;

    std::jthread listener;  // last: stopped first

    void ignored(const std::string& why) {
        std::function<void(const std::string&)> h;
        {
            std::lock_guard lock(mutex);
            h = handlers.ignored;
        }
        if (h) h(why);
    }

    void show() {
        std::function<void()> h;
        {
            std::lock_guard lock(mutex);
            h = handlers.show;
            if (!h) pendingShow = true;
        }
        if (h) h();
    }

    bool tryLock() { return ::flock(lockFd, LOCK_EX | LOCK_NB) == 0; }

    // The lock is ours: a socket left by a copy that died is replaced.
    void listen() {
        auto addr = socketAddress(socketPath);
        if (!addr) return;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        ::unlink(socketPath.c_str());
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            return;
        }
        listenFd = fd;
        listener = std::jthread([this](std::stop_token st) {
            // The listening socket is only shut down here; its owner closes it after the join.
            std::stop_callback wake(st, [this] { ::shutdown(listenFd, SHUT_RDWR); });
            serve(st);
        });
    }

    void serve(const std::stop_token& st) {
        while (!st.stop_requested()) {
            pollfd p{listenFd, POLLIN, 0};
            const int r = ::poll(&p, 1, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || st.stop_requested() || (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return;
            const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (st.stop_requested()) return;
                if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // e.g. out of descriptors
                continue;
            }
            handle(c, st);
            ::close(c);
        }
    }

    void handle(int c, const std::stop_token& st) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
            ignored("connection without peer credentials refused");
            return;
        }
        if (cred.uid != ::geteuid()) {
            ignored("connection from uid " + std::to_string(cred.uid) + " refused");
            return;
        }
        // Read the whole word up to end of stream; anything longer than it is no command of ours.
        char buf[16];
        std::size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                ignored("request timed out");
                return;
            }
            pollfd p[2] = {{c, POLLIN, 0}, {listenFd, POLLIN, 0}};
            const int r = ::poll(p, 2, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || st.stop_requested() || (p[1].revents & (POLLHUP | POLLERR | POLLNVAL))) return;
            if (r == 0) continue;
            const ssize_t n = ::recv(c, buf + got, sizeof buf - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
            if (got == sizeof buf) break;
        }
        std::string_view word(buf, got);
        if (!word.empty() && word.back() == '\n') word.remove_suffix(1);
        if (word == kShow) {
            show();
        } else {
            ignored("unknown command refused");
        }
    }
};

InstanceLock::InstanceLock(const std::filesystem::path& folder) : impl_(std::make_unique<Impl>()) {
    if (folder.empty()) return;
    impl_->socketPath = folder / kSocketName;
    const auto lockPath = folder / kLockName;
    impl_->lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (impl_->lockFd < 0) return;  // no lock: run anyway

    const auto until = std::chrono::steady_clock::now() + kSendWindow;
    for (;;) {
        if (impl_->tryLock()) {
            impl_->listen();
            return;
        }
        if (sendShow(impl_->socketPath) || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Another copy runs (and was asked to show itself, when it listens).
    impl_->isPrimary = false;
    ::close(impl_->lockFd);
    impl_->lockFd = -1;
}

InstanceLock::~InstanceLock() {
    if (impl_->listener.joinable()) {
        impl_->listener.request_stop();
        impl_->listener.join();
    }
    if (impl_->listenFd >= 0) {
        ::unlink(impl_->socketPath.c_str());  // still under our lock
        ::close(impl_->listenFd);
    }
    if (impl_->lockFd >= 0) ::close(impl_->lockFd);
}

bool InstanceLock::primary() const { return impl_->isPrimary; }

void InstanceLock::setHandlers(Handlers handlers) {
    std::function<void()> early;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->handlers = std::move(handlers);
        if (impl_->pendingShow && impl_->handlers.show) {
            impl_->pendingShow = false;
            early = impl_->handlers.show;
        }
    }
    if (early) early();
}

std::filesystem::path singleInstanceFolder() {
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') {
        struct stat st{};
        if (::stat(rt, &st) == 0 && S_ISDIR(st.st_mode) && isPrivateToUser(rt, true) &&
            (st.st_mode & 077) == 0)
            return rt;
    }
    // A folder in /tmp that someone else made first, or made a link, is not ours to use.
    std::filesystem::path dir = "/tmp/olvane-launcher-" + std::to_string(::geteuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return {};
    return dir;
}

namespace {
std::mutex gLockMutex;
std::unique_ptr<InstanceLock> gLock;
} // namespace

bool singleInstanceAcquire() {
    std::lock_guard lock(gLockMutex);
    if (gLock) return gLock->primary();
    gLock = std::make_unique<InstanceLock>(singleInstanceFolder());
    return gLock->primary();
}

void setSingleInstanceHandlers(InstanceLock::Handlers handlers) {
    std::lock_guard lock(gLockMutex);
    if (gLock) gLock->setHandlers(std::move(handlers));
}

void singleInstanceRelease() {
    std::unique_ptr<InstanceLock> held;
    {
        std::lock_guard lock(gLockMutex);
        held = std::move(gLock);
    }
}

} // namespace mc::platform
