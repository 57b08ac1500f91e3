#include "launch/preparing.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/base/log.h"
#include "core/base/main_thread.h"

namespace mc::preparing {

namespace {

// How often a waiting turn looks at its cancel token: the token has no
// wake-up of its own.
constexpr auto kCancelPoll = std::chrono::milliseconds(10);

struct Registry {
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::string, std::string> versions;  // turns held: the holder's job title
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

std::string waitingText(const std::string& version, const std::string& holder) {
    std::string text = "Ожидание: подготовка " + version;
    if (!holder.empty()) text += " («" + holder + "»)";
    return text;
}

VersionTurn::VersionTurn(std::string v, std::string holder, const CancelToken* cancel,
                         const std::function<void(const std::string&)>& onWait)
    : version(std::move(v)) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    std::string told;
    for (auto held = r.versions.find(version); held != r.versions.end(); held = r.versions.find(version)) {
        const std::string text = waitingText(version, held->second);
        if (text != told) {
            if (told.empty()) log::info("prepare", "Waiting for another preparation of {}", version);
            told = text;
            lock.unlock();
            if (onWait) onWait(text);
            lock.lock();
            continue;
        }
        if (cancel && cancel->cancelled.load()) throw CancelledError();
        r.released.wait_for(lock, kCancelPoll);
    }
    // A job cancelled while it waited does not start after all.
    if (!told.empty() && cancel && cancel->cancelled.load()) throw CancelledError();
    r.versions.emplace(version, std::move(holder));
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
