/*
 * Runs loopback servers for tests: a scripted HTTP server, a TLS one and an external nghttpd
 * process, with helpers that start programs and create certificates. In the scripted server a
 * connection stays on one thread, whose loop notes the connection in a thread-local that the
 * request handler reads. The handler logs the request, offers it to an optional gate and then
 * plays back the route registered for the path. Routes, log and connection bookkeeping are shared
 * between test and connection threads under one mutex, which is released before gates, handlers
 * and pauses run. Shutdown has to wake blocked threads before it joins them.
 */
#include "support/fixture_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <list>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawnp so that started programs get the test process's own environment.
extern char** environ;

namespace mc::test {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- routes

FixtureRoute FixtureRoute::ok(std::string body, std::string contentType) {
    FixtureRoute r;
    r.body = std::move(body);
    r.contentType = std::move(contentType);
    return r;
}

FixtureRoute FixtureRoute::json(std::string body) {
    return ok(std::move(body), "application/json");
}

FixtureRoute FixtureRoute::status(int code, std::string body) {
    FixtureRoute r;
    // One element is enough for a constant answer: handle() keeps using the last status once the
    // list is exhausted.
    r.statuses = {code};
    r.body = std::move(body);
    r.contentType = "text/plain";
    return r;
}

FixtureRoute FixtureRoute::redirectTo(std::string location, int code) {
    FixtureRoute r;
    r.statuses = {code};
    r.redirect = std::move(location);
    return r;
}

FixtureRoute FixtureRoute::dropped() {
    FixtureRoute r;
    // Status 0 is not sent; handle() takes it as the order to close the connection without an
    // answer.
    r.statuses = {0};
    return r;
}

// Generates the body block by block, so a huge total needs no matching memory. A total of 600000
// goes out as 262144 + 262144 + 75712 bytes. With announce the client is told the length in
// advance; without it the body is chunked. Being a handler route, it bypasses delays, status lists
// and cuts.
FixtureRoute FixtureRoute::streamed(std::uint64_t total, bool announce,
                                    std::shared_ptr<std::atomic<std::uint64_t>> sent, std::string contentType) {
    FixtureRoute r;
    r.handler = [=](const httplib::Request&, httplib::Response& res) {
        auto provide = [=](std::size_t offset, httplib::DataSink& sink) {
            // One block shared by all streams and threads; it is const, and static initialization
            // is thread-safe.
            static const std::string block(256 * 1024, 'x');
            // done() terminates a chunked body. With an announced length httplib stops asking once
            // that many bytes are written.
            if (offset >= total) {
                sink.done();
                return true;
            }
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - offset));
            // A failed write, for instance after the client hung up, aborts the transfer. The
            // counter is raised after this check, so it leaves out the block that failed.
            if (!sink.write(block.data(), n)) return false;
            *sent += n;
            return true;
        };
        if (announce)
            res.set_content_provider(static_cast<std::size_t>(total), contentType,
                                     [=](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         return provide(offset, sink);
                                     });
        else
            res.set_chunked_content_provider(contentType, [=](std::size_t offset, httplib::DataSink& sink) {
                return provide(offset, sink);
            });
    };
    return r;
}

// An absent header and one with an empty value both come back as an empty string.
std::string LoggedRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// ---------------------------------------------------------------- server

namespace {

// The connection the current server thread is answering on.
struct CurrentConnection {
    int fd = -1;
    std::uint64_t id = 0;
    bool closeAfterAnswer = false;
};
// Thread-local is enough because ThreadPerConnection keeps a connection on one thread, and
// handlers and content providers run inside that thread's process_request() call.
thread_local CurrentConnection current;

// Keeps sockets out of the programs started further down. An inherited copy would hold a
// connection open after the server has closed its own descriptor.
void setCloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Leaves ip and port untouched when the call fails or the address is not IPv4.
bool socketAddress(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0 || addr.sin_family != AF_INET) return false;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof(buf));
    ip = buf;
    port = ntohs(addr.sin_port);
    return true;
}

// Blocking socket stream with a small read buffer (the request parser reads
// byte by byte). Sends never raise SIGPIPE.
class ConnectionStream : public httplib::Stream {
public:
    explicit ConnectionStream(int fd) : fd(fd) {}

    // Buffered bytes count first: poll() sees just what is still in the kernel, and the start of a
    // next request may already have been read into buf.
    bool is_readable() const override { return pos < len || waitFor(POLLIN, 5000); }
    bool is_writable() const override { return waitFor(POLLOUT, 5000); }

    // Refills the buffer only when it is used up, and may return fewer bytes than asked for. After
    // a 300-byte receive, a parser reading single bytes makes 300 calls but one recv(). Returns 0
    // when the peer has closed and -1 on an error or after five seconds without data.
    ssize_t read(char* ptr, size_t size) override {
        if (pos >= len) {
            if (!waitFor(POLLIN, 5000)) return -1;
            ssize_t n;
            do n = ::recv(fd, buf, sizeof(buf), 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            pos = 0;
            len = static_cast<std::size_t>(n);
        }
        std::size_t n = std::min(size, len - pos);
        std::memcpy(ptr, buf + pos, n);
        pos += n;
        return static_cast<ssize_t>(n);
    }

    // May send less than size; the caller has to continue from the returned count.
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do n = ::send(fd, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        socketAddress(fd, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        socketAddress(fd, false, ip, port);
    }
    socket_t socket() const override { return fd; }

    // Waits without limit for the next request (or the peer's close, or the
    // server's stop, which shuts the socket down).
    bool waitForRequest() const { return pos < len || waitFor(POLLIN, -1); }

private:
    // Hang-ups and socket errors also make poll() return a positive number, so they count as ready
    // and the following recv() or send() reports them. A negative timeout waits without limit; an
    // interrupted wait starts over with the full timeout.
    bool waitFor(short events, int timeoutMs) const {
        pollfd p{fd, events, 0};
        int rc;
        do rc = ::poll(&p, 1, timeoutMs);
        while (rc < 0 && errno == EINTR);
        return rc > 0;
    }

    int fd;
    char buf[16384];
    std::size_t pos = 0;
    std::size_t len = 0;
};

// One thread per connection: idle keep-alive connections must never hold up
// new ones (clients open many at once).
class ThreadPerConnection : public httplib::TaskQueue {
public:
    // Finished threads are joined here first, so a long-lived server does not pile them up. The
    // join is short because the flag is set as the thread's last action.
    void enqueue(std::function<void()> fn) override {
        std::lock_guard lock(mutex);
        for (auto it = threads.begin(); it != threads.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
        // Shared between thread and list entry, so the flag exists for whichever of them lives
        // longer.
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads.push_back({std::thread([fn = std::move(fn), done] {
                               fn();
                               done->store(true);
                           }),
                           done});
    }

    // Blocks until each connection loop has ended, so their sockets must have been shut down
    // first; ~Impl does that. Holding the lock while joining cannot deadlock, as the connection
    // threads do not take this mutex.
    void shutdown() override {
        std::lock_guard lock(mutex);
        for (auto& t : threads) t.thread.join();
        threads.clear();
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex;
    std::list<Entry> threads;
};

} // namespace

class FixtureServer::Impl {
public:
    class Server : public httplib::Server {
    public:
        explicit Server(Impl& owner) : owner(owner) {}

    private:
        // Replaces httplib's own connection loop: the wait between requests has no timeout, and
        // the connection is registered so that it can be counted and woken. The socket belongs to
        // this function, which closes it on both paths.
        bool process_and_close_socket(socket_t sock) override {
            setCloexec(sock);
            // An id of 0 means the server is stopping; the socket is then closed without being
            // served.
            std::uint64_t id = owner.openConnection(sock);
            if (id != 0) {
                int one = 1;
                ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                current = CurrentConnection{sock, id, false};
                ConnectionStream strm(sock);
                while (strm.waitForRequest()) {
                    bool closed = false;
                    bool ok = process_request(strm, false, closed, {});
                    // The connection ends when a request fails, when HTTP calls for closing, when
                    // the route cut it off, or when the server stops.
                    if (!ok || closed || current.closeAfterAnswer || owner.isStopping()) break;
                }
                current = CurrentConnection{};
                // Must come before the close below. Once closed, the descriptor number can be
                // reused, and a stale entry would let ~Impl shut down an unrelated socket.
                owner.closeConnection(sock);
            }
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
            return true;
        }

        Impl& owner;
    };

    Impl() : server(*this) {
        // httplib takes ownership of the queue and deletes it when listening ends.
        server.new_task_queue = [] { return new ThreadPerConnection(); };
        server.set_socket_options([](socket_t sock) {
            int one = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            setCloexec(sock);
        });
        server.set_keep_alive_max_count(1000000);
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            handle(req, res);
        };
        // The patterns match any path because handle() does its own lookup, which lets routes be
        // added or replaced while the server runs.
        server.Get(".*", handler);
        server.Post(".*", handler);
        server.Put(".*", handler);
        server.Patch(".*", handler);
        server.Delete(".*", handler);
        server.Options(".*", handler);
        port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0) throw std::runtime_error("fixture server: cannot bind 127.0.0.1");
        // The port is already bound at this point. The constructor then waits until the loop is
        // running, so that the destructor's stop() meets a running server.
        listener = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~Impl() {
        {
            std::lock_guard lock(mutex);
            // Set under the lock that openConnection() takes: a new connection is either already
            // in openSockets and shut down here, or it sees the flag and is refused.
            stopping = true;
            // Wakes threads waiting for a next request on a kept-alive connection.
            for (int fd : openSockets) ::shutdown(fd, SHUT_RDWR);
        }
        // Ends the pauses in sleepFor(); otherwise a route with a long delay would hold up the
        // join for that long.
        wake.notify_all();
        server.stop();
        // The listen loop shuts its task queue down before it returns, so this also waits for the
        // connection threads. They use this object's members, which therefore have to outlive
        // them.
        listener.join();
    }

    bool isStopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // Registers the socket and returns its id, counted from 1; 0 is reserved for a stopping
    // server. The peak is measured here because the number of open connections grows nowhere else.
    std::uint64_t openConnection(int fd) {
        std::lock_guard lock(mutex);
        if (stopping) return 0;
        openSockets.insert(fd);
        // A connection whose client has closed it but whose thread has not
        // seen that yet is not open any more.
        std::size_t open = 0;
        for (int s : openSockets) {
            char c;
            // Peeks without consuming or blocking: 0 means the peer has closed, -1 is normally an
            // idle connection and a positive result is unread data. With results -1, 0 and 1 the
            // count is 2.
            if (::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0) ++open;
        }
        peakOpen = std::max(peakOpen, open);
        return ++connectionCount;
    }

    void closeConnection(int fd) {
        std::lock_guard lock(mutex);
        openSockets.erase(fd);
    }

    // False when the server stops during the wait.
    bool sleepFor(std::chrono::milliseconds d) {
        // wait_for() gives the lock up while waiting, so other requests go on. It returns the
        // predicate's value, hence the negation: true means that the full pause elapsed.
        std::unique_lock lock(mutex);
        return !wake.wait_for(lock, d, [this] { return stopping; });
    }

    // The log entry is written before anything is decided, so requests answered by the gate, by a
    // 404 or by a dropped connection appear in it as well.
    void handle(const httplib::Request& req, httplib::Response& res) {
        LoggedRequest entry;
        entry.method = req.method;
        entry.path = req.path;
        // Taken from the raw target, so the query keeps its percent-encoding: "/a?x=1%202" is
        // logged as "x=1%202".
        auto q = req.target.find('?');
        if (q != std::string::npos) entry.query = req.target.substr(q + 1);
        entry.headers = req.headers;
        entry.body = req.body;
        for (const auto& [name, f] : req.files)
            entry.parts.push_back({f.name, f.filename, f.content_type, f.content});
        entry.time = std::chrono::steady_clock::now();
        entry.connection = current.id;

        FixtureRoute r;
        std::size_t n = 0;
        bool found = false;
        std::function<bool(const httplib::Request&, httplib::Response&)> gateCopy;
        {
            std::lock_guard lock(mutex);
            log.push_back(std::move(entry));
            // The gate is copied and then called without the lock, so it may block or use the
            // server's public methods, which lock the same non-recursive mutex.
            gateCopy = gate;
        }
        if (gateCopy && gateCopy(req, res)) return;
        {
            std::lock_guard lock(mutex);
            // Looked up after the gate has returned, so a gate can install the route for the very
            // request it is holding.
            auto it = routes.find(req.path);
            if (it != routes.end()) {
                found = true;
                // n is the zero-based number of this request on the route. The route is copied as
                // well, so it can be replaced while this answer is still being sent.
                n = it->second.hits++;
                r = it->second.route;
            }
        }
        if (!found) {
            res.status = 404;
            res.set_content("no route", "text/plain");
            return;
        }
        // A custom handler answers alone; the delay, statuses, headers and bodies of the route are
        // not applied.
        if (r.handler) {
            r.handler(req, res);
            return;
        }
        if (r.delay.count() > 0 && !sleepFor(r.delay)) {
            res.status = 503;
            return;
        }

        // The list is played in order and its last entry repeats: with {503, 200} the first
        // request gets 503, the second and all later ones 200.
        int status = r.statuses.empty() ? 200 : r.statuses[std::min(n, r.statuses.size() - 1)];
        if (status == 0) {
            // Close without a byte of answer; the write of httplib's reply then fails.
            ::shutdown(current.fd, SHUT_RDWR);
            // Makes the connection loop end after this request. The status set next merely gives
            // httplib something to write into the closed socket.
            current.closeAfterAnswer = true;
            res.status = 500;
            return;
        }
        res.status = status;
        for (const auto& [name, value] : r.headers) res.set_header(name, value);
        if (!r.redirect.empty()) res.set_header("Location", r.redirect);

        // Bodies advance with the same counter as the statuses. The text is held by a shared
        // pointer because the provider below runs after this function has returned.
        auto body = std::make_shared<std::string>(
            r.bodies.empty() ? r.body : r.bodies[std::min(n, r.bodies.size() - 1)]);
        if (r.trickleChunk == 0 && r.cutAfter == FixtureRoute::npos) {
            res.set_content(*body, r.contentType);
            return;
        }
        std::size_t chunk = r.trickleChunk;
        auto pause = r.tricklePause;
        std::size_t cut = r.cutAfter;
        // Announces the full size even when the body will be cut, so the client can tell that it
        // is incomplete. With 1000 bytes, chunks of 300 and a cut at 700, the writes are 300, 300
        // and 100; the next call finds offset 700 and aborts.
        res.set_content_provider(
            body->size(), r.contentType,
            [this, body, chunk, pause, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                if (offset >= cut) {
                    current.closeAfterAnswer = true;
                    return false;
                }
                std::size_t count = chunk > 0 ? std::min(length, chunk) : length;
                // Trims the last piece so that the cut falls on the exact byte and not on a chunk
                // boundary.
                if (cut != FixtureRoute::npos) count = std::min(count, cut - offset);
                if (!sink.write(body->data() + offset, count)) return false;
                // The pause follows the write, so the first chunk goes out at once. A server stop
                // during the pause aborts the body.
                if (chunk > 0 && pause.count() > 0 && !sleepFor(pause)) return false;
                return true;
            });
    }

    struct RouteState {
        FixtureRoute route;
        // Position in the route's status and body lists. It is separate from
        // FixtureServer::hits(), which counts log entries.
        std::size_t hits = 0;
    };

    Server server;
    std::thread listener;
    int port = 0;

    // Guards the mutable state declared below it. Code holding it must not call out to gates or
    // handlers.
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::set<int> openSockets;
    std::uint64_t connectionCount = 0;
    std::size_t peakOpen = 0;
    std::map<std::string, RouteState, std::less<>> routes;
    std::vector<LoggedRequest> log;
    std::function<bool(const httplib::Request&, httplib::Response&)> gate;
};

FixtureServer::FixtureServer() : impl(std::make_unique<Impl>()) {
    port_ = impl->port;
}

FixtureServer::~FixtureServer() = default;

// Replaces an existing route together with its counter, so status and body lists start again from
// their first entry.
void FixtureServer::route(const std::string& path, FixtureRoute r) {
    std::lock_guard lock(impl->mutex);
    impl->routes[path] = Impl::RouteState{std::move(r), 0};
}

// An empty function removes the gate, as handle() tests it before the call.
void FixtureServer::setGate(std::function<bool(const httplib::Request&, httplib::Response&)> gate) {
    std::lock_guard lock(impl->mutex);
    impl->gate = std::move(gate);
}

std::string FixtureServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FixtureServer::url(std::string_view path) const {
    return baseUrl() + std::string(path);
}

// Returns a copy, so the result stays valid and unchanged while more requests arrive or the log is
// cleared.
std::vector<LoggedRequest> FixtureServer::requests() const {
    std::lock_guard lock(impl->mutex);
    return impl->log;
}

std::vector<LoggedRequest> FixtureServer::requests(std::string_view path) const {
    std::lock_guard lock(impl->mutex);
    std::vector<LoggedRequest> out;
    for (const auto& r : impl->log)
        if (r.path == path) out.push_back(r);
    return out;
}

// Counts log entries rather than route hits: requests without a route or answered by the gate are
// included, and clearLog() resets the number. The query is not part of the compared path.
std::size_t FixtureServer::hits(std::string_view path) const {
    std::lock_guard lock(impl->mutex);
    return static_cast<std::size_t>(
        std::count_if(impl->log.begin(), impl->log.end(), [&](const auto& r) { return r.path == path; }));
}

// Clears just the log. Route positions, the connection count and the peak carry on.
void FixtureServer::clearLog() {
    std::lock_guard lock(impl->mutex);
    impl->log.clear();
}

std::uint64_t FixtureServer::connections() const {
    std::lock_guard lock(impl->mutex);
    return impl->connectionCount;
}

std::size_t FixtureServer::peakConnections() const {
    std::lock_guard lock(impl->mutex);
    return impl->peakOpen;
}

// ---------------------------------------------------------------- programs

namespace {

// Starts argv[0] (looked up in PATH) with stdin from /dev/null and stdout +
// stderr into outputFile (or /dev/null). Returns the pid, -1 on failure.
pid_t spawnProgram(const std::vector<std::string>& argv, const fs::path& outputFile) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    // The cast is needed for the C signature; posix_spawnp does not modify the strings. The
    // pointers stay valid because argv outlives the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string out = outputFile.empty() ? std::string("/dev/null") : outputFile.string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Truncates, so a file used for several runs holds the output of the last one.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the order added: stdout must already point at the file when stderr is
    // duplicated from it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Maps the result the way shells do: the exit code as it is, a fatal signal as 128 plus its
// number, so SIGKILL (9) gives 137. Returns -1 if waiting fails.
int waitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

bool programInPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    // The system folders are appended because an ordinary user's PATH often lacks them;
    // programPath() looks there too.
    dirs += ":/usr/sbin:/sbin";
    std::stringstream ss(dirs);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Falls back to the bare name, which posix_spawnp then searches for in PATH.
std::string programPath(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        fs::path p = fs::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return name;
}

// Binding to port 0 lets the kernel choose a port, which getsockname() then reveals. The socket is
// closed again, so the port is likely but not certain to be free afterwards. Returns 0 on failure.
int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

bool canConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// A file that cannot be opened reads as an empty string.
std::string readWhole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

int runProgram(const std::vector<std::string>& argv, const fs::path& outputFile) {
    pid_t pid = spawnProgram(argv, outputFile);
    return pid < 0 ? -1 : waitExit(pid);
}

// Creates a CA, then a server key with a signing request, and lets the CA sign it for two days. On
// failure the returned paths are empty; the servers below test for that. The log holds the output
// of the last openssl step that ran.
TestCertificates makeTestCertificates(const fs::path& dir) {
    fs::create_directories(dir);
    TestCertificates c{dir / "ca.pem", dir / "server.key", dir / "server.pem"};
    fs::path caKey = dir / "ca.key";
    fs::path csr = dir / "server.csr";
    fs::path ext = dir / "server.ext";
    fs::path out = dir / "openssl.log";
    {
        std::ofstream e(ext);
        e << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
             "basicConstraints=CA:FALSE\n"
             "extendedKeyUsage=serverAuth\n";
    }
    const std::string curve = "ec_paramgen_curve:prime256v1";
    // The steps depend on the files of the ones before, and && stops at the first failure. The
    // -nodes option leaves the keys unencrypted, so openssl does not ask for a passphrase.
    bool ok =
        runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", curve, "-nodes",
                    "-keyout", caKey.string(), "-out", c.caFile.string(), "-days", "2",
                    "-subj", "/CN=Olvane Test CA"}, out) == 0 &&
        runProgram({"openssl", "req", "-newkey", "ec", "-pkeyopt", curve, "-nodes",
                    "-keyout", c.keyFile.string(), "-out", csr.string(),
                    "-subj", "/CN=127.0.0.1"}, out) == 0 &&
        runProgram({"openssl", "x509", "-req", "-in", csr.string(), "-CA", c.caFile.string(),
                    "-CAkey", caKey.string(), "-set_serial", "1", "-days", "2",
                    "-extfile", ext.string(), "-out", c.certFile.string()}, out) == 0;
    if (!ok) return {};
    return c;
}

TlsFixtureServer::TlsFixtureServer(const TestCertificates& certs) {
    // httplib's TLS writes are plain socket writes: a client that hangs up
    // early must not kill the test process.
    ::signal(SIGPIPE, SIG_IGN);
    // The early returns leave the listener unstarted, and port_ is set only after the server is
    // running.
    if (certs.certFile.empty()) return;
    svr = std::make_unique<httplib::SSLServer>(certs.certFile.c_str(), certs.keyFile.c_str());
    if (!svr->is_valid()) return;
    // One request per connection, so a client has to connect again for its next request.
    svr->set_keep_alive_max_count(1);
    int port = svr->bind_to_any_port("127.0.0.1");
    if (port <= 0) return;
    listener = std::thread([this] { svr->listen_after_bind(); });
    while (!svr->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    port_ = port;
}

// The listener is joinable only if construction got as far as starting it; otherwise there is
// nothing to stop.
TlsFixtureServer::~TlsFixtureServer() {
    if (listener.joinable()) {
        svr->stop();
        listener.join();
    }
}

// Requires that the constructor was given usable certificates, since without them no server object
// exists to refer to.
httplib::Server& TlsFixtureServer::server() {
    return *svr;
}

std::string TlsFixtureServer::baseUrl() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

bool NghttpdServer::available() {
    return programInPath("nghttpd");
}

// Makes its own certificates, then starts nghttpd and waits until its port accepts connections. Up
// to five attempts are made, with up to five seconds of waiting in each; pid and port_ end up set
// together when one succeeds.
NghttpdServer::NghttpdServer(const fs::path& docRoot, const fs::path& workDir) {
    certs = makeTestCertificates(workDir / "certs");
    if (certs.caFile.empty()) return;
    logFile = workDir / "nghttpd.log";
    std::string exe = programPath("nghttpd");
    // The port is picked here and handed over; another process may take it in
    // between, so a failed start is retried on a new port.
    for (int attempt = 0; attempt < 5 && !started(); ++attempt) {
        int port = freeLoopbackPort();
        if (port == 0) continue;
        pid = spawnProgram({exe, "-a", "127.0.0.1", "-d", docRoot.string(), "-v",
                            std::to_string(port), certs.keyFile.string(), certs.certFile.string()},
                           logFile);
        // A program that cannot be started will not start on another port either, so there is no
        // retry.
        if (pid < 0) return;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // The child has already exited, for example because its port was taken, and this call
            // has reaped it. The pid is reset because the system may reuse the number, and the
            // destructor would otherwise signal it.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            if (canConnect(port)) {
                port_ = port;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Still running but not reachable at the deadline: it is killed and reaped before the next
        // attempt, which would otherwise lose its pid.
        if (pid > 0 && port_ == 0) {
            ::kill(pid, SIGKILL);
            waitExit(pid);
            pid = -1;
        }
    }
}

NghttpdServer::~NghttpdServer() {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        // Reaps the child, so that no zombie remains and its port is released before the
        // destructor returns.
        waitExit(pid);
    }
}

std::string NghttpdServer::baseUrl() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

// Read from disk at each call, so the text grows while the server runs.
std::string NghttpdServer::log() const {
    return logFile.empty() ? std::string() : readWhole(logFile);
}

// Counts completed TLS handshakes in the log. The plain TCP probes of the start-up loop do no
// handshake, so they are not included.
int NghttpdServer::connections() const {
    std::string text = log();
    int count = 0;
    const std::string marker = "SSL/TLS handshake completed";
    for (auto pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos + 1))
        ++count;
    return count;
}

} // namespace mc::test
