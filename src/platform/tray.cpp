// The tray icon as a StatusNotifierItem on the session bus (sd-bus), with a
// thread of its own that dispatches the bus while the icon is shown.

#include "platform/tray.h"
#include "platform/tray_state.h"

#include <stb/stb_image.h>  // implementation lives in libstb

#include "embedded/logo.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string_view>

namespace mc::platform {

namespace {

using tray::State;

// Serves both as the watcher's bus name and as its interface name.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kTitle = "Olvane Launcher";
// Shown when neither the caller nor the logo gives an image.
constexpr const char* kGenericIcon = "applications-games";
// Calls on the UI thread must not hang on a stuck bus peer.
constexpr std::uint64_t kCallTimeoutUsec = 2'000'000;

// The one tray of the process. It is also the userdata of both bus objects, so its address must
// stay the same while they are registered.
State& state() {
    static State s;
    return s;
}

// The program logo, as the window's icon shows it.
TrayImage logoImage() {
    const auto png = embedded::logo();
    int w = 0, h = 0, channels = 0;
    // The final 4 forces RGBA output whatever the file holds, which is why the copy below takes w
    // * h * 4 bytes.
    stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                                            static_cast<int>(png.size()), &w, &h, &channels, 4);
    // An empty image makes propItem offer kGenericIcon by name.
    if (!pixels) return {};
    TrayImage img{w, h, std::vector<unsigned char>(pixels, pixels + std::size_t(w) * std::size_t(h) * 4)};
    stbi_image_free(pixels);
    return img;
}

int propString(sd_bus_message* reply, const char* s) { return sd_bus_message_append(reply, "s", s); }

// a(iiay): the icon as ARGB32 in network byte order.
int appendPixmaps(sd_bus_message* reply, const TrayImage& img) {
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    const std::size_t n = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height);
    if (r >= 0 && img.width > 0 && img.height > 0 && img.rgba.size() == n * 4) {
        std::vector<unsigned char> argb(n * 4);
        for (std::size_t i = 0; i < n; ++i) {
            // Alpha moves from last to first: the RGBA bytes 10, 20, 30, 255 are sent as 255, 10,
            // 20, 30.
            argb[i * 4 + 0] = img.rgba[i * 4 + 3];
            argb[i * 4 + 1] = img.rgba[i * 4 + 0];
            argb[i * 4 + 2] = img.rgba[i * 4 + 1];
            argb[i * 4 + 3] = img.rgba[i * 4 + 2];
        }
        r = sd_bus_message_open_container(reply, 'r', "iiay");
        if (r >= 0) r = sd_bus_message_append(reply, "ii", img.width, img.height);
        if (r >= 0) r = sd_bus_message_append_array(reply, 'y', argb.data(), argb.size());
        if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
}

// Answers all properties of kItemVtable, chosen by name; a name added there needs a branch here or
// reading it fails with -EINVAL. It is called from sd_bus_process, under the lock that runLoop
// holds, and so reads the state without locking.
int propItem(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
             sd_bus_error*) {
    const auto& st = *static_cast<State*>(userdata);
    const std::string_view p = property;
    if (p == "Category") return propString(reply, "ApplicationStatus");
    if (p == "Id") return propString(reply, "olvane-launcher");
    if (p == "Title") return propString(reply, kTitle);
    if (p == "Status") return propString(reply, "Active");
    // The name is left empty when there are pixels, so the host has only IconPixmap to draw from.
    if (p == "IconName") return propString(reply, st.icon.rgba.empty() ? kGenericIcon : "");
    if (p == "IconThemePath" || p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
        return propString(reply, "");
    if (p == "IconPixmap") return appendPixmaps(reply, st.icon);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return appendPixmaps(reply, TrayImage{});
    if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
    if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
    if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
    // The fields are icon name, icon images, title and text, in that order. The launcher's text
    // goes into the title, and the rest stays empty.
    if (p == "ToolTip") {
        int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
        if (r >= 0) r = sd_bus_message_append(reply, "s", "");
        if (r >= 0) r = appendPixmaps(reply, TrayImage{});
        if (r >= 0) r = sd_bus_message_append(reply, "ss", st.tooltip.c_str(), "");
        if (r >= 0) r = sd_bus_message_close_container(reply);
        return r;
    }
    return -EINVAL;
}

// A click on the icon opens the launcher, as the "open" choice does.
int activate(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& st = *static_cast<State*>(userdata);
    // The action is queued, not called, because the lock is held during dispatch. runLoop runs it
    // after unlocking, so it may itself call functions such as setTrayTooltip that take the lock.
    if (st.open) st.due.push_back(st.open);
    return sd_bus_reply_method_return(m, "");
}

// Accepts calls the launcher does not act on; the empty reply keeps the caller from getting an
// error.
int ignoreCall(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// The zero offset hands propItem the State pointer unchanged.
#define OLVANE_ITEM_PROPERTY(name, sig) SD_BUS_PROPERTY(name, sig, propItem, 0, 0)

// Each signature must match what propItem appends for that name. sd-bus keeps using the table
// after registration, so it has to live as long as the program.
const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    OLVANE_ITEM_PROPERTY("Category", "s"),
    OLVANE_ITEM_PROPERTY("Id", "s"),
    OLVANE_ITEM_PROPERTY("Title", "s"),
    OLVANE_ITEM_PROPERTY("Status", "s"),
    OLVANE_ITEM_PROPERTY("WindowId", "i"),
    OLVANE_ITEM_PROPERTY("IconThemePath", "s"),
    OLVANE_ITEM_PROPERTY("IconName", "s"),
    OLVANE_ITEM_PROPERTY("IconPixmap", "a(iiay)"),
    OLVANE_ITEM_PROPERTY("OverlayIconName", "s"),
    OLVANE_ITEM_PROPERTY("OverlayIconPixmap", "a(iiay)"),
    OLVANE_ITEM_PROPERTY("AttentionIconName", "s"),
    OLVANE_ITEM_PROPERTY("AttentionIconPixmap", "a(iiay)"),
    OLVANE_ITEM_PROPERTY("AttentionMovieName", "s"),
    OLVANE_ITEM_PROPERTY("ToolTip", "(sa(iiay)ss)"),
    OLVANE_ITEM_PROPERTY("ItemIsMenu", "b"),
    OLVANE_ITEM_PROPERTY("Menu", "o"),
    SD_BUS_METHOD("Activate", "ii", "", activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", ignoreCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", ignoreCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", ignoreCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

#undef OLVANE_ITEM_PROPERTY

// Adds one to the eventfd counter, which ends the poll in runLoop. Several wakes before the next
// read merge into one, and without a descriptor nothing happens.
void wake(const State& st) {
    const std::uint64_t one = 1;
    if (st.wakeFd >= 0) [[maybe_unused]] auto n = ::write(st.wakeFd, &one, sizeof one);
}

// Dispatches the bus until stopped; actions run outside the lock.
void runLoop(State& st, const std::stop_token& stop) {
    // poll may wait without limit, so a stop request alone would go unnoticed. The callback wakes
    // it, and it runs at once if the stop came earlier.
    std::stop_callback wakeOnStop(stop, [&st] { wake(st); });
    while (!stop.stop_requested()) {
        std::vector<std::function<void()>> due;
        // poll skips negative descriptors, so an entry still at -1 does no harm.
        pollfd p[2] = {{-1, 0, 0}, {st.wakeFd, POLLIN, 0}};
        std::uint64_t until = UINT64_MAX;
        {
            std::lock_guard lock(st.mutex);
            int r = 0;
            // Handles messages until none is left, as one call processes at most one step.
            while ((r = sd_bus_process(st.bus, nullptr)) > 0) {}
            // Takes the queued actions in one go while locked, leaving an empty queue for the next
            // clicks.
            due.swap(st.due);
            if (r < 0) return;  // the session bus went away
            // Asked anew on each round and after processing, because unsent output changes the
            // events to wait for.
            p[0].fd = sd_bus_get_fd(st.bus);
            p[0].events = static_cast<short>(sd_bus_get_events(st.bus));
            // An absolute CLOCK_MONOTONIC time in microseconds, or UINT64_MAX when nothing is due.
            sd_bus_get_timeout(st.bus, &until);
        }
        for (auto& f : due) f();
        int timeoutMs = -1;
        if (until != UINT64_MAX) {
            timespec ts{};
            ::clock_gettime(CLOCK_MONOTONIC, &ts);
            const std::uint64_t now = std::uint64_t(ts.tv_sec) * 1'000'000 + std::uint64_t(ts.tv_nsec) / 1000;
            // Rounded up to whole milliseconds: 1500 us left gives 2 ms. Rounding down would wake
            // too early and spin until the time is reached. A time already past gives 0.
            timeoutMs = until > now ? static_cast<int>((until - now + 999) / 1000) : 0;
        }
        if (::poll(p, 2, timeoutMs) > 0 && (p[1].revents & POLLIN)) {
            std::uint64_t v = 0;
            // Resets the counter; otherwise the descriptor would stay readable and each later poll
            // would return at once.
            [[maybe_unused]] auto n = ::read(st.wakeFd, &v, sizeof v);
        }
    }
}

// Under the lock: drops our objects and the connection.
void closeBus(State& st) {
    for (auto* s : st.slots) sd_bus_slot_unref(s);
    st.slots.clear();
    if (st.bus) sd_bus_flush_close_unref(st.bus);
    st.bus = nullptr;
    st.service.clear();
}

// Under the lock, with no loop running: connects, checks for a host and registers the item.
bool registerItem(State& st) {
    if (sd_bus_open_user(&st.bus) < 0) {
        st.bus = nullptr;
        return false;
    }
    sd_bus_set_method_call_timeout(st.bus, kCallTimeoutUsec);

    // A watcher without a host would keep an icon nobody sees.
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // An int because sd-bus stores a boolean as an int; a bool would be too small for the write.
    int hostPresent = 0;
    int r = sd_bus_get_property_trivial(st.bus, kWatcher, kWatcherPath, kWatcher, "IsStatusNotifierHostRegistered",
                                        &err, 'b', &hostPresent);
    sd_bus_error_free(&err);
    if (r < 0 || !hostPresent) return false;

    static std::atomic<int> counter{0};
    // The counter gives each attempt its own name: process 4321 uses
    // "org.kde.StatusNotifierItem-4321-1", then "-2" after the icon is removed and shown again.
    st.service = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    sd_bus_slot* item = nullptr;
    sd_bus_slot* menu = nullptr;
    // Both objects are exported before the name is requested and announced, so a host that asks
    // straight away finds them.
    if (sd_bus_add_object_vtable(st.bus, &item, kItemPath, kItemInterface, kItemVtable, &st) < 0) return false;
    // Stored at once, so that closeBus releases it even if adding the menu fails.
    st.slots.push_back(item);
    if (sd_bus_add_object_vtable(st.bus, &menu, kMenuPath, "com.canonical.dbusmenu", tray::kMenuVtable, &st) < 0)
        return false;
    st.slots.push_back(menu);
    if (sd_bus_request_name(st.bus, st.service.c_str(), 0) < 0) return false;

    r = sd_bus_call_method(st.bus, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem", &err, nullptr,
                           "s", st.service.c_str());
    sd_bus_error_free(&err);
    return r >= 0;
}

// Expects the caller to hold the lock. Without a connection it does nothing.
void emitItemSignal(State& st, const char* member) {
    if (st.bus) sd_bus_emit_signal(st.bus, kItemPath, kItemInterface, member, "");
}

} // namespace

// Counts UTF-16 units but cuts between whole UTF-8 characters. With a limit of 3, a one-byte, a
// two-byte and a four-byte character use 1, 2 and then 4 units, so the result is the first 3
// bytes.
std::string cutToUtf16Units(const std::string& utf8, std::size_t units) {
    std::size_t used = 0, i = 0;
    while (i < utf8.size()) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // The lead byte gives the sequence length: 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4.
        // Any other byte from 0x80 up counts as one character, so the loop always advances.
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        const std::size_t cost = len == 4 ? 2 : 1;  // outside the BMP: a surrogate pair
        // Also drops a sequence that the end of the text cuts short.
        if (used + cost > units || i + len > utf8.size()) break;
        used += cost;
        i += len;
    }
    return utf8.substr(0, i);
}

bool showTray(const TrayImage& icon, const std::string& tooltip, std::function<void()> open,
              std::function<void()> exit) {
    State& st = state();
    std::lock_guard lock(st.mutex);
    st.open = std::move(open);
    st.exit = std::move(exit);
    // With the icon already up, only the two actions are replaced; icon and tooltip stay as they
    // were.
    if (st.bus) return true;

    st.icon = icon.rgba.empty() ? logoImage() : icon;
    st.tooltip = cutToUtf16Units(tooltip, 120);
    if (!registerItem(st)) {
        closeBus(st);
        return false;
    }
    // Created before the loop that polls it and kept by removeTray, so later showings reuse it.
    if (st.wakeFd < 0) st.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The new thread waits at its first lock until this function returns. Until then it cannot
    // touch the connection.
    st.loop = std::jthread([&st](std::stop_token stop) { runLoop(st, stop); });
    return true;
}

bool trayShown() {
    State& st = state();
    std::lock_guard lock(st.mutex);
    return st.bus != nullptr;
}

bool trayAvailable() {
    // trayShown takes and releases the lock itself. The check below uses a connection of its own
    // and needs no lock.
    if (trayShown()) return true;
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int hostPresent = 0;
    const int r = sd_bus_get_property_trivial(bus, kWatcher, kWatcherPath, kWatcher, "IsStatusNotifierHostRegistered",
                                              &err, 'b', &hostPresent);
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(bus);
    return r >= 0 && hostPresent;
}

void setTrayTooltip(const std::string& tooltip) {
    State& st = state();
    {
        std::lock_guard lock(st.mutex);
        if (!st.bus) return;
        // Set before the signal, which carries no text: the host answers it by reading ToolTip
        // through propItem.
        st.tooltip = cutToUtf16Units(tooltip, 120);
        emitItemSignal(st, "NewToolTip");
    }
    // The loop may be asleep in poll with old events; waking it makes it send what is still
    // queued.
    wake(st);
}

void showTrayBalloon(const std::string& title, const std::string& text) {
    State& st = state();
    {
        std::lock_guard lock(st.mutex);
        if (!st.bus) return;
        // Sent without waiting for an answer: no notification service is no error.
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(st.bus, &m, "org.freedesktop.Notifications",
                                               "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                               "Notify");
        if (r >= 0)
            r = sd_bus_message_append(m, "susssasa{sv}i", kTitle, 0u, "", cutToUtf16Units(title, 60).c_str(),
                                      cutToUtf16Units(text, 250).c_str(), 0, 0, -1);
        if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
        if (r >= 0) sd_bus_send(st.bus, m, nullptr);
        // Releases only our reference, as a queued message is held by the bus. A null message is
        // accepted too.
        sd_bus_message_unref(m);
    }
    wake(st);
}

void removeTray() {
    State& st = state();
    std::jthread loop;
    {
        std::lock_guard lock(st.mutex);
        // The thread is moved out under the lock but joined without it, since runLoop needs the
        // lock to reach its stop check. A second call finds nothing to join.
        loop = std::move(st.loop);
    }
    if (loop.joinable()) {
        loop.request_stop();
        loop.join();
    }
    std::lock_guard lock(st.mutex);
    // Clicks still queued are dropped, so no action from the old icon runs after a later showTray.
    st.due.clear();
    closeBus(st);  // the watcher sees our name go
}

} // namespace mc::platform
