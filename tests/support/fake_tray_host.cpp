/*
 * Plays the desktop's side of a tray icon: it serves a status notifier watcher and a notification
 * service on the user bus, and acts as the user who clicks and looks. A serving thread owns the
 * main connection and records registered items and notifications under m, waking the waiting calls
 * through cv. The calls that query or click an item each open a short-lived connection. A typical
 * order is to wait for an item, then pass its bus name to those calls.
 */
#include "support/fake_tray_host.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <stdexcept>

namespace mc::test {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kNotifications = "org.freedesktop.Notifications";

// sd-bus calls return a negative errno on failure, so the sign is turned for strerror.
void check(int r, const char* what) {
    if (r < 0) throw std::runtime_error(std::string("fake tray host: ") + what + " failed: " + std::strerror(-r));
}

// A connection of the calling thread's own.
struct Client {
    sd_bus* bus = nullptr;
    Client() { check(sd_bus_open_user(&bus), "connect"); }
    ~Client() { sd_bus_flush_close_unref(bus); }
};

// Reads one (ia{sv}av) layout node and its children into out.
void readNode(sd_bus_message* m, std::vector<FakeTrayHost::MenuEntry>& out, bool root) {
    check(sd_bus_message_enter_container(m, 'r', "ia{sv}av"), "node");
    FakeTrayHost::MenuEntry e;
    check(sd_bus_message_read(m, "i", &e.id), "id");
    check(sd_bus_message_enter_container(m, 'a', "{sv}"), "props");
    // Entering returns 0 at the end of the array, which ends the loop.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        check(sd_bus_message_read(m, "s", &key), "key");
        const std::string k = key;
        if (k == "label" || k == "type") {
            const char* v = nullptr;
            check(sd_bus_message_read(m, "v", "s", &v), "value");
            (k == "label" ? e.label : e.type) = v;
        } else {
            // An unread value would make leaving the entry fail, so other properties are skipped
            // explicitly.
            check(sd_bus_message_skip(m, "v"), "skip");
        }
        check(sd_bus_message_exit_container(m), "prop end");
    }
    check(sd_bus_message_exit_container(m), "props end");
    if (!root) out.push_back(e);
    check(sd_bus_message_enter_container(m, 'a', "v"), "children");
    // Each child is a whole node wrapped in a variant, so the variant is opened before the
    // recursion.
    while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
        readNode(m, out, false);
        check(sd_bus_message_exit_container(m), "child end");
    }
    check(sd_bus_message_exit_container(m), "children end");
    check(sd_bus_message_exit_container(m), "node end");
}

} // namespace

// The callbacks are static because sd-bus takes plain function pointers. The host comes back
// through userdata, which the constructor sets to this.
struct FakeTrayHostAccess {
    static FakeTrayHost& self(void* userdata) { return *static_cast<FakeTrayHost*>(userdata); }

    // Runs on the serving thread. Repeated registrations are kept, so waitForItem() counts
    // registrations and not different names.
    static int registerItem(sd_bus_message* m, void* userdata, sd_bus_error*) {
        const char* service = nullptr;
        int r = sd_bus_message_read(m, "s", &service);
        if (r < 0) return r;
        // A path instead of a name means the sender's own name.
        std::string name = service[0] == '/' ? sd_bus_message_get_sender(m) : service;
        auto& h = self(userdata);
        {
            std::lock_guard l(h.m);
            h.items.push_back(name);
        }
        h.cv.notify_all();
        return sd_bus_reply_method_return(m, "");
    }

    static int registerHost(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

    static int hostRegistered(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                              sd_bus_error*) {
        // sd-bus reads a "b" argument as an int, hence 1 or 0.
        return sd_bus_message_append(reply, "b", self(userdata).hostPresent ? 1 : 0);
    }

    static int registeredItems(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                               void* userdata, sd_bus_error*) {
        auto& h = self(userdata);
        std::lock_guard l(h.m);
        // r keeps the first error and the later steps are skipped; returning it makes the property
        // read fail.
        int r = sd_bus_message_open_container(reply, 'a', "s");
        for (const auto& i : h.items)
            if (r >= 0) r = sd_bus_message_append(reply, "s", i.c_str());
        if (r >= 0) r = sd_bus_message_close_container(reply);
        return r;
    }

    static int protocolVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                               sd_bus_error*) {
        return sd_bus_message_append(reply, "i", 0);
    }

    static int notify(sd_bus_message* m, void* userdata, sd_bus_error*) {
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        unsigned replaces = 0;
        // Only the first five arguments are read; actions, hints and the timeout stay unread in
        // the message.
        int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
        if (r < 0) return r;
        auto& h = self(userdata);
        {
            std::lock_guard l(h.m);
            h.notes.push_back({app, summary, body});
        }
        h.cv.notify_all();
        // Each notification gets the id 1, and replaces has no effect: a replacement is recorded
        // as one more note.
        return sd_bus_reply_method_return(m, "u", 1u);
    }
};

namespace {

// sd-bus keeps a pointer to the table, so it must live as long as the connection. The signatures
// are checked by sd-bus before a handler is called.
const sd_bus_vtable kWatcherVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", FakeTrayHostAccess::registerItem, 0),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", FakeTrayHostAccess::registerHost, 0),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", FakeTrayHostAccess::registeredItems, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", FakeTrayHostAccess::hostRegistered, 0, 0),
    SD_BUS_PROPERTY("ProtocolVersion", "i", FakeTrayHostAccess::protocolVersion, 0, 0),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kNotificationsVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", FakeTrayHostAccess::notify, 0),
    SD_BUS_VTABLE_END};

} // namespace

FakeTrayHost::FakeTrayHost(bool hostPresent) : hostPresent(hostPresent) {
    check(sd_bus_open_user(&bus), "connect");
    // The objects are added before the names are requested, so a client that sees a name finds the
    // object behind it. The null slot ties each object's life to the connection.
    check(sd_bus_add_object_vtable(bus, nullptr, "/StatusNotifierWatcher", kWatcher, kWatcherVtable, this), "watcher");
    check(sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications", kNotifications,
                                   kNotificationsVtable, this),
          "notifications");
    // Without flags the request fails when another process owns the name, and the constructor
    // throws.
    check(sd_bus_request_name(bus, kWatcher, 0), "watcher name");
    check(sd_bus_request_name(bus, kNotifications, 0), "notifications name");
    // Started last: the setup above uses bus on the constructing thread, and from here on it
    // belongs to this one until the destructor has joined it.
    serving = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            int r = 0;
            // Handles everything that is pending before waiting, since one call processes at most
            // one message.
            while ((r = sd_bus_process(bus, nullptr)) > 0) {}
            if (r < 0) return;
            // The limit is in microseconds, so a stop request is noticed within about 50 ms even
            // on a silent bus.
            sd_bus_wait(bus, 50'000);
        }
    });
}

FakeTrayHost::~FakeTrayHost() {
    serving.request_stop();
    // The thread must have ended before the connection it uses is released.
    serving.join();
    sd_bus_flush_close_unref(bus);
}

// n counts from 1: waiting for 2 returns items[1] once two registrations are in. A time-out gives
// an empty string.
std::string FakeTrayHost::waitForItem(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(m);
    if (!cv.wait_for(l, timeout, [&] { return items.size() >= n; })) return {};
    return items[n - 1];
}

// n counts from 1 here too. On a time-out out is left unchanged.
bool FakeTrayHost::waitForNotification(Notification& out, std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(m);
    if (!cv.wait_for(l, timeout, [&] { return notes.size() >= n; })) return false;
    out = notes[n - 1];
    return true;
}

// Returns the entries in the flat order of readNode(), with label and type empty where the item
// sent none.
std::vector<FakeTrayHost::MenuEntry> FakeTrayHost::menu(const std::string& service) {
    Client c;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // Asks for the children of the root, id 0, to any depth (-1). The last 0 is the length of the
    // list of property names; an empty list asks for all of them.
    const int r = sd_bus_call_method(c.bus, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout", &err,
                                     &reply, "iias", 0, -1, 0);
    // Freed before the check, which may throw.
    sd_bus_error_free(&err);
    check(r, "GetLayout");
    unsigned revision = 0;
    std::vector<MenuEntry> out;
    // The revision comes first in the reply and must be read to reach the layout.
    check(sd_bus_message_read(reply, "u", &revision), "revision");
    readNode(reply, out, true);
    sd_bus_message_unref(reply);
    return out;
}

void FakeTrayHost::clickMenu(const std::string& service, int id) {
    Client c;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(c.bus, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event", &err,
                                     nullptr, "isvu", id, "clicked", "i", 0, 0u);
    sd_bus_error_free(&err);
    check(r, "Event");
}

void FakeTrayHost::activate(const std::string& service) {
    Client c;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(c.bus, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                     "Activate", &err, nullptr, "ii", 10, 10);
    sd_bus_error_free(&err);
    check(r, "Activate");
}

std::string FakeTrayHost::tooltip(const std::string& service) {
    Client c;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const int r = sd_bus_get_property(c.bus, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                      "ToolTip", &err, &reply, "(sa(iiay)ss)");
    sd_bus_error_free(&err);
    check(r, "ToolTip");
    const char *icon = nullptr, *title = nullptr, *text = nullptr;
    check(sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss"), "struct");
    check(sd_bus_message_read(reply, "s", &icon), "icon");
    // The fields have to be taken in order, so the pixmaps are skipped to get to the texts.
    check(sd_bus_message_skip(reply, "a(iiay)"), "pixmaps");
    check(sd_bus_message_read(reply, "ss", &title, &text), "texts");
    // Copied before the reply is released, because the strings point into it. Only the title is
    // returned.
    std::string out = title;
    sd_bus_message_unref(reply);
    return out;
}

std::vector<FakeTrayHost::Pixmap> FakeTrayHost::iconPixmaps(const std::string& service) {
    Client c;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const int r = sd_bus_get_property(c.bus, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                      "IconPixmap", &err, &reply, "a(iiay)");
    sd_bus_error_free(&err);
    check(r, "IconPixmap");
    std::vector<Pixmap> out;
    check(sd_bus_message_enter_container(reply, 'a', "(iiay)"), "array");
    // Ends when no pixmap is left. An item without pixmaps gives an empty vector.
    while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
        Pixmap p;
        const void* data = nullptr;
        std::size_t size = 0;
        check(sd_bus_message_read(reply, "ii", &p.width, &p.height), "size");
        check(sd_bus_message_read_array(reply, 'y', &data, &size), "bytes");
        // data points into the reply, so the bytes are copied, in the order the item sent them.
        p.argb.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size);
        out.push_back(std::move(p));
        check(sd_bus_message_exit_container(reply), "pixmap end");
    }
    sd_bus_message_unref(reply);
    return out;
}

bool FakeTrayHost::nameHasOwner(const std::string& name) {
    Client c;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // Asks the bus itself and not the named service, so a name without an owner is a plain false
    // and not an error.
    const int r = sd_bus_call_method(c.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", &err, &reply, "s", name.c_str());
    sd_bus_error_free(&err);
    check(r, "NameHasOwner");
    // An int and not a bool, because sd-bus stores a "b" value as an int.
    int has = 0;
    check(sd_bus_message_read(reply, "b", &has), "answer");
    sd_bus_message_unref(reply);
    return has != 0;
}

} // namespace mc::test
