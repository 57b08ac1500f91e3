#include "launch/preparing.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "core/log.h"
#include "core/main_thread.h"

namespace mc::preparing {

namespace {

// How often a waiting turn looks at its cancel token: the token has no
// wake-up of its own.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);

struct Registry {
    std::mutex mutex;
    std::condition_variable released;
    std::set<std::string> versions;        // turns held
    std::map<std::string, int> instances;  // marks per instance id
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: job threads may outlive main
    return *r;
}

} // namespace

std::shared_ptr<void> markInstance(const std::string& instanceId) {
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        ++r.instances[instanceId];
    }
    wakeMainThread();
    return std::shared_ptr<void>(nullptr, [instanceId](void*) {
        Registry& reg = registry();
        {
            std::lock_guard lock(reg.mutex);
            auto it = reg.instances.find(instanceId);
            if (it != reg.instances.end() && --it->second <= 0) reg.instances.erase(it);
        }
        wakeMainThread();  // the buttons come back at once, not at the next mouse move
    });
}

bool instanceBusy(const std::string& instanceId) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.instances.count(instanceId) > 0;
}

VersionTurn::VersionTurn(std::string v, const CancelToken* cancel, const std::function<void()>& onWait)
    : version(std::move(v)) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    bool told = false;
    while (r.versions.count(version)) {
        if (!told) {
            told = true;
            log::info("prepare", "Waiting for another preparation of {}", version);
            lock.unlock();
            if (onWait) onWait();
            lock.lock();
            continue;
        }
        if (cancel && cancel->cancelled.load()) throw CancelledError();
        r.released.wait_for(lock, kCancelPoll);
    }
    // A job cancelled while it waited does not start after all.
    if (told && cancel && cancel->cancelled.load()) throw CancelledError();
    r.versions.insert(version);
}

VersionTurn::~VersionTurn() {
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        r.versions.erase(version);
    }
    r.released.notify_all();
}

} // namespace mc::preparing
