// A start-up error that ends the program, shown through the desktop: a user
// who started the launcher from a menu never sees its stderr.

#include "platform/platform.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <systemd/sd-bus.h>

extern char** environ;

namespace mc::platform {

namespace {

constexpr const char* kTitle = "Olvane Launcher";
constexpr std::uint64_t kBusTimeoutUsec = 3'000'000;

bool sendNotification(const std::string& text) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    sd_bus_set_method_call_timeout(bus, kBusTimeoutUsec);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // urgency 2 (critical): the notice stays until the user dismisses it
    const int r = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "Notify", &error, &reply,
                                     "susssasa{sv}i", kTitle, 0u, "dialog-error", kTitle, text.c_str(), 0, 1,
                                     "urgency", "y", static_cast<unsigned char>(2), -1);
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

// Runs the dialog program and waits for the user; false when it is not there.
bool runDialog(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) != 127;
}

} // namespace

void showStartupError(const std::string& text) {
    if (sendNotification(text)) return;
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland)) return;
    if (runDialog({"zenity", "--error", std::string("--title=") + kTitle, "--text=" + escapeMarkup(text)})) return;
    runDialog({"kdialog", "--title", kTitle, "--error", text});
}

} // namespace mc::platform
