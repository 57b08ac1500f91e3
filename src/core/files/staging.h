#pragma once
// A thing of many files (an instance, a world) is built in a hidden folder
// beside its destination, on the same file system, and published with one
// rename once complete: a failure, a cancel or a killed process leaves only
// the hidden folder, which every list passes over (lists skip dot-names) and
// the next start removes: it is recorded and held while it lives (HeldTemporary).

#include <filesystem>
#include <string>
#include <string_view>

#include "core/files/held.h"

namespace mc::util {

// Name prefix of staging folders: ".staging-<random>".
inline constexpr std::string_view kStagingPrefix = ".staging-";

class StagingDir {
public:
    // Makes "<parent>/.staging-<random>", parent created when missing
    // (never a deleted instance or world: util::ensureDirInThing); error()
    // tells when that failed.
    explicit StagingDir(const std::filesystem::path& parent);
    // Removes the folder and what is in it unless it was published, also
    // where a rename of a folder above took it (found by its descriptor).
    ~StagingDir();
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;

    // 0, or the errno of the failed creation.
    int error() const { return err; }
    const std::filesystem::path& path() const { return dir; }
    // Whether path() still names the folder made (not removed, renamed or
    // replaced meanwhile): a road never writes into, or publishes, another.
    bool intact() const;
    // Flushes the file system it is on (all it holds is then on the disk),
    // moves the folder to dest in one rename, never over an existing entry,
    // and flushes dest's folder. 0 when done, else the errno (EEXIST when
    // dest is taken; the folder then stays staged; ENOENT when it is no
    // longer intact()).
    int publish(const std::filesystem::path& dest);
    bool published() const { return done; }

private:
    std::filesystem::path dir;
    HeldTemporary held;
    // The folder made, wherever it went since: what the end removes.
    int fd = -1;
    int err = 0;
    bool done = false;
};

// Whether a folder name is a staging folder's.
bool isStagingName(std::string_view name);
// A name from outside (an archive's world folder, a pack's name) made into
// the file name of a thing the lists show: sanitized and never a dot-name,
// which lists pass over and our own temporaries (".staging-…") use.
std::string visibleName(std::string_view name);
// For start-up: removes the staging folders directly in dir that the records
// of dead runs of ours name; the number removed. Folders of the name that no
// such record names (a running launcher's sharing the folder, a user's) stay,
// each with a log line.
int removeStagingIn(const std::filesystem::path& dir);

// ---- single archives in a folder the user chose

// "<dir>/.<name>.olvane-partial.tmp<pid>-<n>-<random>": where an archive bound for
// target is built before the rename over it; hidden, and saying whose it is.
std::filesystem::path partialBeside(const std::filesystem::path& target);
// Such a name, recorded before it is made (it and libzip's own temporary
// beside it go at the next start when its maker dies); path() names it.
HeldTemporary holdPartialBeside(const std::filesystem::path& target);

// An export's temporaries are held ones (holdPartialBeside): nothing more to
// record. Kept for the callers that declare it before their writer.
class ExportRecord {
public:
    explicit ExportRecord(const std::filesystem::path& target);
    ~ExportRecord();
    ExportRecord(const ExportRecord&) = delete;
    ExportRecord& operator=(const ExportRecord&) = delete;
};

// For start-up: drops the export records an earlier version left (the
// temporaries they named are left to the user); 0.
int removeUnfinishedExports();

} // namespace mc::util
