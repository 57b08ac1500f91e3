#pragma once
// Singleplayer worlds of one game folder: list them from their level.dat,
// export and back them up as zip archives, import them from archives, delete.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/jobs.h"

namespace mc::saves {

struct World {
    std::string folder;     // name of the world folder inside "saves"
    std::string levelName;  // display name; the folder name when level.dat has none
    std::string gameMode;   // Russian label; empty when unknown
    std::string version;
    std::int64_t lastPlayed = 0;  // ms since 1970; the folder time when level.dat has none
    std::uint64_t sizeBytes = 0;  // only when asked for
    bool hasIcon = false;
    std::filesystem::path path;
};

// Newest first. A missing "saves" gives an empty list; a damaged level.dat
// leaves the defaults.
std::vector<World> list(const std::filesystem::path& gameDir, bool withSize);
// Entries "<folder>/<relative path>", "session.lock" left out at any depth;
// files gone by the time the archive is written (the game's temporaries while
// the world is open) are passed over. Throws "Не удалось создать архив",
// "Ошибка записи архива", "Недостаточно места на диске" or mc::CancelledError.
// The archive is built beside the target and renamed over it when complete:
// a failure or a cancel leaves an earlier file there as it was.
void exportZip(const World& world, const std::filesystem::path& target, const CancelToken* cancel);
// Built the same way at backups/saves/<instance or "Vanilla">/<folder>_<local time>.zip, or with
// " (2)", " (3)" … when that name is taken; returns its path.
std::filesystem::path backup(const std::string& instanceId, const World& world, const CancelToken* cancel);
// Extracts every world (a folder holding a level.dat file) of the archive into
// gameDir/saves under a free name; returns the names in import order. Each
// world is built in a staging folder in "saves" and all are published
// together at the end, so a failure, a cancel or a kill leaves none of them.
// Never writes outside "saves". Throws "Не удалось открыть архив" ("«name» —
// не обычный файл" for a FIFO, device or folder),
// "В архиве нет мира (level.dat)", "Архив повреждён…", "Недостаточно места
// на диске…" or CancelledError (cancel, else the job's token, checked between
// files), or, before writing anything, for an archive of so many or so deeply
// nested worlds that importing would write its files many times over.
std::vector<std::string> importArchive(const std::filesystem::path& gameDir, const std::filesystem::path& archive,
                                       const CancelToken* cancel = nullptr);
// True when nothing is left at the world's path.
bool remove(const World& world);

} // namespace mc::saves
