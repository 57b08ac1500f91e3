#include "core/zip.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "core/files.h"
#include "core/log.h"
#include "core/put_in_place.h"
#include "core/staging.h"
#include "core/user_message.h"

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

// Whether the folder a link names is the root or one above it: following it
// would pack the tree again inside itself.
bool holdsPath(const std::filesystem::path& link, const std::filesystem::path& realRoot) {
    std::error_code ec;
    const auto target = std::filesystem::canonical(link, ec);
    if (ec) return true;
    auto r = realRoot.begin();
    for (auto t = target.begin(); t != target.end(); ++t, ++r)
        if (r == realRoot.end() || *t != *r) return false;
    return true;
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
    // Bytes of addBytes entries, alive until libzip has written them.
    std::deque<std::string> buffers;
    // Entries libzip reads from a file when the archive is written.
    struct FileEntry {
        zip_uint64_t index;
        std::filesystem::path source;
    };
    std::vector<FileEntry> files;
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

    void discard() {
        if (za) zip_discard(za);
        za = nullptr;
        if (!temp.empty()) ::unlink(temp.c_str());
        temp.clear();
        held.drop();
        buffers.clear();
        files.clear();
        entries = 0;
        cancel = nullptr;
    }
    void reset() {
        discard();
        unread.clear();
        unreadError = 0;
    }

    // Takes out the entries whose file is gone (a game's temporary files come
    // and go while its world is open); the number taken out.
    std::size_t dropVanished(std::string& first) {
        std::size_t dropped = 0;
        std::erase_if(files, [&](const FileEntry& f) {
            struct stat st {};
            if (::lstat(f.source.c_str(), &st) == 0 || errno != ENOENT) return false;
            if (zip_delete(za, f.index) != 0) return false;
            if (dropped++ == 0) first = f.source.string();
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
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    // Built beside the target and renamed over it in finish(): an earlier
    // archive there stays whole through a failure, a cancel or a kill.
    // Created now, so a failure shows here; libzip writes its own temporary
    // beside this one and renames it over it when the archive is complete.
    // A folder at the target could never be replaced by the archive.
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    state->held = util::holdPartialBeside(file);
    const std::filesystem::path temp = state->held.path();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        state->held.drop();
        return false;
    }
    ::close(fd);
    state->held.made();
    state->temp = temp;
    state->path = file;
    int err = 0;
    state->za = zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!state->za) state->discard();
    return state->za != nullptr;
}

bool ZipWriter::addBytes(std::string_view name, std::string bytes, int level) {
    if (!state->za || !isFileName(name)) return false;
    state->buffers.push_back(std::move(bytes));
    const std::string& b = state->buffers.back();
    if (state->add(name, zip_source_buffer(state->za, b.data(), b.size(), 0), level) >= 0) return true;
    state->buffers.pop_back();
    return false;
}

bool ZipWriter::addFile(std::string_view name, const std::filesystem::path& source, int level) {
    if (!state->za || !isFileName(name)) return false;
    // libzip reads the file only in finish(); make sure now that it can.
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return false;
    // The source carries the file's modification time into the entry.
    const zip_int64_t idx = state->add(name, zip_source_file(state->za, source.c_str(), 0, -1), level);
    if (idx < 0) return false;
    state->files.push_back({static_cast<zip_uint64_t>(idx), source});
    return true;
}

int ZipWriter::addDirectory(const std::filesystem::path& root, std::string_view prefix, const PathFilter& filter,
                            const CancelToken* cancel) {
    namespace fs = std::filesystem;
    if (!state->za) return 0;
    if (cancel) state->cancel = cancel;
    std::string pre(prefix);
    while (!pre.empty() && pre.back() == '/') pre.pop_back();

    std::error_code ec;
    const fs::path realRoot = fs::canonical(root, ec);
    const auto rootId = fileIdOf(root);
    // A source that is gone or cannot be read is no empty one.
    if (ec || !rootId) {
        state->noteUnread(root, root, ec ? ec.value() : errno);
        return 0;
    }
    // The archive never packs itself, nor an earlier one at its target.
    const auto own = fileIdOf(state->temp);
    const auto target = fileIdOf(state->path);
    // The folders from the root down to the entry's parent: a link to one of
    // them would walk the same tree forever.
    std::vector<FileId> way{*rootId};

    int count = 0;
    fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, ec);
    if (ec) {
        state->noteUnread(root, root, ec.value());
        return 0;
    }
    fs::path current = root;
    for (; it != fs::recursive_directory_iterator(); current = it->path(), it.increment(ec)) {
        if (ec) break;
        if (cancel) cancel->throwIfCancelled();
        way.resize(static_cast<std::size_t>(it.depth()) + 1);
        const fs::path rel = it->path().lexically_relative(root);
        if (filter && !filter(rel)) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        // Links are followed: a linked folder or file is packed as what it names.
        if (::stat(it->path().c_str(), &st) != 0) {
            const int err = errno;
            struct stat lst {};
            // A link that names nothing holds nothing; a file gone meanwhile was not there.
            const bool nothing = err == ENOENT || (err == ELOOP && ::lstat(it->path().c_str(), &lst) == 0);
            if (!nothing) {
                state->noteUnread(root, it->path(), err);
                return count;
            }
            it.disable_recursion_pending();
            continue;
        }
        const FileId id{st.st_dev, st.st_ino};
        if (S_ISDIR(st.st_mode)) {
            std::error_code lec;
            if (std::find(way.begin(), way.end(), id) != way.end() ||
                (it->is_symlink(lec) && holdsPath(it->path(), realRoot))) {
                it.disable_recursion_pending();
                continue;
            }
            // Checked before the walk enters it, so the failure names it; one
            // gone meanwhile was not there.
            if (::faccessat(AT_FDCWD, it->path().c_str(), R_OK | X_OK, AT_EACCESS) != 0 && errno != ENOENT) {
                state->noteUnread(root, it->path(), errno);
                return count;
            }
            way.push_back(id);
            continue;
        }
        if (!S_ISREG(st.st_mode) || (own && id == *own) || (target && id == *target)) continue;
        // A file the archive cannot read fails it; libzip reads it only in finish().
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            state->noteUnread(root, it->path(), errno);
            return count;
        }
        ::close(fd);
        std::string name = rel.generic_string();
        std::replace(name.begin(), name.end(), '\\', '/');
        if (!pre.empty()) name = pre + "/" + name;
        if (addFile(name, it->path(), 6)) ++count;
        else log::warn("zip", "Left out {}: no name an archive can hold", it->path());
    }
    // A folder that could not be listed (entered after `current`).
    if (ec) state->noteUnread(root, current, ec.value());
    return count;
}

std::error_code ZipWriter::error() const { return state->error; }

std::string ZipWriter::unreadSource() const { return state->unread; }

std::string writeFailureText(const ZipWriter& zip, std::string fallback) {
    if (const std::string unread = zip.unreadSource(); !unread.empty())
        return unreadFileText(unread, zip.error()) + ". Архив не создан";
    return isDiskFull(zip.error()) ? fileErrorText(zip.error()) : fallback;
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
    std::size_t passedOver = 0;
    std::string firstGone;
    for (int round = 0;; ++round) {
        const bool empty = state->entries == 0;
        if (zip_close(state->za) == 0) {
            state->za = nullptr;
            if (passedOver > 0)
                log::info("zip", "Passed over {} files that vanished before {} was written (first: {})", passedOver,
                          state->path, firstGone);
            bool ok = !empty || writeEmptyArchive(state->temp);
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
                }
                ok = err == 0;
            }
            if (!ok) {
                state->error = std::error_code(err ? err : EIO, std::generic_category());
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
        std::string first;
        const std::size_t gone = round < 64 ? state->dropVanished(first) : 0;
        if (gone == 0) {
            const zip_error_t* ze = zip_get_error(state->za);
            state->error = zip_error_system_type(ze) == ZIP_ET_SYS && zip_error_code_system(ze) != 0
                               ? std::error_code(zip_error_code_system(ze), std::generic_category())
                               : std::make_error_code(std::errc::io_error);
            log::warn("zip", "Cannot write {}: {}", state->path, zip_strerror(state->za));
            state->discard();
            return false;
        }
        if (passedOver == 0) firstGone = first;
        passedOver += gone;
    }
}

} // namespace mc
