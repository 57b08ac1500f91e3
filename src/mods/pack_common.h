#pragma once
// Pieces both pack installers share.

#include <optional>
#include <string>
#include <vector>

#include "core/net/downloader.h"
#include "instances/instance.h"
#include "mods/modpacks.h"

namespace mc::modpacks::detail {

// A pack's file without a size (mod, resource pack, shader pack) stops here.
inline constexpr std::uint64_t kMaxPackFileBytes = 1ull << 30;

// Extra digest a pack gives for a file beyond the downloader's SHA-1.
struct Sha512Check {
    std::filesystem::path target;
    std::string sha512;
};

// downloadAll, then the SHA-512 checks: a file that fails one is deleted and
// counted as failed. Warns about files that carry no digest at all. A file
// the disk refused (no room, read-only, no access, a failing disk, the
// folder gone or no folder) fails the pack whole with its cause: only what
// the service withholds is a missing file. options.within is the folder
// being built.
DownloadResult downloadPackFiles(std::vector<DownloadItem> items, const std::vector<Sha512Check>& sha512,
                                 const DownloadOptions& options);

// SHA-512 of a file (lower-case hex), read in chunks; empty when unreadable.
std::string sha512File(const std::filesystem::path& p);

// What a pack installer's body leaves: the instance, how many of the pack's
// files did not download with their reasons ("<file>: <why>", the first ones),
// and how many of its archive entries did not unpack with the first of them.
struct Installed {
    Instance instance;
    std::int64_t missing = 0;
    std::vector<std::string> missingFiles;
    std::int64_t unpackFailed = 0;
    std::string firstUnpackFailed;
};

// Extracts the archive's entries below prefix into root, the instance's
// folder being built (overrideFilter), adding entries whose data is damaged to
// done. A full disk throws its text: the instance would not fit, so stageThen
// drops it; so does any other refusal of the disk ("Не удалось записать
// «<entry>»: <reason>: сборка не установлена"), a name it refuses among them.
void extractOverrides(ZipReader& zip, const std::filesystem::path& root, const std::string& prefix,
                      const CancelToken* cancel, Installed& done);

// "Сборка установлена, но …" naming what is missing (downloadText follows the
// download count), or "" when nothing is.
std::string partialSummary(const Installed& done, const std::string& downloadText);
// The installed pack handed back; what is missing, said as the job's warning.
Instance finishPartial(const Installed& done, const std::string& downloadText);

// Builds the instance in a staging folder: body(rec, root) fills root and
// returns what it installed; then, unless cancel is set, the record is
// written last and the folder published in one rename. Any exception out of
// body (cancellation or a failure) leaves nothing and passes on; a pack with
// missing files is published and reported by the caller. A staging folder
// removed or renamed meanwhile fails the install ("Папка сборки удалена или
// переименована во время установки: сборка не установлена") and is never
// made again nor published.
Installed stageThen(Instance rec, const CancelToken* cancel,
                    const std::function<Installed(Instance rec, const std::filesystem::path& root)>& body);

// The download phase's reports as the pack's progress: "Скачивание модов:
// done/total" at fraction(p), never below a fraction already shown (running
// bytes drop out of the count when a transfer fails).
std::function<void(const DownloadProgress&)> downloadReporter(const Progress& progress,
                                                              std::function<float(const DownloadProgress&)> fraction);

// Archive filter for override trees.
bool overrideFilter(const std::string& relativeName);

} // namespace mc::modpacks::detail
