/*
 * Keeps an in-process table of who is using which instance, world, mod, file or cache folder, and
 * refuses or delays work that would clash. Callers build string keys, and each key becomes a path,
 * so a claim on an outer thing can be compared with one on something inside it. A Hold stands for
 * all claims taken in one call; they are registered together under the registry's mutex and
 * removed together on release. Jobs go through startJob, which tries to take the claims at once
 * and otherwise refuses or waits inside the job. Taking and releasing both wake the main thread,
 * after the mutex is let go.
 */
#include "core/base/ownership.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/base/jobs.h"
#include "core/base/log.h"
#include "core/base/main_thread.h"

namespace mc::own {

namespace {

// How often a wait looks at its cancel token: the token has no wake-up of its own.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

// A key as the path of names from the outermost thing: an instance is a
// prefix of its worlds and mods.
std::vector<std::string> pathOf(const std::string& key) {
    // For example, "world:A/W" becomes {instance, A, world, W} and "worlds:A" becomes {instance,
    // A, world}, so the second is a prefix of the first. Only the first colon separates the kind,
    // so later colons stay in the name.
    const auto colon = key.find(':');
    if (colon == std::string::npos) return {key};
    const std::string kind = key.substr(0, colon);
    const std::string rest = key.substr(colon + 1);
    if (kind == "worlds") return {"instance", rest, "world"};
    if (kind == "cache") {
        // a folder of the cache holds what lies in it
        std::vector<std::string> path{kind};
        std::size_t from = 0;
        // Every slash splits here, so "cache:a/b" gives {cache, a, b} and lies inside "cache:a".
        for (std::size_t slash; (slash = rest.find('/', from)) != std::string::npos; from = slash + 1)
            path.push_back(rest.substr(from, slash - from));
        path.push_back(rest.substr(from));
        return path;
    }
    if (kind == "world" || kind == "mod" || kind == "file") {
        // Only the first slash splits: "mod:A/mods/x.jar" ends in the single name "mods/x.jar".
        // Without a slash the key falls through to the plain {kind, rest} form, outside any
        // instance.
        const auto slash = rest.find('/');
        if (slash != std::string::npos)
            return {"instance", rest.substr(0, slash), kind, rest.substr(slash + 1)};
    }
    return {kind, rest};
}

bool isPrefix(const std::vector<std::string>& outer, const std::vector<std::string>& inner) {
    if (outer.size() > inner.size()) return false;
    for (std::size_t i = 0; i < outer.size(); ++i)
        if (outer[i] != inner[i]) return false;
    return true;
}

// One claim of a hold. Claims taken together share the hold number and stand next to each other in
// the registry.
struct Entry {
    std::uint64_t hold;
    std::vector<std::string> path;
    Use use;
    std::string holder;
};

// Symmetric: the shorter path is made the outer one by swapping at most once. On the same path,
// two readers or two keepers may share, while a reader and a keeper clash and a writer clashes
// with everyone. An outer writer blocks all uses inside it, an outer reader blocks all but
// readers, and an outer keeper blocks none.
bool clash(const std::vector<std::string>& a, Use ua, const std::vector<std::string>& b, Use ub) {
    // a reader wants everything as it is; a keeper (an install, a game) changes what is inside
    const auto reads = [](Use u) { return u == Use::Read; };
    if (a.size() == b.size()) return a == b && (ua == Use::Write || ub == Use::Write || reads(ua) != reads(ub));
    if (a.size() > b.size()) return clash(b, ub, a, ua);
    if (!isPrefix(a, b)) return false;
    // a holds b inside it
    return ua == Use::Write || (ua == Use::Read && ub != Use::Read);
}

struct Registry {
    std::mutex mutex;
    std::condition_variable released;
    std::vector<Entry> entries;
    // Starts at 1 because 0 marks a Hold that owns nothing.
    std::uint64_t next = 1;

    // With mutex held.
    const Entry* blocker(const std::vector<Claim>& claims) const {
        // The claims are compared with registered entries only, not with each other. The returned
        // pointer goes into the vector, so it must not be used once the mutex is released.
        for (const Claim& c : claims) {
            const auto p = pathOf(c.key);
            for (const Entry& e : entries)
                if (clash(e.path, e.use, p, c.use)) return &e;
        }
        return nullptr;
    }

    // With mutex held.
    std::uint64_t insert(const std::vector<Claim>& claims, const std::string& holder) {
        const std::uint64_t id = next++;
        for (const Claim& c : claims) entries.push_back(Entry{id, pathOf(c.key), c.use, holder});
        return id;
    }
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: job threads may outlive main
    return *r;
}

} // namespace

std::string instanceKey(std::string_view id) {
    // An empty id and "Vanilla" give the same key, and the other instance-based builders follow
    // the same rule; otherwise two claims on one instance could miss each other.
    return "instance:" + std::string(id.empty() ? std::string_view("Vanilla") : id);
}

std::string worldKey(std::string_view instanceId, std::string_view folder) {
    return "world:" + std::string(instanceId.empty() ? std::string_view("Vanilla") : instanceId) + "/" +
           std::string(folder);
}

std::string worldsKey(std::string_view instanceId) {
    return "worlds:" + std::string(instanceId.empty() ? std::string_view("Vanilla") : instanceId);
}

std::string modKey(std::string_view instanceId, std::string_view folder, std::string_view file) {
    return "mod:" + std::string(instanceId.empty() ? std::string_view("Vanilla") : instanceId) + "/" +
           std::string(folder) + "/" + std::string(file);
}

std::string fileKey(std::string_view instanceId, std::string_view relative) {
    // The relative path is compared as one name, so a claim on "config" does not cover "config/x",
    // unlike cache keys.
    return "file:" + std::string(instanceId.empty() ? std::string_view("Vanilla") : instanceId) + "/" +
           std::string(relative);
}

std::string profileKey(std::string_view id) { return "profile:" + std::string(id); }

std::string tempKey(std::string_view name) { return "temp:" + std::string(name); }

std::string cacheKey(std::string_view relative) { return "cache:" + std::string(relative); }

BusyError::BusyError(const std::string& holder)
    : std::runtime_error("Занято: " + holder), holderTitle(holder) {}

std::string waitingText(const std::string& holder) { return "Ожидание: " + holder; }

Hold::Hold(Hold&& other) noexcept : id(std::exchange(other.id, 0)) {}

Hold& Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        // What this Hold owned is given up first, else its entries would stay registered with no
        // id left to remove them.
        release();
        id = std::exchange(other.id, 0);
    }
    return *this;
}

void Hold::release() {
    // Makes a second release, or one on a moved-from Hold, do nothing.
    if (id == 0) return;
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        std::erase_if(r.entries, [this](const Entry& e) { return e.hold == id; });
    }
    id = 0;
    r.released.notify_all();
    // The wake callback runs on this very thread, so it is called after the mutex is unlocked; a
    // callback that asks heldBy would otherwise deadlock.
    wakeMainThread();  // buttons held by it come back at once
}

std::optional<std::string> heldBy(const std::string& key, Use use) { return heldBy({Claim{key, use}}); }

std::optional<std::string> heldBy(const std::vector<Claim>& claims) {
    Registry& r = registry();
    // The answer is a snapshot that may be outdated on return. To act on it, take the claims
    // instead: there the check and the insert share one lock.
    std::lock_guard lock(r.mutex);
    if (const Entry* e = r.blocker(claims)) return e->holder;
    return std::nullopt;
}

// All claims are taken or none. *blocker is written only on refusal.
Hold tryTakeOrNull(const std::vector<Claim>& claims, const std::string& holder, std::string* blocker) {
    Registry& r = registry();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(r.mutex);
        if (const Entry* e = r.blocker(claims)) {
            if (blocker) *blocker = e->holder;
            return Hold();
        }
        id = r.insert(claims, holder);
    }
    wakeMainThread();
    return Hold(id);
}

Hold tryTake(const std::vector<Claim>& claims, const std::string& holder) {
    std::string blocker;
    Hold h = tryTakeOrNull(claims, holder, &blocker);
    if (h.empty() && !claims.empty()) {
        log::info("own", "'{}' refused: held by '{}'", holder, blocker);
        throw BusyError(blocker);
    }
    return h;
}

// Waits until no claim is blocked, then registers all of them in one step, so a waiting call never
// keeps part of its list. Throws CancelledError once the token is set, with nothing registered.
Hold take(const std::vector<Claim>& claims, const std::string& holder, const CancelToken* cancel,
          const std::function<void(const std::string&)>& onWait) {
    Registry& r = registry();
    std::string waitingFor;
    std::uint64_t id = 0;
    {
        std::unique_lock lock(r.mutex);
        for (;;) {
            if (cancel && cancel->cancelled.load()) throw CancelledError();
            const Entry* e = r.blocker(claims);
            if (!e) break;
            // Logged and reported once per change of holder, not at every poll.
            if (e->holder != waitingFor) {
                waitingFor = e->holder;
                log::info("own", "'{}' waits for '{}'", holder, waitingFor);
                if (onWait) {
                    // onWait is outside code and runs unlocked, so it may query the registry. A
                    // release can slip by meanwhile, hence the fresh check instead of going
                    // straight to the wait.
                    lock.unlock();
                    onWait(waitingFor);
                    lock.lock();
                    continue;
                }
            }
            r.released.wait_for(lock, kCancelPoll);
        }
        id = r.insert(claims, holder);
    }
    wakeMainThread();
    return Hold(id);
}

std::optional<std::string> goneReason(const std::vector<Claim>& claims) {
    for (const Claim& c : claims)
        if (c.gone)
            if (auto why = c.gone()) return why;
    return std::nullopt;
}

void wakeWaiters() {
    Registry& r = registry();
    // Under the lock, so a waiter between its token check and its wait is not missed.
    std::lock_guard lock(r.mutex);
    r.released.notify_all();
}

// A busy claim under Refuse still starts a job, which then fails with BusyError, so the refusal
// shows up in the job and not as an exception here.
std::shared_ptr<Job> startJob(std::string title, Claims claims, JobManager::Work work, JobManager::Work onDone) {
    // Taken before the job is listed: a page drawing the next frame sees it held.
    std::string blocker;
    // Shared with the job's closure, so claims obtained now stay held until the job runs.
    auto held = std::make_shared<Hold>(tryTakeOrNull(claims.list, title, &blocker));
    JobManager::Work wrapped;
    if (held->empty() && !claims.empty() && claims.whenBusy == WhenBusy::Refuse) {
        log::info("own", "'{}' refused: held by '{}'", title, blocker);
        wrapped = [blocker](Job&) { throw BusyError(blocker); };
    } else {
        // Read before claims.list is moved into the closure below.
        const bool wait = held->empty() && !claims.empty();
        wrapped = [held, wait, claims = std::move(claims.list), inner = std::move(work)](Job& job) {
            // Free again when the work ends, however it ends, before the job reads ended.
            struct Release {
                Hold& hold;
                ~Release() { hold.release(); }
            } release{*held};
            if (wait) {
                *held = take(claims, job.title(), job.cancelToken(),
                             [&job](const std::string& holder) { job.setStatus(waitingText(holder)); });
                job.setStatus("");
            }
            // held now, so nothing removes it between this look and the work
            if (auto why = goneReason(claims)) {
                log::info("own", "'{}' not started: {}", job.title(), *why);
                throw std::runtime_error(*why);
            }
            inner(job);
        };
    }
    return JobManager::instance().start(std::move(title), std::move(wrapped), std::move(onDone));
}

std::vector<std::string> holders() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> out;
    std::uint64_t last = 0;
    // Relies on entries of one hold being adjacent: insert appends them under one lock and erasing
    // keeps the order. Two holds with the same title are listed twice.
    for (const Entry& e : r.entries)
        if (e.hold != last) {
            out.push_back(e.holder);
            last = e.hold;
        }
    return out;
}

} // namespace mc::own
