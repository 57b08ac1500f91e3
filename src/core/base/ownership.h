#pragma once
// Who works on what. A job, a game or a user action holds the things it reads
// or changes (an instance, a world, a mod file, a profile, the shared game
// files) for its whole run, so nothing else removes or rewrites them under it.
//
// Keys name things: "instance:<id>", "world:<instance>/<folder>",
// "mod:<instance>/<folder>/<file>", "profile:<id>", "game-files". An instance covers
// its worlds and mods.
//
// Uses and what they exclude, for one thing or a thing and what is inside it:
//   Keep  - it must stay; what is inside may change (a game, an install).
//   Read  - it and everything inside stays as it is (a backup, an export).
//   Write - it is removed or rewritten (a delete, a reset, a mod toggle).
// Two holds clash when their keys are the same thing and either writes or
// one reads while the other keeps, or when the outer one writes, or when the
// outer one reads and the inner one does not. Keep on an instance lets a mod
// inside it be switched off; a game keeps its instance and writes its worlds
// ("worlds:<instance>", every world of it).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/jobs.h"

namespace mc::own {

enum class Use { Keep, Read, Write };

struct Claim {
    std::string key;
    Use use = Use::Keep;
    // Whether the thing is gone, asked once the claim is held (a wait may
    // have outlived it): the reason shown ("Сборка удалена"), or nothing
    // while it is there. Unset: nothing to look at.
    std::function<std::optional<std::string>()> gone = {};
};

// What an action does when something it needs is held.
enum class WhenBusy {
    Wait,    // waits (as a job whose row names the holder; its cancel returns at once)
    Refuse,  // fails at once with the holder's name
};

struct Claims {
    std::vector<Claim> list;
    WhenBusy whenBusy = WhenBusy::Wait;
    bool empty() const { return list.empty(); }
};

inline constexpr const char* kGameFiles = "game-files";

// The default instance's id: its folder is the data folder.
std::string instanceKey(std::string_view id);
std::string worldKey(std::string_view instanceId, std::string_view folder);
// Every world of the instance at once.
std::string worldsKey(std::string_view instanceId);
// A content file by its folder ("mods", "resourcepacks", ...) and name: two
// folders may hold files of the same name.
std::string modKey(std::string_view instanceId, std::string_view folder, std::string_view file);
// Another file or folder of the instance, by its path inside it ("servers.dat", "saves").
std::string fileKey(std::string_view instanceId, std::string_view relative);
std::string profileKey(std::string_view id);
// An entry of the launcher's temp folder, by its name: a road working in it
// keeps it; the cache clearing removes only entries nobody holds.
std::string tempKey(std::string_view name);
// An entry of the cache folder by its path inside it ("installers/<file>"):
// a road that needs it keeps it; the cache clearing leaves it, and the
// folders it lies in, while it is held.
std::string cacheKey(std::string_view relative);

// Refusal of an action: what holds the thing, in Russian.
class BusyError : public std::runtime_error {
public:
    explicit BusyError(const std::string& holder);
    const std::string& holder() const { return holderTitle; }

private:
    std::string holderTitle;
};

// The row text of a job waiting for holder.
std::string waitingText(const std::string& holder);

// Held claims, released when destroyed or by release().
class Hold {
public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    void release();
    bool empty() const { return id == 0; }

private:
    friend Hold tryTakeOrNull(const std::vector<Claim>&, const std::string&, std::string*);
    friend Hold take(const std::vector<Claim>&, const std::string&, const CancelToken*,
                     const std::function<void(const std::string&)>&);
    explicit Hold(std::uint64_t holdId) : id(holdId) {}
    std::uint64_t id = 0;
};

// The title of a holder whose hold clashes with taking key for use; empty
// when it can be taken now. For buttons: disabled, with the holder named.
std::optional<std::string> heldBy(const std::string& key, Use use);
// The same for several claims at once.
std::optional<std::string> heldBy(const std::vector<Claim>& claims);

// Takes every claim at once for holder, or nothing: an empty Hold, with
// blocker (when given) set to the title of what clashes.
Hold tryTakeOrNull(const std::vector<Claim>& claims, const std::string& holder, std::string* blocker = nullptr);
// The same; throws BusyError when something clashes.
Hold tryTake(const std::vector<Claim>& claims, const std::string& holder);
// Waits until every claim can be taken at once. onWait is told the holder's
// title whenever the wait starts on a new one; throws CancelledError as soon
// as the token is set.
Hold take(const std::vector<Claim>& claims, const std::string& holder, const CancelToken* cancel,
          const std::function<void(const std::string&)>& onWait = {});

// The first reason a held claim gives for its thing being gone, if any.
std::optional<std::string> goneReason(const std::vector<Claim>& claims);

// Wakes every wait to look at its cancel token again.
void wakeWaiters();

// Starts a job through the JobManager holding what claims name, under the
// job's title, from the start until its work ends (released before the job
// is seen ended). What is free is taken here, so the job holds it from its
// first frame; what is held makes the job wait (its status names the holder,
// its cancel ends the wait) or fail at once with the holder's name, as claims
// ask. Once held, a thing a claim finds gone fails the job with the claim's
// reason before the work starts: a claim is on a thing that exists.
std::shared_ptr<Job> startJob(std::string title, Claims claims, JobManager::Work work,
                              JobManager::Work onDone = {});

// Titles of every hold, in the order taken. For tests and the log.
std::vector<std::string> holders();

} // namespace mc::own
