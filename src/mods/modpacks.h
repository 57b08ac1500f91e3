#pragma once
// Modpacks: export of an instance (own zip, ".mrpack"), installation of
// Modrinth and CurseForge packs, and import of archives as new instances.
//
// Packs come from strangers. Nothing they carry is written outside the new
// instance folder, link entries are never created, the instance's own
// "instance.json" and the content caches cannot be planted through a pack, and
// an imported "instance.json" chooses neither the Java program nor its options.

#include <filesystem>
#include <functional>
#include <string>

#include "core/archive/zip.h"
#include "core/base/jobs.h"
#include "instances/instance.h"

namespace mc::modpacks {

using Progress = std::function<void(const std::string& text, float fraction)>;

// ---- export

// Top-level names never exported (logs, crash reports, ...; "saves" too
// unless includeSaves).
bool isExcludedFromExport(const std::filesystem::path& relativePath, bool includeSaves);
// The instance folder as a zip, "instance.json" included. Written to a
// temporary file beside dest and renamed at the end: a failed or cancelled
// export (the folder removed, renamed or emptied meanwhile: its instance.json
// or every file gone; a full disk: the Russian reason is thrown,
// writeFailureText) leaves an earlier dest as it was. Links in the folder are
// left out, never followed; report (when given) counts them.
void exportZip(const Instance& instance, const std::filesystem::path& dest, bool includeSaves,
               const Progress& progress, const CancelToken* cancel, ArchiveReport* report = nullptr);
// A Modrinth pack: mods Modrinth knows by SHA-1 as index entries, the rest as
// overrides. Same temporary-file and link rules.
void exportMrpack(const Instance& instance, const std::filesystem::path& dest, const Progress& progress,
                  const CancelToken* cancel, ArchiveReport* report = nullptr);

// ---- installation

Instance installMrpack(ZipReader& zip, const std::string& name, const std::string& iconUrl,
                       const Progress& progress, const CancelToken* cancel);
Instance installCurse(ZipReader& zip, const std::string& name, const std::string& iconUrl,
                      const Progress& progress, const CancelToken* cancel);
// Fetches the icon into the instance folder gameDir; the value for
// Instance::icon: "icon.<ext>", else the address itself (web addresses only), else "".
std::string saveIcon(const std::filesystem::path& gameDir, const std::string& url);

// ---- import and dispatch
// Every road builds the instance in a staging folder under "instances" and
// publishes it with one rename once everything is there, its instance.json
// written last; a failure, a cancel (checked between files and steps, the
// icon fetch included) or a killed program leaves no instance.
// A pack whose files did not all download or unpack stays installed, and the
// job running the call is warned "Сборка установлена, но …" naming them (it
// ends done, saying so); a plain archive with an
// entry that did not unpack fails and leaves nothing. No room on the disk
// fails either kind with "Недостаточно места на диске…", leaving nothing.

Instance installFromArchive(const std::filesystem::path& file, const std::string& name, const std::string& iconUrl,
                            const Progress& progress, const CancelToken* cancel);
Instance installFromUrl(const std::string& url, const std::string& fileName, const std::string& name,
                        const std::string& iconUrl, const Progress& progress, const CancelToken* cancel);
Instance importArchive(const std::filesystem::path& file, const Progress& progress, const CancelToken* cancel);

// Whether a pack may write this relative path: false for the instance's own
// "instance.json" and for any content cache ".olvane_index.json". The path
// must also pass isSafeEntryPath.
bool isWritablePackPath(std::string_view relativePath);

// Extracts a RAR archive into dest with the same rules as the zip reader
// (safe names only, no links, no writing through links). False when the
// archive cannot be read or an entry cannot be written; writeError (when
// given) then holds the errno of the failed write, 0 for a reading failure.
bool extractRar(const std::filesystem::path& file, const std::filesystem::path& dest, const CancelToken* cancel,
                int* writeError = nullptr);

} // namespace mc::modpacks
