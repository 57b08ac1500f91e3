#pragma once
// One running copy per data folder. The first process holds an flock on
// "olvane-launcher.lock" in the data folder, writes there its pid, host and
// the UNIX socket it listens on (in the runtime folder), so that a later copy
// from any session finds the lock taken, sends "show" to that socket when it
// can reach it, and ends.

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

    // What the running copy wrote into the lock.
    struct Holder {
        long pid = 0;
        std::string host;
        std::filesystem::path socket;
    };

    // Takes the lock in lockFolder and listens at socketPath (none when
    // empty); when another process holds the lock, asks that one to show
    // itself at the socket its record names. An empty or unusable lockFolder
    // gives a primary without a lock.
    InstanceLock(const std::filesystem::path& lockFolder, const std::filesystem::path& socketPath);
    // The lock and the socket "olvane-launcher.sock" both in folder.
    explicit InstanceLock(const std::filesystem::path& folder);
    // Stops and joins the listener, removes the socket and drops the lock.
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // False when another process holds the lock.
    bool primary() const;
    // A second copy: whether the running one was reached and asked to show itself.
    bool handedOver() const;
    // A second copy: the running one's record (empty fields when unreadable).
    const Holder& holder() const;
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

// The name of the socket of the copy running on dataDir, in the runtime folder:
// one per data folder, so copies on two data folders both run.
std::string singleInstanceSocketName(const std::filesystem::path& dataDir);

enum class InstanceRole {
    Primary,     // this process is the running copy (also when no lock can be made)
    HandedOver,  // another copy runs on the data folder and was asked to show its window
    Elsewhere,   // another copy runs on the data folder but cannot be reached (another session)
};
// The process-wide lock in dataDir, listening in singleInstanceFolder().
InstanceRole singleInstanceAcquire(const std::filesystem::path& dataDir);
// After a role other than Primary: the running copy's record.
InstanceLock::Holder singleInstanceHolder();
// Handlers for requests reaching the process-wide lock.
void setSingleInstanceHandlers(InstanceLock::Handlers handlers);
// Stops the listener and releases the process-wide lock when held.
void singleInstanceRelease();

} // namespace mc::platform
