#pragma once
// Singleplayer worlds of one game folder: list them from their level.dat,
// export and back them up as zip archives, import them from archives, delete.

#include <cstdint>
#include <filesystem>

#include "core/files/files.h"
#include <string>
#include <vector>

#include "core/archive/zip.h"
#include "core/base/jobs.h"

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

// Newest first. A missing "saves" gives an empty list; one that cannot be
// read, or is no folder, throws the Russian reason; a damaged level.dat
// leaves the defaults.
std::vector<World> list(const std::filesystem::path& gameDir, bool withSize);
// Entries "<folder>/<relative path>", "session.lock" left out at any depth;
// links in the world are left out, never followed; files gone by the time
// the archive is written (the game's temporaries while the world is open)
// are passed over. report (when given) counts both. Throws the Russian
// reason (writeFailureText: "Недостаточно места на диске", the world folder
// removed, renamed or emptied meanwhile (its level.dat or every file gone), a
// file that cannot be read, else "Ошибка
// записи архива" or "Не удалось создать архив") or mc::CancelledError.
// The archive is built beside the target and renamed over it when complete:
// a failure or a cancel leaves an earlier file there as it was.
void exportZip(const World& world, const std::filesystem::path& target, const CancelToken* cancel,
               ArchiveReport* report = nullptr);
// Built the same way at backups/saves/<instance or "Vanilla">/<folder>_<local time>.zip, or with
// " (2)", " (3)" … when that name is taken (a long folder name shortened to
// fit, util::fitName); returns its path.
std::filesystem::path backup(const std::string& instanceId, const World& world, const CancelToken* cancel,
                             ArchiveReport* report = nullptr);
// Extracts every world (a folder holding a level.dat file) of the archive into
// gameDir/saves under a free name; returns the names in import order. Each
// world is built in one staging folder in "saves" and all are published
// together at the end, so a failure, a cancel or a kill leaves none of them;
// a kill between publishing two of them leaves the rest to finishImports.
// Never writes outside "saves". Throws "Не удалось открыть архив" ("«name» —
// не обычный файл" for a FIFO, device or folder),
// "В архиве нет мира (level.dat)", "Архив повреждён…", "Недостаточно места
// на диске…" or CancelledError (cancel, else the job's token, checked between
// files), or, before writing anything, for an archive of so many or so deeply
// nested worlds that importing would write its files many times over.
std::vector<std::string> importArchive(const std::filesystem::path& gameDir, const std::filesystem::path& archive,
                                       const CancelToken* cancel = nullptr);
// True when nothing is left at the world's path.
// For start-up, before the staging folders in saves are swept: the worlds an
// import killed between publishing two of them left staged are published
// too (under a free name), so that such an import ends with all its worlds.
// Staging folders a living process holds are left alone. The number published.
int finishImports(const std::filesystem::path& saves);

// Removes the world's folder; a mount inside it (or the folder itself, when
// it is a mount point) stays whole and is named in the result.
util::Removal remove(const World& world);

} // namespace mc::saves
