/*
 * Runs a private D-Bus daemon and, on it, a service that answers the desktop portal's file chooser
 * calls. SessionBus starts the daemon and points the session address of this process at it, so it
 * has to exist before a FakePortal connects and has to outlive it. FakePortal serves its
 * connection from a thread of its own: each call is parsed, recorded, answered with a request path
 * and then, as a rule, with a Response signal on that path. The test thread sets the answers and
 * reads the recorded calls under one mutex.
 */
#include "support/fake_portal.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <systemd/sd-bus.h>

extern char** environ;

namespace mc::test {

namespace {

// sd-bus reports failure as a negative errno value, hence the sign change for strerror. Results of
// zero and above pass.
void check(int rc, const char* what) {
    if (rc < 0) throw std::runtime_error(std::string("fake portal: ") + what + ": " + std::strerror(-rc));
}

bool accepts(const std::filesystem::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& path = socket.native();
    // The path must fit together with its terminating NUL, which the copy below includes.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

SessionBus::SessionBus() {
    const auto socket = dir_ / "bus";
    {
        // The enclosing block closes the stream, so the configuration is completely on disk before
        // the daemon reads it.
        std::ofstream conf(dir_ / "bus.conf");
        conf << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << socket.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    }
    const std::string configArg = "--config-file=" + (dir_ / "bus.conf").string();
    // With --nofork the spawned process stays the daemon itself, so daemon_ is the pid that the
    // destructor can signal and reap.
    std::vector<std::string> argv{"/usr/bin/dbus-daemon", configArg, "--nofork", "--nopidfile"};
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which must not change until the spawn is done.
    // The list has to end with a null pointer.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only standard input and output are redirected; error messages of the daemon still reach the
    // test's own stderr.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // posix_spawn does not search PATH, so the absolute program path works even while a test has
    // replaced PATH. It returns the error number directly.
    const int rc = posix_spawn(&daemon_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("dbus-daemon could not be started (package dbus)");
    // The socket file appears at bind(); connections are taken only after listen().
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!accepts(socket)) {
        if (std::chrono::steady_clock::now() > until) throw std::runtime_error("dbus-daemon did not listen");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    address_ = "unix:path=" + socket.string();
    // The flag tells an unset variable from an empty one, so that the destructor can restore
    // either state.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        hadAddress_ = true;
        savedAddress_ = old;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SessionBus::~SessionBus() {
    if (hadAddress_) ::setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress_.c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // A pid of zero or below would make kill() address a whole process group. Waiting afterwards
    // reaps the child, and a wait interrupted by a signal is repeated.
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        int status = 0;
        while (::waitpid(daemon_, &status, 0) < 0 && errno == EINTR) {}
    }
}

namespace {

sd_bus* connect(const std::string& address) {
    // the test's bus daemon may not be listening yet on a busy machine: wait for it
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        // Each attempt uses a fresh bus object, and a failed one is released before the next try.
        sd_bus* bus = nullptr;
        check(sd_bus_new(&bus), "new");
        check(sd_bus_set_address(bus, address.c_str()), "address");
        // Makes sd-bus perform the Hello exchange with the daemon, which gives the connection its
        // unique name.
        check(sd_bus_set_bus_client(bus, 1), "client");
        const int rc = sd_bus_start(bus);
        if (rc >= 0) return bus;
        sd_bus_unref(bus);
        // A refused connection or an absent socket is retried until the deadline. Other errors,
        // and these two after it, are thrown here, since rc is negative at this point.
        if ((rc != -ECONNREFUSED && rc != -ENOENT) || std::chrono::steady_clock::now() > until) check(rc, "start");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Both methods take the parent window, the title and an options dictionary, and return an object
// path. They share one handler, which tells them apart by the member name.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("OpenFile", "ssa{sv}", "o", FakePortal::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SaveFile", "ssa{sv}", "o", FakePortal::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// Reads one (sa(us)) structure into a name and its patterns, dropping the number beside each
// pattern: ("Packs", [(0, "*.zip")]) becomes "Packs" with {"*.zip"}. The strings belong to the
// message and are therefore copied.
std::pair<std::string, std::vector<std::string>> readFilter(sd_bus_message* m) {
    std::pair<std::string, std::vector<std::string>> f;
    const char* name = nullptr;
    check(sd_bus_message_enter_container(m, 'r', "sa(us)"), "filter");
    check(sd_bus_message_read(m, "s", &name), "filter name");
    f.first = name;
    check(sd_bus_message_enter_container(m, 'a', "(us)"), "globs");
    std::uint32_t kind = 0;
    const char* glob = nullptr;
    while (sd_bus_message_read(m, "(us)", &kind, &glob) > 0) f.second.emplace_back(glob);
    check(sd_bus_message_exit_container(m), "globs");
    check(sd_bus_message_exit_container(m), "filter");
    return f;
}

// The answer a portal sends on the request object.
sd_bus_message* response(sd_bus* bus, const std::string& path, std::uint32_t code,
                         const std::vector<std::string>& uris) {
    // The caller owns the returned message and has to unref it. Without URIs the results
    // dictionary stays empty; with them it holds one entry, "uris", an array of strings inside a
    // variant.
    sd_bus_message* m = nullptr;
    check(sd_bus_message_new_signal(bus, &m, path.c_str(), "org.freedesktop.portal.Request", "Response"), "signal");
    check(sd_bus_message_append(m, "u", code), "code");
    check(sd_bus_message_open_container(m, 'a', "{sv}"), "results");
    if (!uris.empty()) {
        check(sd_bus_message_open_container(m, 'e', "sv"), "entry");
        check(sd_bus_message_append(m, "s", "uris"), "key");
        check(sd_bus_message_open_container(m, 'v', "as"), "variant");
        check(sd_bus_message_open_container(m, 'a', "s"), "array");
        for (const auto& u : uris) check(sd_bus_message_append(m, "s", u.c_str()), "uri");
        check(sd_bus_message_close_container(m), "array");
        check(sd_bus_message_close_container(m), "variant");
        check(sd_bus_message_close_container(m), "entry");
    }
    check(sd_bus_message_close_container(m), "results");
    return m;
}

} // namespace

FakePortal::FakePortal(const SessionBus& bus) {
    bus_ = connect(bus.address());
    // A second connection has its own unique name, so a signal sent through it carries a different
    // sender than the portal's.
    forger_ = connect(bus.address());
    check(sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                   "org.freedesktop.portal.FileChooser", kVtable, this),
          "vtable");
    // The name is claimed after the object is registered, so a client that finds the name also
    // finds the methods. The thread starts last, when the connection is fully set up.
    check(sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0), "name");
    thread_ = std::thread([this] { run(); });
}

FakePortal::~FakePortal() {
    stop_ = true;
    // Until the join returns, the thread may still be using or closing bus_. After vanishOnCall()
    // it may have closed the connection and left null, hence the check below.
    thread_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
    sd_bus_flush_close_unref(forger_);
}

// Sets the standing answer, used for each call that finds no queued answerOnce() entry.
void FakePortal::answer(std::uint32_t code, std::vector<std::string> uris) {
    std::lock_guard lock(mutex_);
    code_ = code;
    uris_ = std::move(uris);
}

void FakePortal::answerOnce(std::uint32_t code, std::vector<std::string> uris) {
    std::lock_guard lock(mutex_);
    once_.emplace_back(code, std::move(uris));
}

void FakePortal::forgeFirst(std::string uri) {
    std::lock_guard lock(mutex_);
    // Stays in force for later calls too; an empty string turns the forging off.
    forged_ = std::move(uri);
}

void FakePortal::vanishOnCall() {
    std::lock_guard lock(mutex_);
    vanish_ = true;
}

std::vector<FakePortal::Call> FakePortal::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// The userdata is the object passed when the vtable was registered. A negative result makes sd-bus
// send the caller an error, while 1 marks the message as handled.
int FakePortal::onCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // nothing may unwind through sd-bus's C frames
    try {
        static_cast<FakePortal*>(userdata)->handle(m);
    } catch (const std::exception&) {
        return -EINVAL;
    }
    return 1;
}

// Runs on the portal thread, inside sd_bus_process(). Arguments must be read in the order of the
// signature, and a failed read leaves through an exception before the call is recorded.
void FakePortal::handle(sd_bus_message* m) {
    auto* self = this;
    Call call;
    call.method = sd_bus_message_get_member(m);
    const char *parent = nullptr, *title = nullptr;
    check(sd_bus_message_read(m, "ss", &parent, &title), "arguments");
    call.parentWindow = parent;
    call.title = title;
    check(sd_bus_message_enter_container(m, 'a', "{sv}"), "options");
    // Entering returns 0 at the end of the array. Options may come in any order, but each value
    // must be read to its end, or leaving the entry fails.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        check(sd_bus_message_read(m, "s", &key), "key");
        const std::string k = key;
        const char* text = nullptr;
        int flag = 0;
        if (k == "handle_token" || k == "current_name") {
            check(sd_bus_message_read(m, "v", "s", &text), k.c_str());
            (k == "handle_token" ? call.handleToken : call.currentName) = text;
        } else if (k == "directory" || k == "modal") {
            check(sd_bus_message_read(m, "v", "b", &flag), k.c_str());
            (k == "directory" ? call.directory : call.modal) = flag != 0;
        } else if (k == "filters") {
            check(sd_bus_message_enter_container(m, 'v', "a(sa(us))"), "filters");
            check(sd_bus_message_enter_container(m, 'a', "(sa(us))"), "filters");
            while (!sd_bus_message_at_end(m, false)) call.filters.push_back(readFilter(m));
            check(sd_bus_message_exit_container(m), "filters");
            check(sd_bus_message_exit_container(m), "filters");
        } else if (k == "current_folder") {
            const void* bytes = nullptr;
            size_t size = 0;
            check(sd_bus_message_enter_container(m, 'v', "ay"), "current folder");
            check(sd_bus_message_read_array(m, 'y', &bytes, &size), "current folder");
            call.currentFolder.assign(static_cast<const char*>(bytes), size);
            // The folder arrives as bytes that may end in a NUL: the five bytes of "/tmp" plus NUL
            // become "/tmp".
            if (!call.currentFolder.empty() && call.currentFolder.back() == '\0') call.currentFolder.pop_back();
            check(sd_bus_message_exit_container(m), "current folder");
        } else if (k == "current_filter") {
            check(sd_bus_message_enter_container(m, 'v', "(sa(us))"), "current filter");
            // Only the name is kept, yet readFilter() also consumes the patterns, without which
            // the variant could not be left.
            call.currentFilter = readFilter(m).first;
            check(sd_bus_message_exit_container(m), "current filter");
        } else {
            // Unknown options are stepped over so that the rest of the dictionary can still be
            // read.
            check(sd_bus_message_skip(m, "v"), "skip");
        }
        check(sd_bus_message_exit_container(m), "entry");
    }

    // the request path the portal documents: sender without ':' and '.' → '_'
    std::string sender = sd_bus_message_get_sender(m) + 1;
    for (char& c : sender)
        if (c == '.') c = '_';
    // For sender ":1.42" and token "t1" the path ends in "/request/1_42/t1". A client can work it
    // out beforehand and listen for the signal before it calls.
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + call.handleToken;

    std::uint32_t code;
    std::vector<std::string> uris;
    std::string forged;
    bool vanish;
    {
        // The lock covers only the copying, not the sending. The call is recorded before the
        // reply, so a test that has seen the answer also finds it in calls().
        std::lock_guard lock(self->mutex_);
        self->calls_.push_back(call);
        code = self->code_;
        uris = self->uris_;
        // Queued answers take precedence over the standing one and are used up in the order they
        // were added.
        if (!self->once_.empty()) {
            std::tie(code, uris) = self->once_.front();
            self->once_.erase(self->once_.begin());
        }
        forged = self->forged_;
        vanish = self->vanish_;
    }
    check(sd_bus_reply_method_return(m, "o", path.c_str()), "reply");
    // The forged signal travels over another connection, so the reply has to be written out first
    // to keep its place ahead of it.
    sd_bus_flush(self->bus_);
    if (vanish) {
        // The connection cannot be closed here, because sd_bus_process() is still dispatching on
        // it. run() sees the flag once this handler has returned.
        self->gone_ = true;
        return;
    }
    if (!forged.empty()) {
        // Same path, interface and member as the real answer, with code 0 for success; only the
        // sender differs.
        sd_bus_message* fake = response(self->forger_, path, 0, {forged});
        check(sd_bus_send(self->forger_, fake, nullptr), "forged");
        sd_bus_message_unref(fake);
        // a round trip: the bus has passed the forged answer on before the real one
        check(sd_bus_call_method(self->forger_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "GetId", nullptr, nullptr, ""),
              "round trip");
    }
    sd_bus_message* real = response(self->bus_, path, code, uris);
    check(sd_bus_send(self->bus_, real, nullptr), "response");
    sd_bus_message_unref(real);
}

void FakePortal::run() {
    while (!stop_) {
        if (gone_) {
            sd_bus_flush_close_unref(bus_);
            bus_ = nullptr;
            return;
        }
        const int r = sd_bus_process(bus_, nullptr);
        // A positive result means that something was processed and more may be queued, so the loop
        // goes on without waiting.
        if (r > 0) continue;
        if (r < 0) return;
        // Waits at most 50,000 microseconds, so an idle thread notices stop_ within about 50 ms.
        sd_bus_wait(bus_, 50'000);
    }
}

} // namespace mc::test
