#pragma once
// A temporary of ours (a staging folder, an archive's temporary, a part file,
// an argument file) is ours by proof, never by its name: before it is made a
// record in the data folder ("temp/held/<id>") names it, and the process that
// made it keeps the record locked (flock) for as long as the temporary lives.
// A temporary is known by the random part of its name (a token only its
// record knows), never by device or inode numbers: those change when a
// drive is mounted again (btrfs, dm, NVMe and USB numbering, FAT-like drivers
// making up inodes). Nothing else could have made such a name, so what a
// process killed between making it and saying so left is removed too. The
// folder it stands in is recorded as well (its real path): a folder that
// became something else (a link elsewhere) is never swept through.
//
// Records are believed only from a folder of records the launcher made:
// ours, 0700, a real folder, judged through its descriptor ("temp/held", or
// when something not ours took that name first, "temp/held-<token>" beside
// it). Another user's folder there (temp a link to /tmp) is neither believed
// nor removed. A record naming a path outside the data folder is refused,
// but for the temporaries we make beside a file the user chose (an export's
// archive, the location file), known by their names.
//
// The start sweep removes what the records of dead processes name: a record
// it can lock belongs to nobody alive, whichever pid namespace or program
// made it. A folder or file that merely looks like ours is named by no record
// and stays; another launcher's temporaries are in its own records, never in
// ours.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace mc::util {

class HeldTemporary {
public:
    enum class Kind {
        Folder,
        File,
        // A file a library writes over by rename from its own temporary
        // "<name>.XXXXXX" beside it (libzip): both go, the file whatever its identity.
        FileRewritten,
        // A file moved aside while its replacement is put in place: the sweep
        // removes it when the replacement (or a file at its old name) stands,
        // else moves it back to its old name.
        PutAside,
        // Files anywhere below a folder that stands already (an extraction's
        // entries, each written beside its place): those whose names hold
        // the token go, never through a link or into another mount. Recorded
        // with a token, then made() at once.
        FilesBelow,
    };
    HeldTemporary() = default;
    // Records path (made absolute) before the caller makes it. Without a data
    // folder, or when the record cannot be made, nothing is recorded: the
    // temporary is then nobody's to sweep (ok() false) and stays when killed.
    HeldTemporary(const std::filesystem::path& path, Kind kind);
    // As above for a name that contains token (from freshToken()), made for
    // this temporary alone: removed by the sweep even when made() never came.
    // The record reaches the disk before the caller makes the temporary, so a
    // power cut never leaves a temporary its record lost; unflushed only where
    // another sweep finds what a lost record would leave (flushed false), or
    // inside a folder held with coverInside().
    HeldTemporary(const std::filesystem::path& path, Kind kind, std::string_view token, bool flushed = true);
    // "<folder>/<stem><tag><token>", fitted to the name limit, recorded with
    // its token; path() names it even when it could not be recorded.
    static HeldTemporary fresh(const std::filesystem::path& folder, std::string_view stem, std::string_view tag,
                               Kind kind);
    // The file at original moved aside to "<folder>/.<leaf><tag><token>" so
    // that replacement (a name in the same folder) can take its place; not
    // moved yet. path() names the place aside.
    static HeldTemporary putAside(const std::filesystem::path& original, const std::filesystem::path& replacement,
                                  std::string_view tag);
    // A random part for a temporary's name.
    static std::string freshToken();
    // Drops the record; the temporary itself is its owner's to remove or publish.
    ~HeldTemporary();
    HeldTemporary(HeldTemporary&& other) noexcept;
    HeldTemporary& operator=(HeldTemporary&& other) noexcept;
    HeldTemporary(const HeldTemporary&) = delete;
    HeldTemporary& operator=(const HeldTemporary&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }
    // The temporary now stands at path: what it is goes into the record.
    void made();
    // A folder made and known by its token: what this process makes inside
    // it while it is held is recorded unflushed, for the sweep removes the
    // folder whole, and its owner flushes the file system before it
    // publishes it (a staging folder).
    void coverInside();
    // The temporary is gone, moved or published: the record goes.
    void drop() noexcept;
    // The temporary stays behind (it could not be removed, or is left for
    // later): the record stays too, unlocked, so the next start removes it.
    void abandon() noexcept;

private:
    void record(Kind kind, std::string_view token, std::string_view extra);
    void uncover() noexcept;

    std::filesystem::path path_;
    bool flushed_ = true;
    // its name holds the record's token: known by that alone
    bool named_ = false;
    bool folder_ = false;
    // coverInside() was said
    bool covering_ = false;
    std::filesystem::path record_;
    int fd_ = -1;
};

// The folder new records go in: "<data>/temp/held", or the folder of our own
// beside it when that one is not ours.
std::filesystem::path heldRecordsDir();

// For start-up: removes what the records no living process holds name, when
// it is ours (its name holds the record's token, in the recorded folder), and
// those records; a record stays while what it names is ours and could not be
// removed. Only things whose folder `within` accepts (all when empty). The
// number of things removed.
int removeUnheldTemporaries(const std::function<bool(const std::filesystem::path&)>& within = {});

// The paths that records a living process holds name (this process's
// included): what no sweep may take.
std::vector<std::filesystem::path> heldTemporaries();

// For tests: the sweep sees every device and inode number moved by these, as
// after a reboot that numbered the drive and its files anew.
void shiftIdentitiesForTests(std::uint64_t dev, std::uint64_t ino);

} // namespace mc::util
