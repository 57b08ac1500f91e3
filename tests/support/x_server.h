#pragma once
// A private X server (Xvfb) for tests that open real windows, and the few X
// requests they need: find a window by title, read its size, ask it to close
// the way a window manager would (WM_DELETE_WINDOW), map or unmap it.

#include <filesystem>
#include <string>

#include <sys/types.h>

#include "core/files/process.h"

namespace mc::test {

// A private runtime folder (mode 0700) below parent for the single-instance
// lock of the programs a test starts, so tests running side by side never
// take each other for the running copy.
std::filesystem::path privateRuntimeDir(const std::filesystem::path& parent);

class XServer {
public:
    // Starts Xvfb on a free display number of its choosing and checks that a
    // client reaches this very server there.
    explicit XServer(int width = 1600, int height = 1000);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool ok() const { return !name.empty(); }
    const std::string& display() const { return name; }  // ":N"
    // False once the server has ended (a failed wait says which side went).
    bool alive() const;
    // Why no server could be had (empty when ok).
    const std::string& error() const { return why; }

    // Waits up to timeoutMs for a shown window with that title; false when
    // none came, or at once when program (if given) has ended without one.
    bool waitForWindow(const std::string& title, int timeoutMs, const Process* program = nullptr) const;
    // Size of the window with that title; false when there is none.
    bool windowSize(const std::string& title, int& width, int& height) const;
    // Sends WM_DELETE_WINDOW to the window with that title; false when there is none.
    bool requestClose(const std::string& title) const;
    // Maps or unmaps the window with that title, as a program hiding it would.
    bool setMapped(const std::string& title, bool mapped) const;
    // True when the window with that title is mapped and viewable.
    bool isMapped(const std::string& title) const;
    // Destroys the window with that title, as another client may.
    bool destroyWindow(const std::string& title) const;
    // Ends the server now, under the programs on it.
    void end() { stop(); }

private:
    pid_t pid = -1;
    std::string name;
    std::string why;

    bool startOnce(int width, int height);
    void stop();
};

} // namespace mc::test
