// The file chooser portal over sd-bus: OpenFile/SaveFile return a request
// object, whose Response signal later carries the chosen URIs.

#include "platform/portal_file_chooser.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

namespace mc::platform {

namespace {

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.FileChooser";

// sd-bus objects are reference counted C handles; these deleters drop our reference on every
// return path. The bus is also flushed first, so a message still queued goes out before the
// connection closes.
struct BusClose {
    void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// What the signal handlers fill in while the dialog is open.
struct Wait {
    // Empty until the call has been answered; both handlers ignore everything while it is.
    std::string portal; // unique name of the portal that took the call
    // Object paths the answer may come from: the predicted one first, then the portal's own when
    // it differs, so back() is the one really in use.
    std::vector<std::string> requests;
    bool done = false;
    std::filesystem::path result;
};

// Expects the response code to be read already, which leaves the cursor at the a{sv} results.
// Walks the whole dictionary and gives the path of the first URI under "uris"; an empty path when
// there is none or it is not a local file.
std::filesystem::path firstUri(sd_bus_message* m) {
    std::filesystem::path out;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return out;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0) return out;
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(m, &type, &contents) < 0) return out;
        // The variant's type is checked before it is entered, so a "uris" of another type is
        // skipped like any unknown key instead of failing the read.
        if (std::strcmp(key, "uris") == 0 && contents && std::strcmp(contents, "as") == 0) {
            if (sd_bus_message_enter_container(m, 'v', "as") < 0) return out;
            char** uris = nullptr;
            if (sd_bus_message_read_strv(m, &uris) < 0) return out;
            if (uris && uris[0]) out = pathFromFileUri(uris[0]);
            // read_strv hands over both the array and its strings, so each is freed here.
            for (char** u = uris; u && *u; ++u) std::free(*u);
            std::free(uris);
            if (sd_bus_message_exit_container(m) < 0) return out;
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return out;
        }
        if (sd_bus_message_exit_container(m) < 0) return out;
    }
    return out;
}

int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* w = static_cast<Wait*>(userdata);
    // only the portal that took the call may answer it
    const char* sender = sd_bus_message_get_sender(m);
    if (w->done || w->portal.empty() || !sender || w->portal != sender) return 0;
    const char* path = sd_bus_message_get_path(m);
    bool ours = false;
    for (const auto& r : w->requests) ours = ours || (path && r == path);
    if (!ours) return 0;
    // Only code 0 carries a choice. Any other code ends the wait with the result still empty,
    // which the caller sees as a cancelled dialog.
    std::uint32_t code = 2;
    if (sd_bus_message_read(m, "u", &code) < 0) return 0;
    w->done = true;
    if (code == 0) w->result = firstUri(m);
    return 0;
}

// A portal that goes away never answers: stop waiting.
int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* w = static_cast<Wait*>(userdata);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
    // The message holds name, old owner and new owner; an empty new owner means the name is gone,
    // as in ":1.42", ":1.42", "". The result stays empty.
    if (!w->portal.empty() && w->portal == name && (!after || !*after)) w->done = true;
    return 0;
}

// Writes one (sa(us)) structure: the filter's name, then a (0, pattern) pair for each of its
// patterns. On false the containers stay open, so the message can only be dropped.
bool appendFilter(sd_bus_message* m, const FileFilter& f) {
    if (sd_bus_message_open_container(m, 'r', "sa(us)") < 0) return false;
    if (sd_bus_message_append(m, "s", f.name.c_str()) < 0) return false;
    if (sd_bus_message_open_container(m, 'a', "(us)") < 0) return false;
    for (const auto& p : splitPatterns(f.pattern))
        if (sd_bus_message_append(m, "(us)", 0u, p.c_str()) < 0) return false; // 0: a glob
    // Closes the array of patterns first, then the structure around it.
    return sd_bus_message_close_container(m) >= 0 && sd_bus_message_close_container(m) >= 0;
}

// Writes the a{sv} that ends the call's arguments. The token must be the one the caller built its
// expected request path from, or the predicted match would miss the answer.
bool appendOptions(sd_bus_message* m, const DialogRequest& r, const std::string& token) {
    if (sd_bus_message_open_container(m, 'a', "{sv}") < 0) return false;
    if (sd_bus_message_append(m, "{sv}", "handle_token", "s", token.c_str()) < 0) return false;
    if (sd_bus_message_append(m, "{sv}", "modal", "b", 1) < 0) return false;
    if (r.kind == DialogKind::Folder) {
        if (sd_bus_message_append(m, "{sv}", "directory", "b", 1) < 0) return false;
    } else {
        // Must hold at least one filter, since front() is read below for the current one.
        const auto filters = displayFilters(r.filters);
        // The number of filters is known only at run time, so entry, variant and array are opened
        // by hand instead of in one append. They are closed in reverse order after the loop.
        if (sd_bus_message_open_container(m, 'e', "sv") < 0 ||
            sd_bus_message_append(m, "s", "filters") < 0 ||
            sd_bus_message_open_container(m, 'v', "a(sa(us))") < 0 ||
            sd_bus_message_open_container(m, 'a', "(sa(us))") < 0)
            return false;
        for (const auto& f : filters)
            if (!appendFilter(m, f)) return false;
        if (sd_bus_message_close_container(m) < 0 || sd_bus_message_close_container(m) < 0 ||
            sd_bus_message_close_container(m) < 0)
            return false;
        // the first filter is the selected one
        if (sd_bus_message_open_container(m, 'e', "sv") < 0 ||
            sd_bus_message_append(m, "s", "current_filter") < 0 ||
            sd_bus_message_open_container(m, 'v', "(sa(us))") < 0 || !appendFilter(m, filters.front()) ||
            sd_bus_message_close_container(m) < 0 || sd_bus_message_close_container(m) < 0)
            return false;
    }
    if (r.kind == DialogKind::Save &&
        sd_bus_message_append(m, "{sv}", "current_name", "s", r.initialName.c_str()) < 0)
        return false;
    if (r.kind == DialogKind::Save && !r.portalFolder.empty()) {
        // a NUL-terminated byte string
        const std::string& folder = r.portalFolder.native();
        // The size + 1 takes in the terminator: "/home" is sent as 6 bytes.
        if (sd_bus_message_open_container(m, 'e', "sv") < 0 ||
            sd_bus_message_append(m, "s", "current_folder") < 0 ||
            sd_bus_message_open_container(m, 'v', "ay") < 0 ||
            sd_bus_message_append_array(m, 'y', folder.c_str(), folder.size() + 1) < 0 ||
            sd_bus_message_close_container(m) < 0 || sd_bus_message_close_container(m) < 0)
            return false;
    }
    return sd_bus_message_close_container(m) >= 0;
}

// Longest sleep between two looks at the stop token, in microseconds: 0.2 s.
constexpr std::uint64_t kStopLookUs = 200000;

// The dialog goes away without an answer (the App is closing).
void closeRequest(sd_bus* bus, const Wait& w) {
    // a portal that hangs must not hold the exit
    sd_bus_set_method_call_timeout(bus, 2000000);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Needs w.portal, so it may run only after the call was answered. The outcome is ignored, as
    // nobody waits for the dialog any more; with the limit above, this takes about 2 s at worst.
    sd_bus_call_method(bus, w.portal.c_str(), w.requests.back().c_str(), "org.freedesktop.portal.Request", "Close",
                       &error, nullptr, "");
    sd_bus_error_free(&error);
}

// The process id keeps tokens of different processes apart and the counter those of one process,
// also across threads: process 4242 gives "olvane4242_1", then "olvane4242_2". Letters, digits and
// underscores are all an object path element allows.
std::string requestToken() {
    static std::atomic<unsigned> counter{0};
    return "olvane" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

} // namespace

// Failures up to and including the call give nullopt, so another kind of dialog can be tried. Once
// the portal has accepted the call they give an empty path, since a dialog may already have been
// on screen and a second one must not follow.
std::optional<std::filesystem::path> portalFileDialog(const DialogRequest& r, std::stop_token stop) {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) return std::nullopt;
    Bus bus(raw);
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus.get(), &unique) < 0 || !unique || *unique != ':') return std::nullopt;

    // The request's path is known before the call, so the answer cannot slip
    // past: ":1.42" → "1_42".
    std::string sender = unique + 1;
    for (char& c : sender)
        if (c == '.') c = '_';
    const std::string token = requestToken();
    // Declared before the slots and so destroyed after them: the handlers keep a pointer to it for
    // as long as their matches live.
    Wait w;
    // With the names above this gives "/org/freedesktop/portal/desktop/request/1_42/olvane4242_1".
    w.requests.push_back(std::string(kObject) + "/request/" + sender + "/" + token);

    sd_bus_slot* slot = nullptr;
    // No sender is given because the portal's unique name is known only from the reply; onResponse
    // compares it instead.
    if (sd_bus_match_signal(bus.get(), &slot, nullptr, w.requests.front().c_str(),
                            "org.freedesktop.portal.Request", "Response", onResponse, &w) < 0)
        return std::nullopt;
    Slot responseSlot(slot);
    if (sd_bus_match_signal(bus.get(), &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameOwnerChanged", onOwnerChanged, &w) < 0)
        return std::nullopt;
    Slot ownerSlot(slot);

    sd_bus_message* rawCall = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &rawCall, kService, kObject, kInterface,
                                       r.kind == DialogKind::Save ? "SaveFile" : "OpenFile") < 0)
        return std::nullopt;
    Message call(rawCall);
    char parent[32] = "";
    // The window id goes in hex without a prefix: 0x3a00007 becomes "x11:3a00007". Without a
    // parent the string stays empty.
    if (r.parentWindow) std::snprintf(parent, sizeof parent, "x11:%lx", r.parentWindow);
    if (sd_bus_message_append(call.get(), "ss", parent, r.title.c_str()) < 0 ||
        !appendOptions(call.get(), r, token))
        return std::nullopt;

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* rawReply = nullptr;
    // The reply brings only the request's handle, not the choice, so the call's time limit does
    // not bound how long the user may take.
    const int rc = sd_bus_call(bus.get(), call.get(), 0, &error, &rawReply);
    sd_bus_error_free(&error);
    // no portal, or one without a file chooser: the caller tries the programs
    if (rc < 0) return std::nullopt;
    Message reply(rawReply);
    const char* handle = nullptr;
    const char* portal = sd_bus_message_get_sender(reply.get());
    if (sd_bus_message_read(reply.get(), "o", &handle) < 0 || !portal) return std::filesystem::path{};
    // The reply's sender is the unique name behind the well-known one. A Response that arrived
    // during the call is still queued and is dispatched by sd_bus_process below, when this is
    // already set.
    w.portal = portal;
    Slot otherSlot;
    if (w.requests.front() != handle) {
        // portals older than the handle token choose their own path
        w.requests.emplace_back(handle);
        if (sd_bus_match_signal(bus.get(), &slot, nullptr, handle, "org.freedesktop.portal.Request",
                                "Response", onResponse, &w) < 0)
            return std::filesystem::path{};
        otherSlot.reset(slot);
    }

    // Wait here until the portal answers, looking at the stop request now and then.
    while (!w.done) {
        if (stop.stop_requested()) {
            closeRequest(bus.get(), w);
            return std::filesystem::path{};
        }
        // Above 0 means something was handled and more may be queued, so the loop goes round
        // without sleeping and checks done and the stop request again. Only at 0 is it time to
        // wait.
        const int p = sd_bus_process(bus.get(), nullptr);
        if (p < 0) break;
        if (p > 0) continue;
        const int waited = sd_bus_wait(bus.get(), kStopLookUs);
        // A signal that interrupts the wait is no failure; any other error ends the loop with an
        // empty result.
        if (waited < 0 && waited != -EINTR) break;
    }
    return w.result;
}

std::filesystem::path pathFromFileUri(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (uri.size() < scheme.size()) return {};
    // The scheme is matched in any letter case. The cast matters because tolower is undefined for
    // negative char values.
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return {};
    uri.remove_prefix(scheme.size());
    // only this machine's files: an empty host or "localhost"
    const auto slash = uri.find('/');
    if (slash == std::string_view::npos) return {};
    const auto host = uri.substr(0, slash);
    if (!host.empty() && host != "localhost") return {};
    // The slash itself stays, which makes every path returned absolute.
    uri.remove_prefix(slash);

    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string path;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        char c = uri[i];
        // Tested before decoding, so a raw '?' or '#' ends the path while "%3F" or "%23" puts that
        // character into the file name.
        if (c == '?' || c == '#') break;
        if (c == '%') {
            // Both digits must exist: a URI ending in "%4" is refused, not read past its end.
            if (i + 2 >= uri.size()) return {};
            const int hi = hexValue(uri[i + 1]), lo = hexValue(uri[i + 2]);
            if (hi < 0 || lo < 0) return {};
            // "%20" gives 2 * 16 + 0 = 32, a space. Bytes are decoded singly, so a UTF-8 character
            // written as several escapes comes together again in path.
            c = static_cast<char>(hi * 16 + lo);
            // A NUL inside the name would cut the path short in system calls and so name another
            // file.
            if (c == '\0') return {};
            i += 2;
        }
        path += c;
    }
    return path;
}

} // namespace mc::platform
