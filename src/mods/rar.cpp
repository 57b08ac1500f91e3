/*
 * Unpacks a RAR archive below a folder through libarchive, whose functions are looked up at run
 * time. One macro list produces both the table of function pointers and the code that fills it,
 * and extractRar makes its library calls through that table. Each entry is read from one handle,
 * has its name normalised and checked, is pointed at a path below the destination and is then
 * copied to a second handle that writes to disk. Refused entries are skipped; a read error, a
 * failed write or a passed ceiling ends the run, and what was already written stays for the caller
 * to drop.
 */
#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

#include <memory>
#include <optional>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "mods/modpacks.h"
#include "platform/shared_library.h"

namespace mc::modpacks {

namespace fs = std::filesystem;

namespace {

// The same ceilings the zip extraction applies to one archive.
constexpr std::uint64_t kMaxBytes = 16ull << 30;
// Headers are counted before any check, so folders and skipped entries use up this number too.
constexpr std::size_t kMaxEntries = 1'000'000;

// libarchive (and the XML and Unicode libraries it pulls in) is opened with
// the first RAR pack, not at start.
#define MC_ARCHIVE(X) \
    X(archive_read_free) X(archive_write_free) X(archive_read_new) X(archive_read_support_format_rar) \
    X(archive_read_support_format_rar5) X(archive_read_open_filename) X(archive_write_disk_new) X(archive_write_disk_set_options) \
    X(archive_read_next_header) X(archive_entry_pathname_utf8) X(archive_entry_pathname) X(archive_entry_filetype) \
    X(archive_entry_hardlink) X(archive_entry_symlink) X(archive_read_data_skip) X(archive_entry_size_is_set) \
    X(archive_entry_size) X(archive_entry_set_pathname) X(archive_entry_set_perm) X(archive_entry_perm) \
    X(archive_write_header) X(archive_error_string) X(archive_read_data) X(archive_write_data) \
    X(archive_write_finish_entry) X(archive_write_close) X(archive_errno)
// decltype takes the type from the library's header without calling for the symbol at link time.
// The leading :: is needed because the member has the function's own name.
#define MC_MEMBER(f) decltype(&::f) f = nullptr;
// The lookup stands left of && so it runs even after an earlier miss; one missing function leaves
// ok false for good. Expects ok, api and lib where it is expanded.
#define MC_LOOK_UP(f) ok = (api.f = lib.symbol(#f, api.f)) != nullptr && ok;
// A library function newly used in extractRar must first be added to MC_ARCHIVE, or it has no
// member here.
struct Archive {
    MC_ARCHIVE(MC_MEMBER)
};

const Archive* libarchive() {
    return platform::functionsOf<Archive>("libarchive.so.13", [](const auto& lib, Archive& api) {
        bool ok = true;
        MC_ARCHIVE(MC_LOOK_UP)
        return ok;
    });
}

// Carries the table because the freeing function is itself one of the looked-up pointers.
struct ReadCloser {
    const Archive* la;
    void operator()(archive* a) const { la->archive_read_free(a); }
};
struct WriteCloser {
    const Archive* la;
    void operator()(archive* a) const { la->archive_write_free(a); }
};

// Whether any existing part of dest/name (below dest) is a link.
bool passesLink(const fs::path& dest, const std::string& name) {
    // For "mods/a.jar" this looks at dest/mods and then dest/mods/a.jar. dest itself is not
    // examined, so it may be reached through a link.
    fs::path p = dest;
    for (const auto& part : fs::path(name)) {
        p /= part;
        // lstat describes the link itself; stat would follow it and the test below would never be
        // true.
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return false;  // missing: created as a real folder or file
        if (S_ISLNK(st.st_mode)) return true;
    }
    return false;
}

} // namespace

bool extractRar(const fs::path& file, const fs::path& dest, const CancelToken* cancel, int* writeError) {
    // Cleared first, so that a return caused by reading reports 0.
    if (writeError) *writeError = 0;
    const Archive* la = libarchive();
    if (!la) {
        log::warn("import", "libarchive.so.13 cannot be opened: RAR packs are not read");
        return false;
    }
    std::unique_ptr<archive, ReadCloser> in(la->archive_read_new(), ReadCloser{la});
    la->archive_read_support_format_rar(in.get());
    la->archive_read_support_format_rar5(in.get());
    if (la->archive_read_open_filename(in.get(), file.c_str(), 64 << 10) != ARCHIVE_OK) return false;

    // libarchive refuses ".." on top of the name check below. Its link guard
    // would also judge the folders above dest (a linked home folder), so links
    // below dest are checked here instead.
    std::unique_ptr<archive, WriteCloser> out(la->archive_write_disk_new(), WriteCloser{la});
    // Refusing absolute paths is not requested, since the path set on each entry begins with dest,
    // which may be absolute.
    la->archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

    std::uint64_t total = 0;
    std::size_t count = 0;
    bool ok = true;
    std::vector<char> buf(256 << 10);
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = la->archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // libarchive's codes fall as they get worse, so a header with a mere warning is still
        // used. End of archive is a positive code and is tested before this.
        if (r < ARCHIVE_WARN) { ok = false; break; }
        // Looked at between entries only; the exception frees both handles through their closers.
        if (cancel) cancel->throwIfCancelled();
        if (++count > kMaxEntries) { ok = false; break; }

        const char* raw = la->archive_entry_pathname_utf8(entry);
        if (!raw) raw = la->archive_entry_pathname(entry);
        std::string name = raw ? raw : "";
        // Done before the checks so they judge the same parts that will be created: "mods\a.jar"
        // is tested as "mods/a.jar".
        for (char& c : name)
            if (c == '\\') c = '/';
        while (!name.empty() && name.back() == '/') name.pop_back();
        const auto type = la->archive_entry_filetype(entry);
        const bool isDir = type == AE_IFDIR;
        // Links, devices and unsafe names are never created.
        if ((type != AE_IFREG && !isDir) || la->archive_entry_hardlink(entry) || la->archive_entry_symlink(entry) ||
            !isSafeEntryPath(name) || (!isDir && !isWritablePackPath(name)) || passesLink(dest, name)) {
            // Moves the reader past the refused entry's data; the archive as a whole does not fail
            // for it.
            la->archive_read_data_skip(in.get());
            continue;
        }
        // Sizes the archive declares are summed before anything is written: 10 GiB followed by 7
        // GiB passes the 16 GiB ceiling and stops at the second entry. A negative size counts as
        // 0, as the cast would make it enormous.
        if (la->archive_entry_size_is_set(entry)) {
            total += static_cast<std::uint64_t>(std::max<la_int64_t>(0, la->archive_entry_size(entry)));
            if (total > kMaxBytes) { ok = false; break; }
        }
        const fs::path target = dest / util::utf8ToPath(name);
        la->archive_entry_set_pathname(entry, target.c_str());
        // Only the execute bits of the archive's mode count: 0700 becomes 0755 and 0640 becomes
        // 0644, which also drops set-user-ID bits.
        la->archive_entry_set_perm(entry, isDir ? 0755 : ((la->archive_entry_perm(entry) & 0111) ? 0755 : 0644));
        // An entry that cannot be written fails the whole: an instance missing files is none.
        if (la->archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
            log::warn("import", "RAR entry {} not written: {}", name, la->archive_error_string(out.get()) ?: "");
            if (writeError) *writeError = la->archive_errno(out.get());
            ok = false;
            break;
        }
        if (!isDir) {
            // Counts the bytes really unpacked, since the declared size may be absent or wrong.
            std::uint64_t written = 0;
            for (;;) {
                const la_ssize_t n = la->archive_read_data(in.get(), buf.data(), buf.size());
                if (n == 0) break;
                // A reading failure leaves *writeError at 0, which tells the caller the disk was
                // not at fault.
                if (n < 0) { ok = false; break; }
                written += static_cast<std::uint64_t>(n);
                if (written > kMaxBytes) {
                    ok = false;
                    break;
                }
                if (la->archive_write_data(out.get(), buf.data(), static_cast<std::size_t>(n)) < 0) {
                    log::warn("import", "RAR entry {} not written: {}", name, la->archive_error_string(out.get()) ?: "");
                    if (writeError) *writeError = la->archive_errno(out.get());
                    ok = false;
                    break;
                }
            }
        }
        // Runs after a broken copy as well, so the entry is closed before the loop is left.
        la->archive_write_finish_entry(out.get());
        // The breaks above leave only the data loop; this one leaves the loop over entries.
        if (!ok) break;
    }
    // libarchive puts off some folder attributes, times among them, until the close, because
    // writing files inside would change them again.
    la->archive_write_close(out.get());
    return ok;
}

} // namespace mc::modpacks
