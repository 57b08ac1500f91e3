#pragma once
// Zip archives over libzip: a reader that lists, reads and safely extracts,
// and a writer that builds archives from bytes, files and folder trees.
//
// Archives come from strangers (modpacks, worlds, installers), so the reader
// never writes outside the destination it is given: unsafe names are skipped,
// symbolic-link entries are never created (they are skipped), existing links
// in the destination are never followed, every file is written to a hidden
// name of its own (".olvane-part-<random>-<index>", which every file system
// takes, the random part the extraction's own and known to its record of held
// temporaries; an archive's entries of that form are skipped) and moved into
// place only after its CRC and size checked out, and an entry that inflates past its declared
// size is cut off as a failure. Entry names are kept as they are: where the
// file system refuses one (FAT, exFAT and NTFS refuse "a:b.txt"), the entry
// fails and the failure names it.
//
// Nothing here throws for a damaged or missing archive: results say it. The
// only exception raised is mc::CancelledError from the cancellable operations.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/jobs.h"
#include "core/files/files.h"

namespace mc {

// Archives listing more entries are not opened: each costs libzip a few
// hundred bytes before anything is read.
inline constexpr std::uint64_t kMaxArchiveEntries = 256 * 1024;

// Longest name and deepest folder nesting taken from an archive or manifest.
inline constexpr std::size_t kMaxEntryNameBytes = 4096;
inline constexpr std::size_t kMaxEntryDepth = 256;

// Whether an archive or manifest name may become a relative path below a
// folder: not empty, no leading "/" or "\", no drive letter ("C:..."), no
// ".." part ("\" counts as a separator too), and within the limits above.
bool isSafeEntryPath(std::string_view name);

class ZipReader {
public:
    struct Entry {
        std::string name;           // "/" separators; folders keep their trailing "/"
        std::uint64_t size = 0;     // declared uncompressed size
        std::uint64_t compressedSize = 0;
        bool isDirectory = false;
        bool isSymlink = false;     // unix mode S_IFLNK: never extracted
        bool executable = false;    // unix mode has an execute bit
        std::uint32_t index = 0;    // position in the central directory
    };

    // What an extraction did; `written` is what extractPrefix returns.
    struct ExtractStats {
        int written = 0;
        int skipped = 0;  // unsafe names, links, duplicates of an earlier name
        int failed = 0;   // damaged data, size or CRC mismatch, file-system errors
        int noSpace = 0;  // of failed: no room on the disk (isDiskFull)
        // Archive name of the first failed entry ("" when the whole archive was
        // refused); the first the file system refused comes before any whose
        // data was damaged.
        std::string firstFailed;
        int firstError = 0;  // its errno; EBADMSG for data that does not inflate or check out
    };

    using NameFilter = std::function<bool(const std::string& relativeName)>;

    // What one extractPrefix call takes on; an archive past them is refused
    // whole (nothing written, reported as failed).
    struct Limits {
        std::uint64_t maxBytes = 16ull << 30;
        std::size_t maxEntries = 1'000'000;
    };
    void setLimits(const Limits& l) { limits = l; }

    ZipReader();
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // False for what libzip cannot open, and, before libzip reads the table,
    // for archives past kMaxArchiveEntries or whose entries overlap.
    // The file is opened as util::InputFile: a FIFO or device is refused at
    // once, never waited on.
    bool open(const std::filesystem::path& file);
    // An archive already opened (and perhaps read, say for its digest): the
    // reader takes the descriptor over.
    bool open(util::InputFile file);
    // Why the last open failed: the file's own error (util::notRegularFile(),
    // ENOENT, ...), or EBADMSG for an archive that is damaged or refused.
    std::error_code openError() const { return openFailure; }
    // The user's text for a failed open of file: "«name» — не обычный файл"
    // for a FIFO, device, socket or folder, else `otherwise`.
    std::string openFailureText(const std::filesystem::path& file, std::string otherwise) const;
    bool openMemory(std::string bytes);
    void close();
    bool isOpen() const;

    const std::vector<Entry>& entries() const { return list; }
    // Exact, case-sensitive match on the listed ("/") name; the first of duplicates.
    const Entry* find(std::string_view name) const;

    // Whole entry in memory. Empty when the entry declares more than maxBytes,
    // inflates past its declared size, or fails to decompress or check out.
    std::optional<std::string> readEntry(const Entry& entry, std::uint64_t maxBytes);
    std::optional<std::string> read(std::string_view name, std::uint64_t maxBytes);

    // Writes one file entry to target (parents created) through a hidden name beside it;
    // true only when target now holds the complete, checked entry. Folder and
    // link entries give false.
    bool extract(const Entry& entry, const std::filesystem::path& target);

    // Extracts every entry whose name starts with prefix into dest, the prefix
    // and then every leading "/" removed; unsafe, empty, link and duplicate
    // names and those the filter refuses are skipped. Archives past the
    // limits, or whose entries overlap, are refused whole. Returns the number of
    // files written. Large archives are extracted on several threads.
    // Throws mc::CancelledError when cancel is set (files written so far stay).
    int extractPrefix(const std::filesystem::path& dest, std::string_view prefix,
                      const NameFilter& filter, const CancelToken* cancel,
                      ExtractStats* stats = nullptr);

    struct State;

private:
    void listEntries();
    bool openTaken(util::InputFile file, const std::filesystem::path& name);

    std::unique_ptr<State> state;
    std::vector<Entry> list;
    Limits limits;
    std::error_code openFailure;
};

// How a name the file system refused (FAT, exFAT and NTFS refuse "a:b.txt") is told.
inline constexpr const char* kNameRefusedText = "Имя файла не подходит для файловой системы диска";

// Why making the relative "/" name rel failed with err, in Russian: the name
// text for a name not every file system takes, refused with EINVAL (the
// kernel's FAT and ntfs-3g) or with ENOENT or EPERM (some FUSE drivers);
// else the file system's reason.
std::string nameFailureText(int err, std::string_view rel);

// Why an extraction failed, in Russian: "Недостаточно места на диске" when
// any entry found no room, "Данные в архиве повреждены" for data that did not
// inflate or check out (and for an archive refused whole), "Имя файла не
// подходит для файловой системы диска" for a name the file system refused,
// else the file system's reason.
std::string extractFailureText(const ZipReader::ExtractStats& stats);

// What an archive of folders left out of them, for the user's success text.
struct ArchiveReport {
    int linksLeftOut = 0;  // links below a folder: never followed, not packed
    int passedOver = 0;    // files removed (by the game) before they were written
    // Each link left out as "<path in the archive> → <where it points>".
    std::vector<std::string> links;
    // Folders on another mount below a packed folder: never entered, not packed.
    std::vector<std::string> mounts;
};

class ZipWriter {
public:
    using PathFilter = std::function<bool(const std::filesystem::path& relativePath)>;

    ZipWriter();
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Creates the parent folders and a temporary file beside file
    // (util::temporaryBeside), where the archive is built; file itself is
    // not touched before finish() succeeds. On failure error() says why.
    bool open(const std::filesystem::path& file);
    // level: 0 stores, 1..9 deflate (10 counts as 9). Names use "/" and must
    // pass isSafeEntryPath; a name already added is refused.
    bool addBytes(std::string_view name, std::string bytes, int level = 6);
    // The file's content is read when finish() writes the archive.
    bool addFile(std::string_view name, const std::filesystem::path& source, int level = 6);
    // Adds the regular files below root as prefix + "/" + relative path (level 6).
    // Root itself may be a link; below it no link is followed: a link to a
    // file or a folder, wherever it leads, is left out and counted
    // (report()). The files are read in finish() below the root as it was
    // opened here, never through a link swapped in meanwhile. The archive
    // being written is never packed, nor an earlier file at its target.
    // Folders get no entries; a folder the filter refuses is not entered.
    // Returns the files added.
    // A root that is gone, or a file or folder below it that cannot be read,
    // stops the walk and fails finish() (unreadSource() names it): an archive
    // holds its whole source or is not made. So does a root removed or
    // renamed before finish() is done (goneSource()), and one emptied
    // meanwhile: every file of it gone, or its record file (record, relative
    // to root, say "level.dat"; filtered out or not) gone or passed over
    // when it was there at the walk. So does a folder with files of which
    // none went in (nothingPackedFrom()).
    // Throws mc::CancelledError when cancel is set; the token is also
    // honoured by finish(), where the data is actually compressed.
    int addDirectory(const std::filesystem::path& root, std::string_view prefix,
                     const PathFilter& filter, const CancelToken* cancel,
                     const std::filesystem::path& record = {});
    // Compresses and writes everything into the temporary file and renames it
    // over the target; false when not open or the write failed. A file added
    // by addFile or addDirectory that is gone by now is passed over (one log
    // line, counted in report()), unless it was a folder's record or the
    // folder's last file; one swapped for a link is left out as a link; any
    // other read error fails the archive. Throws
    // mc::CancelledError when a token given to addDirectory is set meanwhile.
    // After a failure or a cancel the temporary is gone and the target is as
    // it was before open().
    bool finish();
    // The same, but never over an existing file: the archive takes the first
    // free name of names(1), names(2), ... (an empty path ends the list; each
    // in the target's folder) and published tells which.
    bool finishAs(const std::function<std::filesystem::path(int n)>& names, std::filesystem::path* published);
    // Why the last finish() failed: the system's error (ENOSPC for a full
    // disk), io_error when libzip gave none.
    std::error_code error() const;
    // What addDirectory could not read, as "<root's name>/<relative path>";
    // empty when it read everything.
    std::string unreadSource() const;
    // The name of a folder given to addDirectory that was removed or renamed
    // before the archive was complete; empty when none was.
    std::string goneSource() const;
    // The name of a folder given to addDirectory with files the filter let
    // in, none of which went into the archive (links, other mounts, files
    // gone meanwhile): finish() fails rather than publish a copy holding
    // nothing of it. Empty when each such folder gave a file.
    std::string nothingPackedFrom() const;
    // What the last archive left out of its folders.
    ArchiveReport report() const;

    struct State;

private:
    friend std::string writeFailureText(const ZipWriter& zip, std::string fallback);
    bool finishInto(const std::function<std::filesystem::path(int n)>& names, std::filesystem::path* published,
                    bool replace);

    std::unique_ptr<State> state;
};

// The Russian text for a failed ZipWriter::open() or finish(): a source
// folder gone meanwhile ("Папка «World» удалена или переименована во время
// записи. Архив не создан"), the source that could not be read ("Не удалось
// прочитать «World/region/r.0.0.mca»: Нет доступа к файлу или папке. Архив не
// создан"), a folder none of whose files went in ("В архив не попал ни один
// файл папки «World». Ссылки не включены в архив: 2 (...). Архив не создан"),
// "Недостаточно места на диске" when the disk had no room, the target's folder
// gone meanwhile ("Папка «backups» удалена или переименована во время записи.
// Архив не создан"), fallback with the disk's reason when the target's disk
// refused ("Не удалось создать архив: Диск доступен только для чтения"), else
// fallback.
std::string writeFailureText(const ZipWriter& zip, std::string fallback);
// What an archive left out, in Russian for its success text ("Ссылки не
// включены в архив: 2; Пропущены файлы, удалённые во время записи: 1"); empty
// when it left out nothing.
std::string archiveReportText(const ArchiveReport& report);

// Called with each source file as ZipWriter::finish() opens it to read it; an
// empty function removes it. For tests of sources that change while an
// archive is written.
void setEntryOpenHookForTesting(std::function<void(const std::filesystem::path& source)> hook);

} // namespace mc
