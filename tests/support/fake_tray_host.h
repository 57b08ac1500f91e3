#pragma once
// A tiny desktop on the session bus: an org.kde.StatusNotifierWatcher (with or
// without a host behind it) and an org.freedesktop.Notifications service that
// records what it is sent; plus the host's side of the item: its menu, clicks
// and properties.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;

namespace mc::test {

class FakeTrayHost {
public:
    struct MenuEntry {
        int id = 0;
        std::string type;   // "separator" or empty
        std::string label;
    };
    struct Pixmap {
        int width = 0, height = 0;
        std::vector<unsigned char> argb;
    };
    struct Notification {
        std::string app, summary, body;
    };

    // hostPresent: what the watcher answers for IsStatusNotifierHostRegistered.
    explicit FakeTrayHost(bool hostPresent = true);
    ~FakeTrayHost();
    FakeTrayHost(const FakeTrayHost&) = delete;
    FakeTrayHost& operator=(const FakeTrayHost&) = delete;

    // The service name the n-th registration (from 1) gave; empty after the timeout.
    std::string waitForItem(std::size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The n-th notification (from 1); false after the timeout.
    bool waitForNotification(Notification& out, std::size_t n = 1,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The host's calls on an item (each on a connection of the caller's own).
    std::vector<MenuEntry> menu(const std::string& service);
    void clickMenu(const std::string& service, int id);
    void activate(const std::string& service);
    std::string tooltip(const std::string& service);
    std::vector<Pixmap> iconPixmaps(const std::string& service);
    bool nameHasOwner(const std::string& name);

private:
    friend struct FakeTrayHostAccess;
    bool hostPresent;
    sd_bus* bus = nullptr;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> items;
    std::vector<Notification> notes;
    std::jthread serving;
};

} // namespace mc::test
