// Single instance on Linux: flock on a lock file in the data folder, which
// records where the running copy listens, plus a UNIX socket for "show".

#include "platform/single_instance.h"

#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

// A socket of ours, not whatever a record names: the record sits in a data
// folder that may be shared or synced.
bool ownSocket(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

// Sends "show" to the running copy; false when nobody listens.
bool sendShow(const std::filesystem::path& socketPath) {
    if (!ownSocket(socketPath)) return false;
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
    bool handedOver = false;
    Holder holder;  // a second copy's view of the running one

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

    // "<pid>\n<host>\n<socket>\n", written once the socket listens.
    void writeRecord() {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
        const std::string text = std::to_string(::getpid()) + "\n" + host + "\n" +
                                 (listenFd >= 0 ? socketPath.string() : std::string()) + "\n";
        if (::ftruncate(lockFd, 0) != 0) return;
        if (::pwrite(lockFd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
            (void)::ftruncate(lockFd, 0);
    }

    // The running copy's record; false while it is not all there (it may be
    // between its flock and its write).
    bool readRecord() {
        char buf[1024];
        const ssize_t n = ::pread(lockFd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        std::string_view text(buf, static_cast<std::size_t>(n));
        std::string_view lines[3];
        for (std::string_view& line : lines) {
            const std::size_t nl = text.find('\n');
            if (nl == std::string_view::npos) return false;
            line = text.substr(0, nl);
            text.remove_prefix(nl + 1);
        }
        holder.pid = std::strtol(std::string(lines[0]).c_str(), nullptr, 10);
        holder.host = std::string(lines[1]);
        holder.socket = std::string(lines[2]);
        if (holder.pid <= 0) return false;
        // a killed copy's record, not yet written over by the copy that now holds the lock
        char host[256] = {};
        const bool here = ::gethostname(host, sizeof host - 1) == 0 && holder.host == host;
        return !(here && ::kill(static_cast<pid_t>(holder.pid), 0) != 0 && errno == ESRCH);
    }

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

    // A client that connected and has not yet said its word; non-blocking.
    struct Client {
        int fd = -1;
        std::chrono::steady_clock::time_point deadline;
        char buf[16];
        std::size_t got = 0;
    };
    // At most this many clients are heard at once; more are turned away.
    static constexpr std::size_t kMaxClients = 16;

    // One poll over the listening socket and every client: a client that
    // stays silent holds up neither other clients nor the stop.
    void serve(const std::stop_token& st) {
        std::vector<Client> clients;
        std::vector<pollfd> fds;
        while (!st.stop_requested()) {
            fds.assign(1, pollfd{listenFd, POLLIN, 0});
            auto now = std::chrono::steady_clock::now();
            int timeout = -1;
            for (const Client& c : clients) {
                fds.push_back({c.fd, POLLIN, 0});
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
                timeout = timeout < 0 ? static_cast<int>(std::max<long long>(left, 0))
                                      : std::min(timeout, static_cast<int>(std::max<long long>(left, 0)));
            }
            const int r = ::poll(fds.data(), fds.size(), timeout);
            if (r < 0 && errno != EINTR) break;
            if (st.stop_requested() || (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) break;
            now = std::chrono::steady_clock::now();
            std::vector<Client> still;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                Client& c = clients[i];
                bool done = false;
                if (r > 0 && fds[i + 1].revents != 0) done = readSome(c);
                if (!done && now >= c.deadline) {
                    ignored("request timed out");
                    done = true;
                    ::close(c.fd);
                    c.fd = -1;
                }
                if (done) {
                    if (c.fd >= 0) ::close(c.fd);
                } else {
                    still.push_back(c);
                }
            }
            clients.swap(still);
            if (r > 0 && (fds[0].revents & POLLIN)) accept(clients);
        }
        for (const Client& c : clients) ::close(c.fd);
    }

    void accept(std::vector<Client>& clients) {
        const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) {
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));  // e.g. out of descriptors
            return;
        }
        if (!trusted(c)) {
            ::close(c);
            return;
        }
        if (clients.size() >= kMaxClients) {
            ignored("too many waiting connections");
            ::close(c);
            return;
        }
        Client client;
        client.fd = c;
        client.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
        clients.push_back(client);
    }

    bool trusted(int c) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
            ignored("connection without peer credentials refused");
            return false;
        }
        if (cred.uid != ::geteuid()) {
            ignored("connection from uid " + std::to_string(cred.uid) + " refused");
            return false;
        }
        return true;
    }

    // Reads what is there without waiting; true once the client is done with
    // (its word read up to end of stream, or more than any word of ours).
    bool readSome(Client& c) {
        for (;;) {
            const ssize_t n = ::recv(c.fd, c.buf + c.got, sizeof c.buf - c.got, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            if (n < 0) return true;
            if (n > 0) {
                c.got += static_cast<std::size_t>(n);
                if (c.got < sizeof c.buf) continue;
            }
            break;
        }
        std::string_view word(c.buf, c.got);
        if (!word.empty() && word.back() == '\n') word.remove_suffix(1);
        if (word == kShow) show();
        else ignored("unknown command refused");
        return true;
    }
};

InstanceLock::InstanceLock(const std::filesystem::path& folder)
    : InstanceLock(folder, folder.empty() ? std::filesystem::path() : folder / kSocketName) {}

InstanceLock::InstanceLock(const std::filesystem::path& lockFolder, const std::filesystem::path& socketPath)
    : impl_(std::make_unique<Impl>()) {
    if (lockFolder.empty()) return;
    impl_->socketPath = socketPath;
    const auto lockPath = lockFolder / kLockName;
    impl_->lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (impl_->lockFd < 0) return;  // no lock: run anyway
    struct stat st{};
    if (::fstat(impl_->lockFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(impl_->lockFd);
        impl_->lockFd = -1;
        return;
    }

    const auto until = std::chrono::steady_clock::now() + kSendWindow;
    for (;;) {
        if (::flock(impl_->lockFd, LOCK_EX | LOCK_NB) == 0) {
            impl_->listen();
            impl_->writeRecord();
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            // a file system without locks: as without a lock file
            ::close(impl_->lockFd);
            impl_->lockFd = -1;
            return;
        }
        // The record names the socket the running copy listens on; a copy
        // from another session (another runtime folder) may not reach it.
        const bool recorded = impl_->readRecord();
        const std::filesystem::path target = recorded ? impl_->holder.socket : socketPath;
        if (!target.empty() && sendShow(target)) {
            impl_->handedOver = true;
            break;
        }
        if (recorded || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Another copy runs (and was asked to show itself, when it could be reached).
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
    if (impl_->lockFd >= 0) {
        (void)::ftruncate(impl_->lockFd, 0);  // no record of a copy that has ended
        ::close(impl_->lockFd);
    }
}

bool InstanceLock::primary() const { return impl_->isPrimary; }

bool InstanceLock::handedOver() const { return impl_->handedOver; }

const InstanceLock::Holder& InstanceLock::holder() const { return impl_->holder; }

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

namespace {

// A 0700 folder of ours, made when missing; false when it is someone else's,
// a link, or open to others.
bool ownPrivateFolder(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st{};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

} // namespace

std::filesystem::path singleInstanceFolderIn(const char* runtimeDir, const std::filesystem::path& tmpBase,
                                             const std::filesystem::path& home) {
    if (runtimeDir && *runtimeDir == '/') {
        struct stat st{};
        if (::stat(runtimeDir, &st) == 0 && S_ISDIR(st.st_mode) && isPrivateToUser(runtimeDir, true) &&
            (st.st_mode & 077) == 0)
            return runtimeDir;
    }
    // A folder in /tmp that someone else made first, or made a link, is not ours to use.
    const std::filesystem::path tmp = tmpBase / ("olvane-launcher-" + std::to_string(::geteuid()));
    if (ownPrivateFolder(tmp)) return tmp;
    // Then one in our home, which nobody else can take: without a lock two
    // copies would both run as the first.
    if (home.empty() || !home.is_absolute()) return {};
    const std::filesystem::path cache = home / ".cache";
    if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return {};
    const std::filesystem::path own = cache / "olvane-launcher";
    if (ownPrivateFolder(own)) return own;
    return {};
}

std::filesystem::path singleInstanceFolder() {
    return singleInstanceFolderIn(std::getenv("XDG_RUNTIME_DIR"), "/tmp", roamingDataDir());
}

namespace {
std::mutex gLockMutex;
std::unique_ptr<InstanceLock> gLock;
} // namespace

std::string singleInstanceSocketName(const std::filesystem::path& dataDir) {
    // FNV-1a of the folder's name: short enough for a socket path
    std::uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : dataDir.lexically_normal().string()) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return std::string("olvane-launcher-") + hex + ".sock";
}

InstanceRole singleInstanceAcquire(const std::filesystem::path& dataDir) {
    std::lock_guard lock(gLockMutex);
    if (!gLock) {
        const std::filesystem::path runtime = singleInstanceFolder();
        gLock = std::make_unique<InstanceLock>(
            dataDir, runtime.empty() || dataDir.empty() ? std::filesystem::path()
                                                        : runtime / singleInstanceSocketName(dataDir));
    }
    if (gLock->primary()) return InstanceRole::Primary;
    return gLock->handedOver() ? InstanceRole::HandedOver : InstanceRole::Elsewhere;
}

InstanceLock::Holder singleInstanceHolder() {
    std::lock_guard lock(gLockMutex);
    return gLock ? gLock->holder() : InstanceLock::Holder{};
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
