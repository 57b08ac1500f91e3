#pragma once
// The worlds tab of the instance details page without ImGui: the row texts,
// the export's proposed name and the world list of the shown instance.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/ownership.h"
#include "instances/worlds.h"

namespace mc::pages::details {

// "<mode>[  •  <version>]  •  <size>  •  <date>".
std::string worldDetail(const saves::World& world);
// The export's proposed file name: the level name made safe, with ".zip".
std::string exportFileName(const std::string& levelName);
std::string deleteWorldMessage(const std::string& levelName);
// "Мир «<name>» удалён не полностью: часть файлов осталась в папке".
std::string worldNotRemovedText(const std::string& levelName);

// The worlds of the shown instance. UI thread only: listings run on the pool
// and hand their result back through the main-thread queue.
struct WorldList {
    std::vector<saves::World> worlds;
    bool loaded = false;
    bool loading = false;
    std::uint64_t gen = 0;  // a listing stores its result only while it is the newest
    std::string instanceId; // whose worlds are listed; empty after a reset
    // Why the last listing or deletion failed (an unreadable "saves" is not
    // "no worlds"); empty when it went well.
    std::string error;
};

// Another instance (or a fresh opening): nothing listed, listings on their way dropped.
void resetWorlds(WorldList& list);
// Lists gameDir's worlds with their sizes; the previous rows stay until the
// answer is there. With removeFirst, that world's folder is deleted first, on
// the same worker, under removal (what the deletion took) until it is gone.
// A failure of either is kept in the list's error.
void loadWorlds(const std::shared_ptr<WorldList>& list, const std::string& instanceId, const std::filesystem::path& gameDir,
                std::optional<saves::World> removeFirst = std::nullopt, own::Hold removal = {});

} // namespace mc::pages::details
