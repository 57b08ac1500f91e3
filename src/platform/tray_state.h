#pragma once
// Inside the tray: the state its bus objects serve, shared by tray.cpp and tray_menu.cpp.

#include <systemd/sd-bus.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray_image.h"

namespace mc::platform::tray {

// Menu item ids: 1 and 2 are the two choices, 3 the separator between them.
inline constexpr int kOpenId = 1;
inline constexpr int kExitId = 2;
inline constexpr int kSeparatorId = 3;

struct State {
    // Guards everything below. The loop thread holds it while sd-bus dispatches,
    // so the bus objects' handlers run under it.
    std::mutex mutex;
    sd_bus* bus = nullptr;
    std::vector<sd_bus_slot*> slots;
    std::string service;  // our org.kde.StatusNotifierItem-<pid>-<n> name
    std::string tooltip;
    TrayImage icon;
    std::function<void()> open;
    std::function<void()> exit;
    // Actions chosen while dispatching, run by the loop thread after it let go of the lock.
    std::vector<std::function<void()>> due;

    int wakeFd = -1;     // eventfd that wakes the loop
    std::jthread loop;   // runs while the icon is shown
};

// The com.canonical.dbusmenu object of the icon's menu.
extern const sd_bus_vtable kMenuVtable[];

} // namespace mc::platform::tray
