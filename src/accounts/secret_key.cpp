/*
 * Keeps one random key in a file that only its owner should reach. loadKey just reads it.
 * loadOrCreateKey reads first, and only when the file is missing or damaged does it prepare the
 * folder, publish a new key and read again. What it returns therefore always comes from the file,
 * which is the state that processes share.
 */
#include "accounts/secret_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/rand.h>

#include "core/base/log.h"
#include "core/files/put_in_place.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace mc::secret {

namespace {

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// A folder that is ours alone: created 0700, or an existing one of ours
// narrowed to 0700. Someone else's folder is refused.
bool ensurePrivateDir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
    // With both ~/.config and ~/.config/olvane missing, the first mkdir fails with ENOENT, the
    // recursion makes ~/.config, and the second mkdir makes the key folder. If another process
    // made it in between, EEXIST leads on to the ownership check.
    if (errno == ENOENT) {
        // The configuration folder itself may be missing; it is private too.
        if (!dir.has_parent_path() || dir.parent_path() == dir || !ensurePrivateDir(dir.parent_path()))
            return false;
        if (::mkdir(dir.c_str(), 0700) == 0) return true;
    }
    if (errno != EEXIST) return false;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // Only the key folder itself is narrowed; a parent that already exists keeps its mode. For
    // example 0755 & 077 is 055, not zero, so chmod runs.
    return dir != keyDir() || (st.st_mode & 077) == 0 || ::chmod(dir.c_str(), 0700) == 0;
}

// A single read may return fewer bytes than asked, so it loops until n have arrived. An
// interrupted call is repeated; end of file before n bytes is a failure.
bool readAll(int fd, unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, out + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const unsigned char* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// The result decides what loadOrCreateKey may do: Missing lets it add a file, Damaged lets it
// replace one, and Refused stops it before anything is written.
enum class ReadResult { Ok, Missing, Damaged, Refused };

ReadResult readKey(Key& key) {
    const fs::path file = keyFile();
    // O_NONBLOCK: a FIFO in the key's place is refused below, not waited on.
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.ok()) {
        // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link,
        // so a link is refused rather than followed.
        if (errno == ENOENT) return ReadResult::Missing;
        return errno == ELOOP ? ReadResult::Refused : ReadResult::Damaged;
    }
    struct stat st {};
    // Checks the open descriptor, not the path, so the answers hold for the very file that is read
    // next, even if the name is changed meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return ReadResult::Refused;
    // The length must match exactly: a file of 31 or 33 bytes is Damaged, and no part of it is
    // used as a key.
    if (st.st_size != static_cast<off_t>(key.size()) || !readAll(fd.get(), key.data(), key.size()))
        return ReadResult::Damaged;
    // A key others may read protects nothing; narrow it.
    if ((st.st_mode & 077) != 0) ::fchmod(fd.get(), 0600);
    return ReadResult::Ok;
}

// Together with the process id this gives each call its own temporary name, even when threads
// publish at the same time.
std::atomic<unsigned> tmpCounter{0};

// Writes a fresh key to a private temporary file and publishes it: put in
// place when no key exists (so a racing process keeps its own and we read it),
// renamed over a damaged one.
bool publishNewKey(bool replace) {
    Key fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return false;
    const fs::path file = keyFile();
    const std::string tmp = file.native() + ".tmp" + std::to_string(::getpid()) + "." +
                            std::to_string(tmpCounter.fetch_add(1));
    bool ok = false;
    {
        // O_EXCL refuses a name that already exists, so the bytes go only into a file created here
        // with mode 0600. The fsync comes before the key gets its final name, so a crash should
        // not leave that name on unwritten data.
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.ok()) return false;
        ok = writeAll(fd.get(), fresh.data(), fresh.size()) && ::fsync(fd.get()) == 0;
    }
    // EEXIST from putInPlace counts as success: a key is already there, and the fresh one goes
    // away with its temporary file. After a successful rename the unlink finds nothing to remove.
    if (ok) {
        if (replace) ok = ::rename(tmp.c_str(), file.c_str()) == 0;
        else if (const int rc = util::putInPlace(tmp, file); rc != 0) ok = rc == EEXIST;
    }
    ::unlink(tmp.c_str());
    if (ok) {
        // Syncing the folder makes the new name itself durable. It is best effort and does not
        // change the result.
        Fd dir(::open(keyDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.ok()) ::fsync(dir.get());
    }
    return ok;
}

} // namespace

fs::path keyDir() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "olvane";
    const fs::path home = platform::roamingDataDir();
    // Never relative to the working folder: no home, no key.
    if (home.empty() || !home.is_absolute()) return {};
    return home / ".config" / "olvane";
}

fs::path keyFile() {
    // Without this test an empty folder would give the relative path "secret.key", which means the
    // working folder.
    const fs::path dir = keyDir();
    return dir.empty() ? fs::path() : dir / "secret.key";
}

std::optional<Key> loadKey() {
    if (keyDir().empty()) return std::nullopt;
    Key key{};
    if (readKey(key) == ReadResult::Ok) return key;
    return std::nullopt;
}

std::optional<Key> loadOrCreateKey() {
    if (keyDir().empty()) {
        log::error("secret", "No home folder for the key file (HOME unset or relative); credentials are not stored");
        return std::nullopt;
    }
    Key key{};
    ReadResult r = readKey(key);
    if (r == ReadResult::Ok) return key;
    if (r == ReadResult::Refused) {
        log::error("secret", "Key file {} is not a private file of this user; credentials are not stored",
                   keyFile());
        return std::nullopt;
    }
    if (!ensurePrivateDir(keyDir())) {
        log::error("secret", "Cannot create the private folder {}: {}", keyDir(), std::strerror(errno));
        return std::nullopt;
    }
    if (r == ReadResult::Damaged)
        log::warn("secret", "Key file {} is damaged; a new key replaces it", keyFile());
    if (!publishNewKey(r == ReadResult::Damaged)) {
        log::error("secret", "Cannot write the key file {}: {}", keyFile(), std::strerror(errno));
        return std::nullopt;
    }
    // Reads back instead of returning the generated key. If two processes race, both end up with
    // the one on disk; otherwise one could seal values that nobody can open later.
    if (readKey(key) == ReadResult::Ok) return key;
    return std::nullopt;
}

} // namespace mc::secret
