#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

#include <memory>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "mods/modpacks.h"

namespace mc::modpacks {

namespace fs = std::filesystem;

namespace {

// The same ceilings the zip extraction applies to one archive.
constexpr std::uint64_t kMaxBytes = 16ull << 30;
constexpr std::size_t kMaxEntries = 1'000'000;

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Whether any existing part of dest/name (below dest) is a link.
bool passesLink(const fs::path& dest, const std::string& name) {
    fs::path p = dest;
    for (const auto& part : fs::path(name)) {
        p /= part;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return false;  // missing: created as a real folder or file
        if (S_ISLNK(st.st_mode)) return true;
    }
    return false;
}

} // namespace

bool extractRar(const fs::path& file, const fs::path& dest, const CancelToken* cancel) {
    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    archive_read_support_format_rar(in.get());
    archive_read_support_format_rar5(in.get());
    if (archive_read_open_filename(in.get(), file.c_str(), 64 << 10) != ARCHIVE_OK) return false;

    // libarchive refuses ".." on top of the name check below. Its link guard
    // would also judge the folders above dest (a linked home folder), so links
    // below dest are checked here instead.
    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

    std::uint64_t total = 0;
    std::size_t count = 0;
    bool ok = true;
    std::vector<char> buf(256 << 10);
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) { ok = false; break; }
        if (cancel) cancel->throwIfCancelled();
        if (++count > kMaxEntries) { ok = false; break; }

        const char* raw = archive_entry_pathname_utf8(entry);
        if (!raw) raw = archive_entry_pathname(entry);
        std::string name = raw ? raw : "";
        for (char& c : name)
            if (c == '\\') c = '/';
        while (!name.empty() && name.back() == '/') name.pop_back();
        const auto type = archive_entry_filetype(entry);
        const bool isDir = type == AE_IFDIR;
        // Links, devices and unsafe names are never created.
        if ((type != AE_IFREG && !isDir) || archive_entry_hardlink(entry) || archive_entry_symlink(entry) ||
            !isSafeEntryPath(name) || (!isDir && !isWritablePackPath(name)) || passesLink(dest, name)) {
            archive_read_data_skip(in.get());
            continue;
        }
        if (archive_entry_size_is_set(entry)) {
            total += static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
            if (total > kMaxBytes) { ok = false; break; }
        }
        const fs::path target = dest / util::utf8ToPath(name);
        archive_entry_set_pathname(entry, target.c_str());
        archive_entry_set_perm(entry, isDir ? 0755 : ((archive_entry_perm(entry) & 0111) ? 0755 : 0644));
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
            log::warn("import", "RAR entry {} not written: {}", name, archive_error_string(out.get()) ?: "");
            archive_read_data_skip(in.get());
            continue;
        }
        if (!isDir) {
            std::uint64_t written = 0;
            for (;;) {
                const la_ssize_t n = archive_read_data(in.get(), buf.data(), buf.size());
                if (n == 0) break;
                if (n < 0) { ok = false; break; }
                written += static_cast<std::uint64_t>(n);
                if (written > kMaxBytes || archive_write_data(out.get(), buf.data(), static_cast<std::size_t>(n)) < 0) {
                    ok = false;
                    break;
                }
            }
        }
        archive_write_finish_entry(out.get());
        if (!ok) break;
    }
    archive_write_close(out.get());
    return ok;
}

} // namespace mc::modpacks
