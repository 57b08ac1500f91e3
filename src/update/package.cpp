/*
 * Unpacks a gzip-compressed tar archive into a folder it creates itself, leaving no folder behind
 * when an entry is refused or a write fails. unpackPackage opens the archive before it touches the
 * destination, then hands the reader to unpackInto, which takes entries in archive order: check
 * the raw name, check the type, clean the name, write. The one libarchive reader is shared by
 * these steps, so an entry's data must be read before the next header is requested. Failures
 * travel up as false, with a text and a disk error number that stays 0 when the package is to
 * blame.
 */
#include "update/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace mc::update {

namespace fs = std::filesystem;

namespace {

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string errorText(archive* a) {
    // libarchive returns null when it has recorded no error, and building a std::string from null
    // is undefined.
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

// The error when it is one of the disk rather than of the package, else 0.
int diskFault(int e) {
    // Codes outside this list count against the package: EEXIST from a duplicate entry gives 0,
    // ENOSPC gives ENOSPC.
    switch (e) {
    case ENOSPC: case EDQUOT: case EFBIG: case EIO: case EROFS: case EACCES: case EPERM: case ENOMEM: return e;
    default: return 0;
    }
}

struct Fd {
    int fd = -1;
    ~Fd() { if (fd >= 0) ::close(fd); }
};

// "./a/b" and "a//b/" become "a/b"; empty when nothing is left.
std::string normalized(std::string_view name) {
    std::string out;
    std::size_t i = 0;
    // The bound is inclusive because i may equal the size after a trailing slash; substr then
    // yields an empty part, which is skipped. ".." is not resolved here, so isSafeName has to run
    // first.
    while (i <= name.size()) {
        std::size_t end = name.find('/', i);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(i, end - i);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        i = end + 1;
    }
    return out;
}

bool writeEntry(archive* a, const fs::path& target, mode_t mode, std::string* error, int* disk) {
    Fd out;
    // O_EXCL makes a second entry of the same name fail instead of overwriting the first.
    out.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out.fd < 0) {
        *disk = diskFault(errno);
        *error = "cannot create " + target.string() + " (duplicate entry or file-system error)";
        return false;
    }
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        int rc = archive_read_data_block(a, &buf, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        // Even a libarchive warning differs from ARCHIVE_OK and ends the extraction.
        if (rc != ARCHIVE_OK) {
            *error = std::string("damaged package: ") + errorText(a);
            return false;
        }
        const char* p = static_cast<const char*>(buf);
        // Sparse entries give offsets with holes; write at the offset.
        while (size > 0) {
            // pwrite may write less than asked, so pointer, size and offset advance together until
            // the block is done.
            ssize_t n = ::pwrite(out.fd, p, size, offset);
            if (n <= 0) {
                *disk = n < 0 ? diskFault(errno) : EIO;
                *error = "cannot write " + target.string();
                return false;
            }
            p += n;
            size -= static_cast<size_t>(n);
            offset += n;
        }
    }
    // The umask may have narrowed the mode given to open, so it is set again exactly. fsync brings
    // out delayed write errors while they can still be reported.
    if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0) {
        *disk = diskFault(errno);
        *error = "cannot finish " + target.string();
        return false;
    }
    return true;
}

bool unpackInto(archive* a, const fs::path& dest, std::string* error, int* disk) {
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) return true;
        if (rc != ARCHIVE_OK) {
            *error = std::string("not a readable .tar.gz package: ") + errorText(a);
            return false;
        }
        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName ? rawName : "";
        if (!isSafeName(name)) {
            *error = "unsafe entry name: " + name;
            return false;
        }
        const mode_t type = archive_entry_filetype(entry);
        // A tar hard link can carry the type of a regular file, so links are tested apart from the
        // type.
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || (type != AE_IFREG && type != AE_IFDIR)) {
            *error = "entry is not a plain file or folder: " + name;
            return false;
        }
        const std::string rel = normalized(name);
        if (rel.empty()) continue;  // "./" itself
        const fs::path target = dest / rel;
        std::error_code ec;
        if (type == AE_IFDIR) {
            // An existing folder is no error, so folder entries may repeat or come after their
            // contents.
            fs::create_directories(target, ec);
            if (ec) {
                *disk = diskFault(ec.value());
                *error = "cannot create folder " + target.string();
                return false;
            }
            continue;
        }
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            *disk = diskFault(ec.value());
            *error = "cannot create folder " + target.parent_path().string();
            return false;
        }
        // Never set-id bits or write access for others.
        const mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
        // An archived mode of 0777 arrives here as 0755, and 0444 as 0644.
        if (!writeEntry(a, target, mode, error, disk)) return false;
    }
}

} // namespace

bool isSafeName(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
    if (name.size() >= 2 && name[1] == ':') return false;
    std::size_t i = 0;
    while (i <= name.size()) {
        std::size_t end = name.find('/', i);
        if (end == std::string_view::npos) end = name.size();
        // Only a whole part equal to ".." is refused; "a..b" passes.
        if (name.substr(i, end - i) == "..") return false;
        i = end + 1;
    }
    return true;
}

bool unpackPackage(const fs::path& package, const fs::path& dest, std::string* error, int* diskErrno) {
    int unused = 0;
    int* disk = diskErrno ? diskErrno : &unused;
    *disk = 0;
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK) {
        *error = "cannot open package " + package.string() + ": " + errorText(a.get());
        return false;
    }
    std::error_code ec;
    // create_directory returns false without an error code when the folder already exists. That
    // must fail here, before the clean-up below could delete a folder this call did not make.
    if (!fs::create_directory(dest, ec) || ec) {
        *disk = ec ? diskFault(ec.value()) : 0;
        *error = "cannot create " + dest.string();
        return false;
    }
    if (unpackInto(a.get(), dest, error, disk)) return true;
    // Reuses ec so that a failed removal neither throws nor replaces the reason already in *error.
    fs::remove_all(dest, ec);
    return false;
}

} // namespace mc::update
