// The error shown when the launcher cannot start: a desktop notice, else a
// dialog program. Apart from the rest of the OS layer: a program that uses
// none of the desktop's D-Bus services does not load the D-Bus library.

#include "platform/platform.h"

#include <cstdint>
#include <cstdlib>

#include <systemd/sd-bus.h>

#include "platform/spawn.h"

namespace mc::platform {

namespace {

constexpr std::uint64_t kNoticeBusTimeoutUsec = 3'000'000;

bool sendErrorNotification(const std::string& text) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    sd_bus_set_method_call_timeout(bus, kNoticeBusTimeoutUsec);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // urgency 2 (critical): the notice stays until the user dismisses it
    const int r = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "Notify", &error, &reply,
                                     "susssasa{sv}i", "Olvane Launcher", 0u, "dialog-error", "Olvane Launcher",
                                     text.c_str(), 0, 1, "urgency", "y", static_cast<unsigned char>(2), -1);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return r >= 0;
}

// zenity reads its text as markup.
std::string escapeMarkup(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else out += c;
    }
    return out;
}

} // namespace

void showStartupError(const std::string& text) {
    if (sendErrorNotification(text)) return;
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland)) return;
    // the first dialog program there is; it is waited for, so the user reads it before we end
    for (const auto& argv : {std::vector<std::string>{"zenity", "--error", "--title=Olvane Launcher",
                                                      "--text=" + escapeMarkup(text)},
                             std::vector<std::string>{"kdialog", "--title", "Olvane Launcher", "--error", text}}) {
        if (const pid_t pid = spawnQuiet(argv); pid >= 0) {
            waitSucceeded(pid);
            return;
        }
    }
}

} // namespace mc::platform
