#pragma once
// A private X server (Xvfb) for tests that run the real program, and the few
// X requests they need: find the program's window, read its size, ask it to
// close the way a window manager would (WM_DELETE_WINDOW).

#include <filesystem>
#include <string>

#include "core/process.h"

namespace mc::test {

// A private runtime folder (mode 0700) below parent for the single-instance
// lock of the programs a test starts, so tests running side by side never
// take each other for the running copy.
std::filesystem::path privateRuntimeDir(const std::filesystem::path& parent);

class XServer {
public:
    // Starts Xvfb on a free display number of its choosing.
    XServer();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool ok() const { return !name.empty(); }
    const std::string& display() const { return name; }  // ":N"

    // Waits up to timeoutMs for a shown window with that title; false when none came.
    bool waitForWindow(const std::string& title, int timeoutMs) const;
    // Size of the window with that title; false when there is none.
    bool windowSize(const std::string& title, int& width, int& height) const;
    // Sends WM_DELETE_WINDOW to the window with that title; false when there is none.
    bool requestClose(const std::string& title) const;
    // Maps or unmaps the window with that title, as a program hiding it would.
    bool setMapped(const std::string& title, bool mapped) const;
    // True when the window with that title is mapped and viewable.
    bool isMapped(const std::string& title) const;

private:
    Process server;
    std::string name;
};

} // namespace mc::test
