#pragma once
// The process-wide list of player profiles, backed by profiles.json in the
// data folder. Hands out copies; every change rewrites the whole file.
//
// An entry of the file that cannot be read as a profile is skipped with a
// warning but kept in place, and written back unchanged by every save, so a
// damaged entry never costs the user the others or itself.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/profile.h"

namespace mc {

class ProfileStore {
public:
    // Lives until the process exits.
    static ProfileStore& instance();

    // Replaces the list with the content of profiles.json.
    void load();
    std::optional<Profile> find(const std::string& id) const;
    std::vector<Profile> list() const;
    // Replaces every profile with p's id, or appends p; gives p a fresh id when
    // it has none. Saves and returns the stored copy. For a new sign-in or a
    // new profile; a change of a stored one goes through update.
    Profile upsert(Profile p);
    // Changes the stored profile in place (under the list lock, so two
    // changes never undo each other's fields), saves and returns it. A removed
    // profile is not brought back: throws std::runtime_error("Профиль удалён")
    // and stores nothing.
    Profile update(const std::string& id, const std::function<void(Profile&)>& change);
    // Erases every profile with the id and saves, also when none matched.
    void remove(const std::string& id);
    // Writes profiles.json (mode 0600, atomically); false when that failed
    // (full disk, EIO). The list keeps the change, the failure is logged and
    // told to the user (core/save_failures.h) when it is news.
    bool save();
    // The same off the calling thread, in order with every other store save.
    void saveInBackground();
    // Writes again off the calling thread when the last save failed (the frame
    // loop asks every few seconds, and at exit).
    void retryInBackground();
    // Changes with every change of the list (load, upsert, remove).
    std::uint64_t revision() const { return rev.load(); }

private:
    // A profile, or an entry of the file kept as it was read.
    struct Entry {
        std::optional<Profile> profile;
        nlohmann::json unread;
    };

    static void readEntries(std::vector<Entry>& out, std::string& unreadable);

    mutable std::mutex mutex;
    std::vector<Entry> entries;
    // The file's text when it could not be read at all; kept aside before the
    // first save overwrites it.
    std::string unreadableText;
    // Serialises saves so the file always ends with the newest list.
    std::mutex saveMutex;
    // Under saveMutex: the revision the last failed save carried (a retry of
    // it is no news to the user). unsaved: the last save failed.
    std::uint64_t failedRevision = 0;
    std::atomic<bool> unsaved{false};
    std::atomic<std::uint64_t> rev{0};
};

} // namespace mc
