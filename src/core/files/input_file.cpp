// The one opener for files someone else may have swapped (declared in files.h).

#include "core/files/files.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mc::util {

InputFile InputFile::open(const std::filesystem::path& p, std::uint64_t maxBytes) {
    InputFile f;
    auto refuse = [&f](std::error_code why) {
        f.error_ = why;
        return std::move(f);
    };
    int fd;
    // O_NONBLOCK: a FIFO with no writer must not hang the open itself.
    do fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int e = errno;
        // A socket cannot be opened at all (ENXIO): told as what it is.
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return refuse(notRegularFile());
        return refuse(std::error_code(e, std::generic_category()));
    }
    f.fd_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(f.fd_);
        f.fd_ = -1;
        return refuse(std::error_code(e, std::generic_category()));
    }
    int e = 0;
    if (!S_ISREG(st.st_mode)) e = -1;
    else if (static_cast<std::uint64_t>(st.st_size) > maxBytes) e = EFBIG;
    // Blocking again: a regular file never waits, and a descriptor handed on
    // (to libzip, to a decoder) behaves as any other.
    else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        e = errno ? errno : EIO;
    if (e != 0) {
        ::close(f.fd_);
        f.fd_ = -1;
        return refuse(e < 0 ? notRegularFile() : std::error_code(e, std::generic_category()));
    }
    f.size_ = static_cast<std::uint64_t>(st.st_size);
    f.bound_ = maxBytes;
    return f;
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(other.fd_), size_(other.size_), bound_(other.bound_), done_(other.done_), error_(other.error_) {
    other.fd_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        size_ = other.size_;
        bound_ = other.bound_;
        done_ = other.done_;
        error_ = other.error_;
        other.fd_ = -1;
    }
    return *this;
}

long InputFile::read(void* buf, std::size_t n) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    // One byte past the bound is asked for, so a file that grew is told from
    // one that ends exactly there.
    const std::uint64_t room = bound_ - done_ < kNoSizeBound ? bound_ - done_ + 1 : kNoSizeBound;
    if (n > room) n = static_cast<std::size_t>(room);
    ssize_t got;
    do got = ::read(fd_, buf, n);
    while (got < 0 && errno == EINTR);
    if (got < 0) return -1;
    done_ += static_cast<std::uint64_t>(got);
    if (done_ > bound_) {
        errno = EFBIG;
        return -1;
    }
    return static_cast<long>(got);
}

std::optional<std::string> InputFile::readRest() { return readUpTo(~std::size_t(0)); }

std::optional<std::string> InputFile::readUpTo(std::size_t n) {
    std::string out;
    if (size_ > done_) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size_ - done_, n)));
    constexpr std::size_t kChunk = 65536;
    while (out.size() < n) {
        const std::size_t old = out.size();
        const std::size_t ask = std::min(kChunk, n - old);
        out.resize(old + ask);
        const long got = read(out.data() + old, ask);
        if (got < 0) return std::nullopt;
        out.resize(old + static_cast<std::size_t>(got));
        if (got == 0) break;
    }
    return out;
}

bool InputFile::rewind() {
    if (fd_ < 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return false;
    done_ = 0;
    return true;
}

} // namespace mc::util
