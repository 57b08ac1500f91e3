#pragma once
// One running copy per user. The first process holds an flock on
// "olvane-launcher.lock" and listens on the UNIX socket "olvane-launcher.sock"
// beside it; a later copy finds the lock taken, sends "show" and ends.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace mc::platform {

class InstanceLock {
public:
    // Both run on the listener's thread (or, for a "show" that came early, in setHandlers).
    struct Handlers {
        std::function<void()> show;                        // a later copy asked for the window
        std::function<void(const std::string&)> ignored;  // a refused connection or command (English)
    };

    // Takes the lock in folder; when another process holds it, asks that one to show itself.
    // An empty or unusable folder gives a primary without a lock.
    explicit InstanceLock(const std::filesystem::path& folder);
    // Stops and joins the listener, removes the socket and drops the lock.
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // False when another process holds the lock.
    bool primary() const;
    // A "show" that arrived before any handler is delivered now, on the caller's thread.
    void setHandlers(Handlers handlers);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// $XDG_RUNTIME_DIR when it is private to us, else a 0700 folder /tmp/olvane-launcher-<uid>,
// else (another user made that one) ~/.cache/olvane-launcher; empty when none can be trusted.
std::filesystem::path singleInstanceFolder();
// The same choice from the given runtime folder, temporary folder and home (tests).
std::filesystem::path singleInstanceFolderIn(const char* runtimeDir, const std::filesystem::path& tmpBase,
                                             const std::filesystem::path& home);

// The process-wide lock in singleInstanceFolder(): true when this process is the
// running copy (also when no lock can be made), false when another copy runs and
// has been asked to show its window.
bool singleInstanceAcquire();
// Handlers for requests reaching the process-wide lock.
void setSingleInstanceHandlers(InstanceLock::Handlers handlers);
// Stops the listener and releases the process-wide lock when held.
void singleInstanceRelease();

} // namespace mc::platform
