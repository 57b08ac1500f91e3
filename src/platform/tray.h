#pragma once
// The tray icon: a StatusNotifierItem with its menu (com.canonical.dbusmenu) on
// the session bus, and balloons through org.freedesktop.Notifications.
// Without a StatusNotifier host (a bare X server, some desktops) there is no
// tray: showTray says so and the caller must not hide its window.

#include <functional>
#include <string>

#include "platform/tray_image.h"

namespace mc::platform {

// Installs the actions of "Открыть лаунчер" (also a click on the icon) and
// "Выйти (отключить LAN)", and shows the icon when none is shown; while shown,
// the icon and tooltip stay and only the actions change. False when no tray
// host shows the icon. The actions run on the tray's own thread.
bool showTray(const TrayImage& icon, const std::string& tooltip, std::function<void()> open,
              std::function<void()> exit);
// True while the icon is shown.
bool trayShown();
// Whether a tray host would show an icon: true while one is shown, else one
// short call on the session bus (blocks; not on the UI thread).
bool trayAvailable();
// Replaces the tooltip of a shown icon (cut to 120 UTF-16 units).
void setTrayTooltip(const std::string& tooltip);
// A desktop notification from a shown icon (title cut to 60, text to 250 UTF-16 units).
void showTrayBalloon(const std::string& title, const std::string& text);
// Removes a shown icon; the actions stay installed.
void removeTray();

// The longest prefix of utf8 holding at most units UTF-16 units, never
// splitting a character.
std::string cutToUtf16Units(const std::string& utf8, std::size_t units);

} // namespace mc::platform
