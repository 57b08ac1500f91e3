#pragma once
// The process-wide list of instances. Every read hands out copies; the mutex
// guards only the list and the size cache, never file work.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/jobs.h"
#include "core/files/staging.h"
#include "instances/instance.h"

namespace mc {

class InstanceStore {
public:
    struct SizeEntry {
        std::int64_t measuredAtMs = 0;
        std::uint64_t bytes = 0;
    };

    // A cached size stays fresh this long.
    static constexpr std::int64_t kSizeTtlMs = 60000;

    static InstanceStore& instance();

    // Rescans "instances" and replaces the list, most recently played first.
    // Folders whose name starts with "." (staging among them) are not instances.
    void load();
    std::vector<Instance> list() const;
    std::optional<Instance> get(const std::string& id) const;
    // Builds the folder in staging, instance.json last, and publishes it with
    // one rename (a new id when the id is taken), then lists it first. Throws
    // std::runtime_error for an id that is not a plain folder name, and
    // "<why>: сборка не создана" when the folder or the record cannot be
    // made; nothing is listed or left then.
    Instance create(Instance rec, const std::filesystem::path& iconSource = {});
    // Writes the changed record and then lists it (one update at a time, so
    // two never undo each other's fields); returns what is stored. A record
    // that was removed, is being removed or whose folder went is not brought
    // back: throws std::runtime_error("Сборка удалена") and writes nothing. A
    // write that fails throws "<why>: настройки сборки не сохранены" and
    // leaves the listed record as it was.
    // The default instance has no record: it returns it unchanged.
    Instance update(const std::string& id, const std::function<void(Instance&)>& change);
    // Replaces every field with rec's, under the same rule.
    void update(const Instance& rec);
    void setIcon(const Instance& rec, const std::filesystem::path& iconSource);
    // Sets lastPlayed only; nothing for a record that is gone.
    void touchLastPlayed(const std::string& id);
    // Copies the source's folder (but logs, crash reports and its record) into
    // a staging folder and publishes it as a new instance. Links are copied as
    // links, never followed. Throws std::runtime_error("Сборка не найдена")
    // for an id not listed, "<why>: сборка не скопирована" when a file or the
    // record cannot be written, or CancelledError (cancel, else the job's
    // token, is checked between files); nothing is left behind then.
    Instance duplicate(const std::string& sourceId, const std::string& newName, const CancelToken* cancel = nullptr);
    // Writes rec's instance.json into the staged folder, last, and publishes
    // the folder as the instance's own in one rename (a new id when its name
    // is taken); then lists it first. Throws "<why>: " + failureTail when the
    // record or the rename fails (the staged folder stays the caller's).
    Instance publish(Instance rec, util::StagingDir& staged, const std::string& failureTail);
    // Deletes the instance's folder, instance.json last, and the record. False
    // for the default instance and ids that are not a plain folder name, and
    // when something in the folder could not be deleted: the record then stays
    // listed with what is left, and leftover (when given) names the first
    // file left behind, else the folder. Throws the Russian reason, deleting
    // nothing, when the data folder fails its rule now (paths::checkedDataDir).
    // A folder that is a link is not entered: the link goes, its target stays.
    // A mount inside the folder (or the folder itself, a mount point) is never
    // entered: it stays whole, and mounts (when given) names it.
    bool remove(const std::string& id, std::filesystem::path* leftover = nullptr,
                std::vector<std::filesystem::path>* mounts = nullptr);

    std::optional<std::uint64_t> cachedSize(const std::string& id) const;
    std::uint64_t refreshSize(const std::string& id);
    void forgetSize(const std::string& id);
    // Every measured size, read by a page once per change of sizesRevision
    // rather than once per card.
    std::map<std::string, SizeEntry> cachedSizes() const;
    std::uint64_t sizesRevision() const { return sizeRev.load(); }

    // Writes the record's instance.json into its existing folder (never
    // making the folder); for background writes, a failure is only logged.
    void save(const Instance& rec);
    // The same, telling a failure: "Сборка удалена" when the folder is gone,
    // else "<why>: настройки сборки не сохранены".
    static void writeRecord(const Instance& rec);
    // The same off the calling thread, in order with every other store save;
    // writes the record as the list holds it then.
    void saveInBackground(const std::string& id);

    // Changes with every change of the list (load, create, update, duplicate,
    // remove), so pages can cache what they derive from it.
    std::uint64_t revision() const { return rev.load(); }

    // Whether an id can name a folder of its own under "instances".
    static bool isPlainId(const std::string& id);

private:
    mutable std::mutex mutex;
    std::vector<Instance> records;
    std::map<std::string, SizeEntry> sizes;
    // Ids whose deletion runs: no update writes them again meanwhile.
    std::set<std::string> removing;
    // Orders the writes of one store so the file ends with the newest record.
    std::mutex saveMutex;
    std::atomic<std::uint64_t> rev{0};
    std::atomic<std::uint64_t> sizeRev{0};

    // Writes the record as the list holds it now; nothing when it is gone.
    void saveListed(const std::string& id);
};

} // namespace mc
