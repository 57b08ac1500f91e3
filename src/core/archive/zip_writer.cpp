#include "core/archive/zip.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <dirent.h>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/base/write_failure.h"
#include "core/files/files.h"
#include "core/files/flush.h"
#include "core/files/put_in_place.h"
#include "core/files/staging.h"

namespace mc {

namespace {

// libzip removes an archive left without entries; an empty archive is just
// its end record.
bool writeEmptyArchive(const std::filesystem::path& p) {
    static const char kEnd[22] = {'P', 'K', 5, 6};
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool ok = ::write(fd, kEnd, sizeof kEnd) == static_cast<ssize_t>(sizeof kEnd);
    return ::close(fd) == 0 && ok;
}

bool isFileName(std::string_view name) {
    return isSafeEntryPath(name) && name.back() != '/' && name.back() != '\\';
}

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> fileIdOf(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// Opens rel below the folder dirFd without following a link on the way or
// at the end: a link swapped in after the walk leads nowhere (ELOOP or
// ENOTDIR). -1 with errno on failure.
int openBelow(int dirFd, const std::filesystem::path& rel) {
    int at = dirFd;
    int owned = -1;
    const auto last = std::prev(rel.end());
    for (auto part = rel.begin(); part != rel.end(); ++part) {
        const bool leaf = part == last;
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (leaf ? O_NONBLOCK : O_DIRECTORY);
        const int fd = ::openat(at, part->c_str(), flags);
        const int err = errno;
        if (owned >= 0) ::close(owned);
        if (fd < 0) {
            errno = err;
            return -1;
        }
        owned = at = fd;
    }
    return owned;
}

std::mutex entryHookMutex;
std::function<void(const std::filesystem::path&)> entryHook;
std::atomic<bool> entryHookSet{false};

void runEntryHook(const std::filesystem::path& source) {
    if (!entryHookSet.load(std::memory_order_acquire)) return;
    std::function<void(const std::filesystem::path&)> hook;
    {
        std::lock_guard lock(entryHookMutex);
        hook = entryHook;
    }
    if (hook) hook(source);
}

// A file entry's bytes, read when the archive is written: through the
// walked folder's descriptor, never through a link (see openBelow). Size and
// time are the file's when the archive asks for them.
struct EntrySource {
    int rootFd = -1;             // -1: source is opened by its own path
    std::filesystem::path source;
    std::filesystem::path rel;
    int fd = -1;
    bool sized = false;
    std::uint64_t size = 0;
    time_t mtime = 0;
    zip_error_t error{};

    // The open regular file, or -1 with error set.
    int openFile() {
        const int f = rootFd < 0 ? ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : openBelow(rootFd, rel);
        if (f < 0) {
            zip_error_set(&error, ZIP_ER_OPEN, errno);
            return -1;
        }
        struct stat st {};
        if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
            zip_error_set(&error, ZIP_ER_OPEN, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
            ::close(f);
            return -1;
        }
        if (!sized) {
            size = static_cast<std::uint64_t>(st.st_size);
            mtime = st.st_mtime;
            sized = true;
        }
        return f;
    }
};

zip_int64_t entrySource(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<EntrySource*>(userdata);
    switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
        if (!st) return -1;
        if (!s->sized) {
            const int f = s->openFile();
            if (f < 0) return -1;
            ::close(f);
        }
        zip_stat_init(st);
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        st->size = s->size;
        st->mtime = s->mtime;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_OPEN:
        runEntryHook(s->source);
        s->fd = s->openFile();
        return s->fd < 0 ? -1 : 0;
    case ZIP_SOURCE_READ: {
        // To the end, whatever the size said: a file may grow meanwhile, and
        // some report none.
        std::size_t got = 0;
        while (got < len) {
            const ssize_t n = ::read(s->fd, static_cast<char*>(data) + got, len - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                zip_error_set(&s->error, ZIP_ER_READ, errno);
                return -1;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return static_cast<zip_int64_t>(got);
    }
    case ZIP_SOURCE_CLOSE:
        if (s->fd >= 0) ::close(s->fd);
        s->fd = -1;
        // Asked afresh if the archive is written again.
        s->sized = false;
        return 0;
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
        if (s->fd >= 0) ::close(s->fd);
        delete s;
        return 0;
    default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

int cancelCallback(zip_t*, void* token) {
    return static_cast<const CancelToken*>(token)->cancelled.load() ? 1 : 0;
}

} // namespace

struct ZipWriter::State {
    zip_t* za = nullptr;
    std::filesystem::path path;  // the target, replaced only by a complete archive
    std::filesystem::path temp;  // where the archive is built, beside the target
    util::HeldTemporary held;    // the record of temp (and libzip's own beside it)
    // The target's folder as open() found it: the temporaries go through it
    // even when the folder was renamed meanwhile, where their paths lead nowhere.
    int dirFd = -1;
    FileId dirId;
    bool targetError = false;  // error is the target's disk refusing, not a source
    bool targetMoved = false;  // the target's folder was removed or renamed during the write
    // Bytes of addBytes entries, alive until libzip has written them.
    std::deque<std::string> buffers;
    // Entries libzip reads from a file when the archive is written.
    // The folders addDirectory walked, open from the walk on: entries are
    // read below them, and a folder removed or renamed meanwhile fails the
    // archive rather than leaving it short.
    struct Root {
        std::filesystem::path path;
        int fd = -1;
        FileId id;
        std::filesystem::path record;  // relative; empty when none was named or it was not there
        bool recordPassedOver = false;
        int added = 0;
        int passedOver = 0;
        int met = 0;  // files the walk found and the filter let in, packed or left out
    };
    std::vector<Root> roots;
    struct FileEntry {
        zip_uint64_t index;
        std::filesystem::path source;
        int root = -1;               // index in roots, -1 for addFile
        std::filesystem::path rel;   // below that root
    };
    std::vector<FileEntry> files;
    int linksLeftOut = 0;     // links below a root, never followed
    std::vector<std::string> links;   // each "<name> → <target>"
    std::vector<std::string> mounts;  // folders of other mounts below a root
    int passedOver = 0;       // files gone before the archive was written
    std::string goneRoot;     // a walked folder removed or renamed meanwhile
    std::string nothingFrom;  // a walked folder with files of which none was packed
    std::size_t entries = 0;  // added and not taken out again
    std::error_code error;    // why the last finish() failed
    const CancelToken* cancel = nullptr;
    // The first source addDirectory could not read (the root when it is
    // gone), shown as "<root's name>/<relative path>": the archive would lack
    // it, so finish() fails.
    std::string unread;
    int unreadError = 0;

    void noteUnread(const std::filesystem::path& root, const std::filesystem::path& p, int err) {
        if (!unread.empty()) return;
        const std::filesystem::path rel = p.lexically_relative(root);
        unread = (root.filename() / (rel == "." ? std::filesystem::path() : rel)).generic_string();
        if (!unread.empty() && unread.back() == '/') unread.pop_back();
        if (unread.empty()) unread = root.generic_string();
        unreadError = err != 0 ? err : EIO;
        log::warn("zip", "Cannot read {} for {}: {}", p, path,
                  std::error_code(unreadError, std::generic_category()).message());
    }

    // Whether the target's folder still stands at its path.
    bool folderInPlace() const {
        const auto now = fileIdOf(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
        return now && *now == dirId;
    }

    // The temporary and libzip's own beside it ("<temp>.XXXXXX", which libzip
    // removes by path and so misses in a renamed folder).
    void removeTemporaries() {
        const std::string name = temp.filename().string();
        ::unlinkat(dirFd, name.c_str(), 0);
        const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (!dir) {
            if (listFd >= 0) ::close(listFd);
            return;
        }
        std::vector<std::string> leftovers;
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view n = e->d_name;
            if (n.size() == name.size() + 7 && n.starts_with(name) && n[name.size()] == '.') leftovers.emplace_back(n);
        }
        ::closedir(dir);
        for (const std::string& n : leftovers) ::unlinkat(dirFd, n.c_str(), 0);
    }

    void discard() {
        if (za) zip_discard(za);
        za = nullptr;
        if (!temp.empty()) {
            if (dirFd >= 0) removeTemporaries();
            else ::unlink(temp.c_str());
        }
        temp.clear();
        if (dirFd >= 0) ::close(dirFd);
        dirFd = -1;
        held.drop();
        buffers.clear();
        files.clear();
        for (const Root& r : roots) ::close(r.fd);
        roots.clear();
        entries = 0;
        cancel = nullptr;
    }
    void reset() {
        discard();
        unread.clear();
        unreadError = 0;
        linksLeftOut = 0;
        links.clear();
        mounts.clear();
        passedOver = 0;
        goneRoot.clear();
        nothingFrom.clear();
        targetError = false;
        targetMoved = false;
    }

    // The file of an entry, opened as the walk saw it: below its root, never
    // through a link.
    int openEntry(const FileEntry& f) const {
        if (f.root < 0) return ::open(f.source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return openBelow(roots[static_cast<std::size_t>(f.root)].fd, f.rel);
    }

    bool gone(const Root& r, std::string_view how) {
        goneRoot = util::pathToUtf8(r.path.filename());
        if (goneRoot.empty()) goneRoot = util::pathToUtf8(r.path);
        log::warn("zip", "{} was {} while {} was written", r.path, how, path);
        return false;
    }

    // Whether a walked folder is still where it was: one removed (no links
    // left to it) or renamed away no longer holds what the archive names.
    bool rootsInPlace() {
        for (const Root& r : roots) {
            struct stat held {};
            const auto now = fileIdOf(r.path);
            if (::fstat(r.fd, &held) != 0 || held.st_nlink == 0 || !now || !(*now == r.id))
                return gone(r, "removed or renamed");
        }
        return true;
    }

    // Whether each walked folder still is what it was: one being deleted
    // from outside loses its files before the folder itself goes, so a
    // folder whose record went, or whose every file went, is being deleted,
    // not one whose game removed a few files.
    bool rootsWhole() {
        for (const Root& r : roots) {
            struct stat st {};
            if (!r.record.empty() &&
                (r.recordPassedOver || ::fstatat(r.fd, r.record.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0))
                return gone(r, "emptied of its record file");
            // (one that also held links or mounts was not emptied: rootsPacked says what it held)
            if (r.added > 0 && r.passedOver == r.added && r.met == r.added) return gone(r, "emptied of every file");
        }
        return true;
    }

    // Whether each walked folder that had files gave the archive one: a copy
    // of a world that holds none of it (every file a link, on another mount,
    // or gone) is no copy, whatever left them out.
    bool rootsPacked() {
        for (std::size_t i = 0; i < roots.size(); ++i) {
            if (roots[i].met == 0) continue;
            const int at = static_cast<int>(i);
            if (std::any_of(files.begin(), files.end(), [&](const FileEntry& f) { return f.root == at; })) continue;
            nothingFrom = util::pathToUtf8(roots[i].path.filename());
            if (nothingFrom.empty()) nothingFrom = util::pathToUtf8(roots[i].path);
            log::warn("zip", "None of the {} files met below {} was packed into {}", roots[i].met, roots[i].path, path);
            return false;
        }
        return true;
    }

    // Takes out the entries whose file is gone (a game's temporary files come
    // and go while its world is open); the number taken out.
    // A file swapped for a link meanwhile is taken out as a link.
    std::size_t dropVanished(std::string& first) {
        std::size_t dropped = 0;
        std::erase_if(files, [&](const FileEntry& f) {
            const int fd = openEntry(f);
            const int err = errno;
            if (fd >= 0) {
                ::close(fd);
                return false;
            }
            const bool link = f.root >= 0 && (err == ELOOP || err == ENOTDIR);
            if (err != ENOENT && !link) return false;
            const char* entryName = zip_get_name(za, f.index, ZIP_FL_ENC_RAW);
            const std::string name = entryName ? entryName : f.rel.generic_string();
            if (zip_delete(za, f.index) != 0) return false;
            if (link) {
                // the link itself, or the linked folder on the way to it
                std::error_code le;
                std::filesystem::path at = f.source, to;
                for (; !at.empty() && at != roots[static_cast<std::size_t>(f.root)].path; at = at.parent_path()) {
                    to = std::filesystem::read_symlink(at, le);
                    if (!le) break;
                }
                const std::filesystem::path rel = at.lexically_relative(roots[static_cast<std::size_t>(f.root)].path);
                std::string shown = name;
                if (!le && !rel.empty() && rel != f.rel) {
                    // a folder on the way: its name in the archive
                    const std::string whole = f.rel.generic_string(), part = rel.generic_string();
                    if (util::endsWith(name, whole)) shown = name.substr(0, name.size() - whole.size()) + part;
                }
                links.push_back(shown + " \u2192 " + (le ? std::string("?") : util::pathToUtf8(to)));
                log::info("zip", "Left out the link {} swapped in while {} was written", f.source, path);
            }
            if (dropped++ == 0) first = f.source.string();
            ++(link ? linksLeftOut : passedOver);
            if (f.root >= 0 && !link) {
                Root& r = roots[static_cast<std::size_t>(f.root)];
                ++r.passedOver;
                if (f.rel == r.record) r.recordPassedOver = true;
            }
            --entries;
            return true;
        });
        return dropped;
    }

    bool setLevel(zip_int64_t idx, int level) {
        if (level == 0) return zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0) == 0;
        const auto lvl = static_cast<zip_uint32_t>(level < 0 ? 6 : std::min(level, 9));
        return zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, lvl) == 0;
    }

    // The entry's index, or -1.
    zip_int64_t add(std::string_view name, zip_source_t* src, int level) {
        if (!src) return -1;
        const std::string n(name);
        const zip_int64_t idx = zip_file_add(za, n.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            zip_source_free(src);
            return -1;
        }
        if (!setLevel(idx, level)) {
            zip_delete(za, static_cast<zip_uint64_t>(idx));
            return -1;
        }
        ++entries;
        return idx;
    }
};

ZipWriter::ZipWriter() : state(std::make_unique<State>()) {}

ZipWriter::~ZipWriter() { state->discard(); }

bool ZipWriter::open(const std::filesystem::path& file) {
    state->reset();
    state->error.clear();
    const auto failed = [this] {
        state->error = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
        state->targetError = true;
        log::warn("zip", "Cannot start {}: {}", state->path, state->error.message());
        return false;
    };
    // A new folder (a first backup's) is flushed in its parent, so the
    // archive later published in it outlives a power cut with it.
    if (file.has_parent_path()) util::ensureDirDurable(file.parent_path());
    // Built beside the target and renamed over it in finish(): an earlier
    // archive there stays whole through a failure, a cancel or a kill.
    // Created now, so a failure shows here; libzip writes its own temporary
    // beside this one and renames it over it when the archive is complete.
    // A folder at the target could never be replaced by the archive.
    struct stat st {};
    state->path = file;
    if (::lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return failed();
    }
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    state->dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (state->dirFd < 0 || ::fstat(state->dirFd, &st) != 0) return failed();
    state->dirId = FileId{st.st_dev, st.st_ino};
    state->held = util::holdPartialBeside(file);
    const std::filesystem::path temp = state->held.path();
    const int fd = ::openat(state->dirFd, temp.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0666);
    if (fd < 0) {
        const int err = errno;
        state->held.drop();
        errno = err;
        return failed();
    }
    ::close(fd);
    state->held.made();
    state->temp = temp;
    int err = 0;
    state->za = zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!state->za) {
        state->discard();
        errno = EIO;
        return failed();
    }
    return true;
}

bool ZipWriter::addBytes(std::string_view name, std::string bytes, int level) {
    if (!state->za || !isFileName(name)) return false;
    state->buffers.push_back(std::move(bytes));
    const std::string& b = state->buffers.back();
    if (state->add(name, zip_source_buffer(state->za, b.data(), b.size(), 0), level) >= 0) return true;
    state->buffers.pop_back();
    return false;
}

namespace {

zip_source_t* newEntrySource(zip_t* za, int rootFd, const std::filesystem::path& source,
                             const std::filesystem::path& rel) {
    auto* s = new EntrySource{rootFd, source, rel};
    zip_error_init(&s->error);
    zip_source_t* src = zip_source_function(za, entrySource, s);
    if (!src) delete s;
    return src;
}

} // namespace

bool ZipWriter::addFile(std::string_view name, const std::filesystem::path& source, int level) {
    if (!state->za || !isFileName(name)) return false;
    // libzip reads the file only in finish(); make sure now that it can.
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return false;
    const zip_int64_t idx = state->add(name, newEntrySource(state->za, -1, source, {}), level);
    if (idx < 0) return false;
    state->files.push_back({static_cast<zip_uint64_t>(idx), source, -1, {}});
    return true;
}

int ZipWriter::addDirectory(const std::filesystem::path& root, std::string_view prefix, const PathFilter& filter,
                            const CancelToken* cancel, const std::filesystem::path& record) {
    namespace fs = std::filesystem;
    if (!state->za) return 0;
    if (cancel) state->cancel = cancel;
    std::string pre(prefix);
    while (!pre.empty() && pre.back() == '/') pre.pop_back();

    // The root is what the caller names (itself maybe a link); below it
    // nothing is followed.
    const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat rootSt {};
    // A source that is gone or cannot be read is no empty one.
    if (rootFd < 0 || ::fstat(rootFd, &rootSt) != 0) {
        const int err = errno;
        if (rootFd >= 0) ::close(rootFd);
        state->noteUnread(root, root, err);
        return 0;
    }
    const int rootIndex = static_cast<int>(state->roots.size());
    state->roots.push_back({root, rootFd, FileId{rootSt.st_dev, rootSt.st_ino}});
    const util::WalkMount walk = util::mountOf(rootFd);
    // A record that is not there now is not missed later.
    struct stat recordSt {};
    if (!record.empty() && ::fstatat(rootFd, record.c_str(), &recordSt, AT_SYMLINK_NOFOLLOW) == 0)
        state->roots.back().record = record;
    // The archive never packs itself, nor an earlier one at its target.
    const auto own = fileIdOf(state->temp);
    const auto target = fileIdOf(state->path);

    auto entryName = [&](const fs::path& rel) {
        std::string name = rel.generic_string();
        std::replace(name.begin(), name.end(), '\\', '/');
        return pre.empty() ? name : pre + "/" + name;
    };
    int count = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) {
        state->noteUnread(root, root, ec.value());
        return 0;
    }
    fs::path current = root;
    for (; it != fs::recursive_directory_iterator(); current = it->path(), it.increment(ec)) {
        if (ec) break;
        if (cancel) cancel->throwIfCancelled();
        const fs::path rel = it->path().lexically_relative(root);
        if (filter && !filter(rel)) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) {
            // A file gone meanwhile was not there.
            if (errno == ENOENT) {
                it.disable_recursion_pending();
                continue;
            }
            state->noteUnread(root, it->path(), errno);
            return count;
        }
        if (!S_ISDIR(st.st_mode)) ++state->roots[static_cast<std::size_t>(rootIndex)].met;
        // A link may name anything on the disk: the source is what lies
        // inside it, so a link is left out, and said.
        if (S_ISLNK(st.st_mode)) {
            ++state->linksLeftOut;
            std::error_code le;
            const fs::path to = fs::read_symlink(it->path(), le);
            state->links.push_back(entryName(rel) + " \u2192 " + util::pathToUtf8(to));
            log::info("zip", "Left out the link {} to {}", it->path(), to);
            continue;
        }
        const FileId id{st.st_dev, st.st_ino};
        // Another mount inside is not this folder's: never entered.
        if (util::otherMount(AT_FDCWD, it->path().c_str(), walk)) {
            if (S_ISDIR(st.st_mode)) ++state->roots[static_cast<std::size_t>(rootIndex)].met;
            it.disable_recursion_pending();
            state->mounts.push_back(entryName(rel));
            log::info("zip", "Left out the mount point {}", it->path());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Checked before the walk enters it, so the failure names it; one
            // gone meanwhile was not there.
            if (::faccessat(AT_FDCWD, it->path().c_str(), R_OK | X_OK, AT_EACCESS) != 0 && errno != ENOENT) {
                state->noteUnread(root, it->path(), errno);
                return count;
            }
            continue;
        }
        if ((own && id == *own) || (target && id == *target)) {
            --state->roots[static_cast<std::size_t>(rootIndex)].met;
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        // A file the archive cannot read fails it; libzip reads it only in finish().
        const int fd = openBelow(rootFd, rel);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            // swapped for a link since it was looked at
            if (errno == ELOOP || errno == ENOTDIR) {
                ++state->linksLeftOut;
                continue;
            }
            state->noteUnread(root, it->path(), errno);
            return count;
        }
        ::close(fd);
        const std::string name = entryName(rel);
        if (!isFileName(name)) {
            log::warn("zip", "Left out {}: no name an archive can hold", it->path());
            continue;
        }
        const zip_int64_t idx = state->add(name, newEntrySource(state->za, rootFd, it->path(), rel), 6);
        if (idx < 0) {
            log::warn("zip", "Left out {}: no name an archive can hold", it->path());
            continue;
        }
        state->files.push_back({static_cast<zip_uint64_t>(idx), it->path(), rootIndex, rel});
        ++state->roots[static_cast<std::size_t>(rootIndex)].added;
        ++count;
    }
    // A folder that could not be listed (entered after `current`).
    if (ec) state->noteUnread(root, current, ec.value());
    return count;
}

std::error_code ZipWriter::error() const { return state->error; }

std::string ZipWriter::unreadSource() const { return state->unread; }

std::string ZipWriter::goneSource() const { return state->goneRoot; }

std::string ZipWriter::nothingPackedFrom() const { return state->nothingFrom; }

ArchiveReport ZipWriter::report() const {
    return {state->linksLeftOut, state->passedOver, state->links, state->mounts};
}

std::string writeFailureText(const ZipWriter& zip, std::string fallback) {
    if (const std::string gone = zip.goneSource(); !gone.empty())
        return "Папка «" + gone + "» удалена или переименована во время записи. Архив не создан";
    if (const std::string unread = zip.unreadSource(); !unread.empty())
        return unreadFileText(unread, zip.error()) + ". Архив не создан";
    if (const std::string none = zip.nothingPackedFrom(); !none.empty()) {
        const std::string why = archiveReportText(zip.report());
        return "В архив не попал ни один файл папки «" + none + "». " +
               (why.empty() ? std::string("В ней нет файлов, которые можно включить в архив") : why) + ". Архив не создан";
    }
    if (isDiskFull(zip.error())) return fileErrorText(zip.error());
    if (zip.state->targetMoved && zip.state->targetError)
        return removedDuringText("Папка «" + util::pathToUtf8(zip.state->path.parent_path().filename()) + "»", "записи") +
               ". Архив не создан";
    // the target's disk refusing: its reason, never a bare "failed"
    if (zip.state->targetError && zip.error().category() == std::generic_category())
        return fallback + ": " + writeFailureText(zip.error().value(), zip.state->path);
    return fallback;
}

void setEntryOpenHookForTesting(std::function<void(const std::filesystem::path& source)> hook) {
    std::lock_guard lock(entryHookMutex);
    const bool set = static_cast<bool>(hook);
    entryHook = std::move(hook);
    entryHookSet.store(set, std::memory_order_release);
}

std::string archiveReportText(const ArchiveReport& report) {
    std::string text;
    if (report.linksLeftOut > 0) {
        text = "Ссылки не включены в архив: " + std::to_string(report.linksLeftOut);
        if (!report.links.empty()) text += " (" + util::join(report.links, ", ") + ")";
    }
    if (!report.mounts.empty())
        text += (text.empty() ? "" : "; ") + std::string("Точки монтирования не включены в архив: ") +
                util::join(report.mounts, ", ");
    if (report.passedOver > 0)
        text += (text.empty() ? "" : "; ") + std::string("Пропущены файлы, удалённые во время записи: ") +
                std::to_string(report.passedOver);
    return text;
}

bool ZipWriter::finish() {
    return finishInto([this](int n) { return n == 1 ? state->path : std::filesystem::path(); }, nullptr, true);
}

bool ZipWriter::finishAs(const std::function<std::filesystem::path(int n)>& names,
                         std::filesystem::path* published) {
    return finishInto(names, published, false);
}

bool ZipWriter::finishInto(const std::function<std::filesystem::path(int n)>& names,
                           std::filesystem::path* published, bool replace) {
    state->error.clear();
    if (!state->za) return false;
    if (!state->unread.empty()) {
        // Whole or not at all: an archive lacking a file of its source is no copy of it.
        state->error = std::error_code(state->unreadError, std::generic_category());
        state->discard();
        return false;
    }
    const CancelToken* cancel = state->cancel;
    if (cancel) zip_register_cancel_callback_with_state(state->za, cancelCallback, nullptr, const_cast<CancelToken*>(cancel));
    // A file gone since it was added makes the write fail; libzip then keeps
    // the archive as it was, so it is written again without that file. Each
    // round takes out at least one entry; the bound only stops a folder that
    // keeps losing files.
    std::size_t dropped = 0;
    std::string firstGone;
    for (int round = 0;; ++round) {
        const bool empty = state->entries == 0;
        if (zip_close(state->za) == 0) {
            state->za = nullptr;
            if (dropped > 0)
                log::info("zip", "Passed over {} files that vanished before {} was written (first: {})", dropped,
                          state->path, firstGone);
            // A source removed, renamed or emptied meanwhile is not what the archive holds.
            if (!state->rootsInPlace() || !state->rootsWhole()) {
                state->error = std::make_error_code(std::errc::no_such_file_or_directory);
                state->discard();
                return false;
            }
            if (!state->rootsPacked()) {
                state->error = std::make_error_code(std::errc::no_such_file_or_directory);
                state->discard();
                return false;
            }
            bool ok = (!empty || writeEmptyArchive(state->temp)) && util::syncFile(state->temp);
            int err = ok ? 0 : errno;
            if (ok) {
                // Only now does the target change, in one step.
                err = EEXIST;
                for (int n = 1; err == EEXIST && n < 1000; ++n) {
                    const std::filesystem::path name = names(n);
                    if (name.empty()) break;
                    err = replace ? (::rename(state->temp.c_str(), name.c_str()) == 0 ? 0 : errno)
                                  : util::putInPlace(state->temp, name);
                    if (err == 0 && published) *published = name;
                    if (err == 0) util::syncFolder(name.parent_path());
                }
                ok = err == 0;
            }
            if (!ok) {
                state->error = std::error_code(err ? err : EIO, std::generic_category());
                state->targetError = true;
                state->targetMoved = !state->folderInPlace();
                log::warn("zip", "Cannot put {} in place: {}", state->path, state->error.message());
            } else {
                state->temp.clear();
            }
            state->discard();
            return ok;
        }
        const bool cancelled = zip_error_code_zip(zip_get_error(state->za)) == ZIP_ER_CANCELLED ||
                               (cancel && cancel->cancelled.load());
        if (cancelled) {
            state->discard();
            throw CancelledError();
        }
        // Files missing because their folder went are no files the game removed.
        if (!state->rootsInPlace()) {
            state->error = std::make_error_code(std::errc::no_such_file_or_directory);
            state->discard();
            return false;
        }
        std::string first;
        const std::size_t gone = round < 64 ? state->dropVanished(first) : 0;
        if (gone == 0) {
            const zip_error_t* ze = zip_get_error(state->za);
            state->error = zip_error_system_type(ze) == ZIP_ET_SYS && zip_error_code_system(ze) != 0
                               ? std::error_code(zip_error_code_system(ze), std::generic_category())
                               : std::make_error_code(std::errc::io_error);
            // libzip's own writing, not a source it read
            const int code = zip_error_code_zip(ze);
            state->targetError = code == ZIP_ER_WRITE || code == ZIP_ER_TMPOPEN || code == ZIP_ER_RENAME ||
                                 code == ZIP_ER_CLOSE || code == ZIP_ER_REMOVE;
            state->targetMoved = !state->folderInPlace();
            log::warn("zip", "Cannot write {}: {}", state->path, zip_strerror(state->za));
            state->discard();
            return false;
        }
        if (dropped == 0) firstGone = first;
        dropped += gone;
    }
}

} // namespace mc
