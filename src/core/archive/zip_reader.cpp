#include "core/archive/zip.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/files/file_names.h"
#include "core/files/held.h"

namespace mc {

bool isSafeEntryPath(std::string_view name) {
    if (name.empty() || name.size() > kMaxEntryNameBytes) return false;
    if (name[0] == '/' || name[0] == '\\') return false;
    if (name.size() >= 2 && name[1] == ':') return false;
    std::size_t start = 0;
    std::size_t levels = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return false;
        if (end > start && ++levels > kMaxEntryDepth) return false;
        start = end + 1;
    }
    return true;
}

namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr std::uint64_t kEndRecordSize = 22;  // the smallest possible archive

// ---- archive source over a shared descriptor --------------------------------
// pread keeps the descriptor's offset untouched, so the extra handles of a
// parallel extraction all read through the one descriptor of the reader.

struct FdSource {
    static constexpr std::size_t kCache = 64 * 1024;

    int fd;
    std::uint64_t length;
    std::uint64_t offset = 0;
    zip_error_t error;
    // Read-ahead for the many small reads (local headers, short entries).
    std::unique_ptr<char[]> cache{new char[kCache]};
    std::uint64_t cacheStart = 0;
    std::size_t cacheLen = 0;

    FdSource(int f, std::uint64_t len) : fd(f), length(len) { zip_error_init(&error); }
    ~FdSource() { zip_error_fini(&error); }

    bool preadFull(char* out, std::size_t n, std::uint64_t at) {
        while (n > 0) {
            const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                zip_error_set(&error, got < 0 ? ZIP_ER_READ : ZIP_ER_EOF, got < 0 ? errno : 0);
                return false;
            }
            out += got;
            n -= static_cast<std::size_t>(got);
            at += static_cast<std::uint64_t>(got);
        }
        return true;
    }

    zip_int64_t read(char* out, std::uint64_t len) {
        if (offset >= length) return 0;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, length - offset));
        if (n >= kCache) {
            if (!preadFull(out, n, offset)) return -1;
        } else {
            if (offset < cacheStart || offset + n > cacheStart + cacheLen) {
                const std::size_t fill = static_cast<std::size_t>(std::min<std::uint64_t>(kCache, length - offset));
                cacheLen = 0;
                if (!preadFull(cache.get(), fill, offset)) return -1;
                cacheStart = offset;
                cacheLen = fill;
            }
            std::memcpy(out, cache.get() + (offset - cacheStart), n);
        }
        offset += n;
        return static_cast<zip_int64_t>(n);
    }
};

zip_int64_t fdSourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<FdSource*>(userdata);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        s->offset = 0;
        return 0;
    case ZIP_SOURCE_READ:
        return s->read(static_cast<char*>(data), len);
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) {
            zip_error_set(&s->error, ZIP_ER_INVAL, 0);
            return -1;
        }
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = s->length;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
        delete s;
        return 0;
    case ZIP_SOURCE_SEEK: {
        const zip_int64_t at = zip_source_seek_compute_offset(s->offset, s->length, data, len, &s->error);
        if (at < 0) return -1;
        s->offset = static_cast<std::uint64_t>(at);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(s->offset);
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
    default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// ---- names ------------------------------------------------------------------


// Names without the UTF-8 flag that are not UTF-8 either come from Windows
// archivers, which in Russian locales store the OEM code page 866.
class OemDecoder {
public:
    ~OemDecoder() {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
    std::string decode(const std::string& raw) {
        if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("UTF-8", "CP866");
        if (cd == reinterpret_cast<iconv_t>(-1)) return raw;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        std::string out(raw.size() * 3 + 4, '\0');
        char* in = const_cast<char*>(raw.data());
        std::size_t inLeft = raw.size();
        char* o = out.data();
        std::size_t outLeft = out.size();
        if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<std::size_t>(-1)) return raw;
        out.resize(out.size() - outLeft);
        return out;
    }

private:
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
};

// ---- writing one entry ------------------------------------------------------

// Errors of writing one entry: 0, or the errno of the file-system call that
// failed; data that does not inflate or check out counts as EBADMSG.
int writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        if (w == 0) return ENOSPC;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

// Streams an entry to fd. Reading on to the end lets libzip check the CRC;
// more bytes than the entry declares stop the copy at once.
int copyEntry(zip_t* za, const ZipReader::Entry& e, int fd, std::vector<char>& buf) {
    zip_file_t* zf = zip_fopen_index(za, e.index, 0);
    if (!zf) return EBADMSG;
    if (buf.empty()) buf.resize(kCopyBuffer);
    // Ask for one byte past the declared size at most, so a lie shows at once.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), e.size + 1));
    std::uint64_t total = 0;
    int err = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(zf, buf.data(), want);
        if (n < 0) { err = EBADMSG; break; }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > e.size) { err = EBADMSG; break; }
        if ((err = writeAll(fd, buf.data(), static_cast<std::size_t>(n))) != 0) break;
    }
    zip_fclose(zf);
    if (err == 0 && total != e.size) err = EBADMSG;
    return err;
}

// Where an entry is written before it checked out: hidden, short and made
// of characters every file system takes, unique per extraction (a random
// part its record knows) and per entry. An archive's own leaf of this form is
// skipped (isOwnPartName), so staging one entry never touches another
// entry's file, and two extractions into one folder never touch each other's.
constexpr std::string_view kPartPrefix = ".olvane-part-";

std::string stagingName(std::string_view token, std::uint32_t index) {
    return std::string(kPartPrefix) + std::string(token) + "-" + std::to_string(index);
}

bool isOwnPartName(std::string_view leaf) { return leaf.substr(0, kPartPrefix.size()) == kPartPrefix; }

// Writes the entry to dirFd/leaf through its staging name; 0 or the error
// (see writeAll). The part file is created afresh (O_EXCL never follows a
// link, and a name taken is no name of ours to remove); the rename replaces
// whatever is at leaf, a link included, without writing through it.
int writeEntryAt(zip_t* za, const ZipReader::Entry& e, int dirFd, const std::string& leaf, std::string_view token,
                 std::vector<char>& buf) {
    const std::string part = stagingName(token, e.index);
    const mode_t mode = e.executable ? 0777 : 0666;
    const int fd = ::openat(dirFd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    int err = copyEntry(za, e, fd, buf);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::renameat(dirFd, part.c_str(), dirFd, leaf.c_str()) == 0) return 0;
    if (err == 0) err = errno;
    ::unlinkat(dirFd, part.c_str(), 0);
    return err;
}

// Descriptors of folders below an extraction root, opened one level at a time
// with O_NOFOLLOW, so a link planted in the destination (or made by an
// earlier entry) is never entered.
class DirCache {
public:
    explicit DirCache(int rootFd) : root(rootFd) {}
    ~DirCache() { clear(); }
    DirCache(const DirCache&) = delete;
    DirCache& operator=(const DirCache&) = delete;

    // Descriptor of root/rel ("" is the root), created when missing; -1 when
    // it cannot be had without following a link. Walks down one level at a
    // time from the deepest folder already open, without recursion.
    int get(std::string_view rel) {
        if (rel.empty()) return root;
        if (auto it = fds.find(std::string(rel)); it != fds.end()) return it->second;
        // The deepest open ancestor.
        int parent = root;
        std::size_t done = 0;  // length of rel already open
        for (std::size_t cut = rel.rfind('/'); cut != std::string_view::npos && cut > 0; cut = rel.rfind('/', cut - 1)) {
            if (auto it = fds.find(std::string(rel.substr(0, cut))); it != fds.end()) {
                parent = it->second;
                done = cut + 1;
                break;
            }
        }
        while (done <= rel.size()) {
            std::size_t end = rel.find('/', done);
            if (end == std::string_view::npos) end = rel.size();
            const std::string leaf(rel.substr(done, end - done));
            const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            int fd = ::openat(parent, leaf.c_str(), flags);
            if (fd < 0 && errno == ENOENT) {
                if (::mkdirat(parent, leaf.c_str(), 0777) != 0 && errno != EEXIST) return -1;
                fd = ::openat(parent, leaf.c_str(), flags);
            }
            if (fd < 0) return -1;
            // The parent is no longer needed once the child is open.
            if (fds.size() >= kMaxOpen) clear();
            fds.emplace(std::string(rel.substr(0, end)), fd);
            parent = fd;
            done = end + 1;
        }
        return parent;
    }

private:
    static constexpr std::size_t kMaxOpen = 48;
    void clear() {
        for (auto& [k, fd] : fds) ::close(fd);
        fds.clear();
    }
    int root;
    std::unordered_map<std::string, int> fds;
};

bool isUnderRoot(const std::filesystem::path& root, const std::filesystem::path& target) {
    auto r = root.lexically_normal();
    if (!r.has_filename() && r.has_parent_path() && r != r.root_path()) r = r.parent_path();
    const auto t = target.lexically_normal();
    auto ti = t.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++ti) {
        if (ti == t.end() || *ri != *ti) return false;
    }
    return ti != t.end();  // strictly below
}

// "a//./b/" -> "a/b"; empty when nothing is left.
std::string normalizeRelative(std::string_view rel) {
    std::string out;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        const auto part = rel.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        start = end + 1;
    }
    return out;
}

// ---- the archive's own directory, read before libzip builds its table --------

using ReadAt = std::function<bool(char* out, std::size_t n, std::uint64_t at)>;

std::uint64_t le(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Central directory records read in order through a window of the archive.
class RecordCursor {
public:
    RecordCursor(const ReadAt& readAt, std::uint64_t start, std::uint64_t end)
        : readAt(readAt), pos(start), end(end), buf(kWindow) {}
    // The next n bytes, or null past the directory's end.
    const unsigned char* take(std::size_t n) {
        if (n > end - pos) return nullptr;
        if (pos < bufStart || pos + n > bufStart + bufLen) {
            const std::size_t fill = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, end - pos));
            if (n > fill || !readAt(buf.data(), fill, pos)) return nullptr;
            bufStart = pos;
            bufLen = fill;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + (pos - bufStart));
        pos += n;
        return p;
    }

private:
    static constexpr std::size_t kWindow = 1 << 20;  // more than one record can need
    const ReadAt& readAt;
    std::uint64_t pos, end;
    std::vector<char> buf;
    std::uint64_t bufStart = 0;
    std::size_t bufLen = 0;
};

// Why the archive is refused before its table is built: more entries than
// any archive of ours holds (each costs libzip a few hundred bytes), or
// entries whose data overlap (a few kilobytes that would write gigabytes).
// Empty when sound, or when the directory cannot be read (libzip judges that).
std::string layoutProblem(std::uint64_t size, const ReadAt& readAt) {
    const std::size_t tailLen = static_cast<std::size_t>(std::min<std::uint64_t>(size, 65535 + 22));
    std::vector<unsigned char> tail(tailLen);
    if (!readAt(reinterpret_cast<char*>(tail.data()), tailLen, size - tailLen)) return {};
    std::size_t at = tailLen - 22 + 1;
    do {
        if (at-- == 0) return {};
    } while (le(&tail[at], 4) != 0x06054b50);
    std::uint64_t count = le(&tail[at + 10], 2), cdSize = le(&tail[at + 12], 4), cdOffset = le(&tail[at + 16], 4);
    if (count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) {
        const std::uint64_t eocd = size - tailLen + at;
        unsigned char loc[20], rec[56];
        if (eocd < 20 || !readAt(reinterpret_cast<char*>(loc), 20, eocd - 20) || le(loc, 4) != 0x07064b50) return {};
        const std::uint64_t rec64 = le(loc + 8, 8);
        if (rec64 > size - 56 || !readAt(reinterpret_cast<char*>(rec), 56, rec64) || le(rec, 4) != 0x06064b50)
            return {};
        count = le(rec + 32, 8);
        cdSize = le(rec + 40, 8);
        cdOffset = le(rec + 48, 8);
    }
    if (count > kMaxArchiveEntries)
        return std::to_string(count) + " entries, more than " + std::to_string(kMaxArchiveEntries);
    if (cdOffset > size || cdSize > size - cdOffset) return {};

    struct Span {
        std::uint64_t start, end;
    };
    std::vector<Span> spans;
    spans.reserve(static_cast<std::size_t>(count));
    RecordCursor cur(readAt, cdOffset, cdOffset + cdSize);
    for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char* r = cur.take(46);
        if (!r || le(r, 4) != 0x02014b50) return {};
        std::uint64_t comp = le(r + 20, 4), plain = le(r + 24, 4), offset = le(r + 42, 4);
        const std::size_t nameLen = le(r + 28, 2), extraLen = le(r + 30, 2), commentLen = le(r + 32, 2);
        if (!cur.take(nameLen)) return {};
        const unsigned char* extra = cur.take(extraLen);
        if (!extra || !cur.take(commentLen)) return {};
        // The zip64 field holds, in this order, the values that did not fit.
        for (std::size_t x = 0; x + 4 <= extraLen;) {
            const std::size_t id = le(extra + x, 2), len = le(extra + x + 2, 2);
            if (x + 4 + len > extraLen) break;
            if (id == 1) {
                const unsigned char* v = extra + x + 4;
                std::size_t left = len;
                for (std::uint64_t* field : {&plain, &comp, &offset}) {
                    if (*field != 0xFFFFFFFF || left < 8) continue;
                    *field = le(v, 8);
                    v += 8;
                    left -= 8;
                }
            }
            x += 4 + len;
        }
        // At least the local header with its name and the data; a span past
        // the directory or wrapping around is libzip's to refuse.
        const std::uint64_t span = 30 + nameLen + comp;
        if (comp > size || offset > size) return {};
        spans.push_back({offset, offset + span});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].start < spans[i - 1].end) return "entries overlap";
    return {};
}

zip_t* openArchive(int fd, std::uint64_t fileSize, const std::string& memory) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = nullptr;
    if (fd >= 0) {
        auto* fs = new FdSource(fd, fileSize);
        src = zip_source_function_create(fdSourceCallback, fs, &err);
        if (!src) delete fs;
    } else {
        src = zip_source_buffer_create(memory.data(), memory.size(), 0, &err);
    }
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    if (src && !za) zip_source_free(src);
    zip_error_fini(&err);
    return za;
}

} // namespace

struct ZipReader::State {
    zip_t* za = nullptr;
    int fd = -1;
    std::uint64_t fileSize = 0;
    std::string memory;

    zip_t* openExtraHandle() const { return openArchive(fd, fileSize, memory); }
};

ZipReader::ZipReader() : state(std::make_unique<State>()) {}

ZipReader::~ZipReader() { close(); }

bool ZipReader::isOpen() const { return state->za != nullptr; }

void ZipReader::close() {
    if (state->za) zip_discard(state->za);
    state->za = nullptr;
    if (state->fd >= 0) ::close(state->fd);
    state->fd = -1;
    state->fileSize = 0;
    std::string().swap(state->memory);
    list.clear();
}

bool ZipReader::open(const std::filesystem::path& file) {
    util::InputFile in = util::InputFile::open(file, util::kNoSizeBound);
    if (!in.ok()) {
        close();
        openFailure = in.error();
        return false;
    }
    return openTaken(std::move(in), file);
}

bool ZipReader::open(util::InputFile file) { return openTaken(std::move(file), {}); }

bool ZipReader::openTaken(util::InputFile file, const std::filesystem::path& name) {
    close();
    openFailure = std::make_error_code(std::errc::bad_message);
    if (!file.ok()) {
        openFailure = file.error();
        return false;
    }
    // libzip reads no further than the size at the open
    if (file.size() < kEndRecordSize) return false;
    state->fileSize = file.size();
    const int fd = file.release();
    state->fd = fd;
    const std::string problem = layoutProblem(state->fileSize, [fd](char* out, std::size_t n, std::uint64_t at) {
        while (n > 0) {
            const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            out += got;
            n -= static_cast<std::size_t>(got);
            at += static_cast<std::uint64_t>(got);
        }
        return true;
    });
    if (!problem.empty()) {
        log::warn("zip", "Refused archive {}: {}", name, problem);
        close();
        return false;
    }
    state->za = state->openExtraHandle();
    if (!state->za) {
        close();
        return false;
    }
    openFailure.clear();
    listEntries();
    return true;
}

std::string ZipReader::openFailureText(const std::filesystem::path& file, std::string otherwise) const {
    if (openFailure == util::notRegularFile()) return notRegularFileText(util::pathToUtf8(file.filename()));
    return otherwise;
}

bool ZipReader::openMemory(std::string bytes) {
    close();
    if (bytes.size() < kEndRecordSize) return false;
    state->memory = std::move(bytes);
    const std::string& m = state->memory;
    const std::string problem = layoutProblem(m.size(), [&m](char* out, std::size_t n, std::uint64_t at) {
        if (at > m.size() || n > m.size() - at) return false;
        std::memcpy(out, m.data() + at, n);
        return true;
    });
    if (!problem.empty()) {
        log::warn("zip", "Refused archive in memory: {}", problem);
        close();
        return false;
    }
    state->za = state->openExtraHandle();
    if (!state->za) {
        close();
        return false;
    }
    listEntries();
    return true;
}

void ZipReader::listEntries() {
    zip_t* za = state->za;
    const zip_int64_t n = zip_get_num_entries(za, 0);
    if (n <= 0) return;
    list.reserve(static_cast<std::size_t>(n));
    OemDecoder oem;
    for (zip_int64_t i = 0; i < n; ++i) {
        const auto idx = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        if (zip_stat_index(za, idx, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
            !(st.valid & ZIP_STAT_SIZE))
            continue;
        Entry e;
        e.name = st.name;
        if (!util::isValidUtf8(e.name)) e.name = oem.decode(e.name);
        std::replace(e.name.begin(), e.name.end(), '\\', '/');
        e.size = st.size;
        if (st.valid & ZIP_STAT_COMP_SIZE) e.compressedSize = st.comp_size;
        e.index = static_cast<std::uint32_t>(i);
        zip_uint8_t opsys = 0;
        zip_uint32_t attr = 0;
        if (zip_file_get_external_attributes(za, idx, 0, &opsys, &attr) == 0) {
            const std::uint32_t mode = attr >> 16;
            const bool unixMode = opsys != ZIP_OPSYS_DOS && mode != 0;
            e.isSymlink = unixMode && S_ISLNK(mode);
            e.executable = unixMode && S_ISREG(mode) && (mode & 0111) != 0;
            e.isDirectory = (attr & 0x10) != 0 || (unixMode && S_ISDIR(mode));
        }
        if (!e.name.empty() && e.name.back() == '/') e.isDirectory = true;
        list.push_back(std::move(e));
    }
}

const ZipReader::Entry* ZipReader::find(std::string_view name) const {
    for (const auto& e : list)
        if (e.name == name) return &e;
    return nullptr;
}

std::optional<std::string> ZipReader::readEntry(const Entry& entry, std::uint64_t maxBytes) {
    if (!state->za || entry.size > maxBytes) return std::nullopt;
    zip_file_t* zf = zip_fopen_index(state->za, entry.index, 0);
    if (!zf) return std::nullopt;
    std::string out;
    bool ok = true;
    try {
        out.resize(static_cast<std::size_t>(entry.size));
    } catch (const std::exception&) {  // bad_alloc, or length_error past max_size
        ok = false;
    }
    std::size_t have = 0;
    while (ok && have < out.size()) {
        const zip_int64_t n = zip_fread(zf, out.data() + have, out.size() - have);
        if (n <= 0) ok = false;  // shorter than declared, or damaged
        else have += static_cast<std::size_t>(n);
    }
    // The end must come right here: this read also checks the CRC.
    char probe;
    if (ok && zip_fread(zf, &probe, 1) != 0) ok = false;
    zip_fclose(zf);
    if (!ok) return std::nullopt;
    return out;
}

std::optional<std::string> ZipReader::read(std::string_view name, std::uint64_t maxBytes) {
    const Entry* e = find(name);
    if (!e) return std::nullopt;
    return readEntry(*e, maxBytes);
}

bool ZipReader::extract(const Entry& entry, const std::filesystem::path& target) {
    if (!state->za || entry.isDirectory || entry.isSymlink ||
        static_cast<zip_int64_t>(entry.index) >= zip_get_num_entries(state->za, 0))
        return false;
    const auto leaf = target.filename();
    if (leaf.empty() || leaf == "." || leaf == "..") return false;
    std::error_code ec;
    const auto parent = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    std::filesystem::create_directories(parent, ec);
    const int dirFd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return false;
    // recorded before it is made: a kill meanwhile leaves nothing for good
    const std::string token = util::HeldTemporary::freshToken();
    util::HeldTemporary held(parent / stagingName(token, entry.index), util::HeldTemporary::Kind::File, token);
    std::vector<char> buf;
    const bool ok = writeEntryAt(state->za, entry, dirFd, leaf.string(), token, buf) == 0;
    ::close(dirFd);
    return ok;
}

namespace {

// Kept small: a huge archive plans one of these per file.
struct FileJob {
    const ZipReader::Entry* entry;
    std::uint32_t dir;      // index into the plan's folders; 0 is the root ("")
    std::string_view leaf;  // file name, inside the plan's normalized names
};

// Whether an entry failed through the file system (a full disk, a name it
// refuses) rather than through the archive's own data.
bool isWriteError(int err) { return err != 0 && err != EBADMSG; }

// Counts a failed entry; the first one is kept by name with its error, a
// failure of the file system before one of the archive's data: it is the one
// the user can do something about, and the one that must not pass as damage.
void noteFailure(ZipReader::ExtractStats& st, const std::string& name, int err) {
    if (st.failed++ == 0 || (st.firstError == EBADMSG && isWriteError(err))) {
        st.firstFailed = name;
        st.firstError = err;
    }
    if (isDiskFull(std::error_code(err, std::generic_category()))) ++st.noSpace;
}

// Whether a component of a relative "/" name is one of our staging names.
bool hasOwnPartName(std::string_view rel) {
    for (std::size_t start = 0; start <= rel.size();) {
        std::size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        if (isOwnPartName(rel.substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

// Whether every component of a relative "/" name is one all file systems take.
bool isPortablePath(std::string_view rel) {
    for (std::size_t start = 0; start <= rel.size();) {
        std::size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        if (!util::isPortableName(rel.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

struct Progress {
    std::atomic<std::size_t> next{0};
    std::atomic<int> written{0};
    std::atomic<bool> cancelled{false};
    std::mutex failMutex;
    ZipReader::ExtractStats failures;  // failed, noSpace and the first failure, under failMutex
};

using Batch = std::pair<std::size_t, std::size_t>;  // [first, last) of the jobs

// Small batches of one folder each, ordered so that batches taken at the same
// time lie in different folders: files created in one folder contend for its
// lock. Within a batch the archive is read in order.
std::vector<Batch> makeBatches(const std::vector<FileJob>& jobs) {
    constexpr std::size_t kBatch = 16;
    std::vector<std::pair<std::size_t, Batch>> ranked;  // (position within its folder run, batch)
    for (std::size_t first = 0; first < jobs.size();) {
        std::size_t end = first;
        while (end < jobs.size() && jobs[end].dir == jobs[first].dir) ++end;
        for (std::size_t at = first, rank = 0; at < end; at += kBatch, ++rank)
            ranked.push_back({rank, {at, std::min(end, at + kBatch)}});
        first = end;
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Batch> out;
    out.reserve(ranked.size());
    for (const auto& r : ranked) out.push_back(r.second);
    return out;
}

void runJobs(zip_t* za, int rootFd, const std::vector<std::string_view>& folders, const std::vector<FileJob>& jobs,
             const std::vector<Batch>& batches, std::string_view token, Progress& p, const CancelToken* cancel) {
    DirCache dirs(rootFd);
    std::vector<char> buf;
    for (;;) {
        const std::size_t b = p.next.fetch_add(1);
        if (b >= batches.size()) return;
        for (std::size_t i = batches[b].first; i < batches[b].second; ++i) {
            if (p.cancelled.load(std::memory_order_relaxed)) return;
            if (cancel && cancel->cancelled.load()) {
                p.cancelled = true;
                return;
            }
            const FileJob& job = jobs[i];
            errno = 0;
            const int dirFd = dirs.get(folders[job.dir]);
            int err = dirFd >= 0 ? 0 : (errno != 0 ? errno : EIO);
            try {
                if (err == 0) err = writeEntryAt(za, *job.entry, dirFd, std::string(job.leaf), token, buf);
            } catch (const std::bad_alloc&) {
                err = ENOMEM;
            }
            if (err == 0) {
                p.written.fetch_add(1);
            } else {
                std::lock_guard lock(p.failMutex);
                noteFailure(p.failures, job.entry->name, err);
            }
        }
    }
}

unsigned workerCountFor(std::size_t files, std::uint64_t bytes, std::size_t archiveEntries) {
    // Threads pay off once there is real work: file creation dominates small
    // entries, inflation the large ones.
    if (files < 64 && bytes < (32u << 20)) return 1;
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t byFiles = std::max<std::size_t>(1, files / 16);
    // Every extra thread reads through a handle of its own, and each handle
    // holds libzip's copy of the whole table: a huge table gets few of them.
    constexpr std::size_t kTableBytesPerEntry = 256, kExtraTablesBudget = 48u << 20;
    const std::size_t byTable = 1 + kExtraTablesBudget / std::max<std::size_t>(1, archiveEntries * kTableBytesPerEntry);
    return static_cast<unsigned>(std::min<std::size_t>({hw, 8, byFiles, byTable}));
}

} // namespace

std::string extractFailureText(const ZipReader::ExtractStats& stats) {
    if (stats.noSpace > 0) return fileErrorText(std::make_error_code(std::errc::no_space_on_device));
    if (stats.firstError == 0 || stats.firstError == EBADMSG) return "Данные в архиве повреждены";
    return nameFailureText(stats.firstError, stats.firstFailed);
}

std::string nameFailureText(int err, std::string_view rel) {
    if ((err == EINVAL || err == ENOENT || err == EPERM) && !isPortablePath(rel)) return kNameRefusedText;
    return fileErrorText(std::error_code(err, std::generic_category()));
}

int ZipReader::extractPrefix(const std::filesystem::path& dest, std::string_view prefix, const NameFilter& filter,
                             const CancelToken* cancel, ExtractStats* stats) {
    ExtractStats local;
    ExtractStats& st = stats ? *stats : local;
    st = {};

    std::vector<FileJob> jobs;
    std::uint64_t totalBytes = 0;
    std::string firstSkipped;
    auto skip = [&](const std::string& name) {
        if (st.skipped++ == 0) firstSkipped = name;
    };
    struct Report {
        const ExtractStats& st;
        const std::string& firstSkipped;
        const std::filesystem::path& dest;
        int rootFd = -1;
        ~Report() {
            if (rootFd >= 0) ::close(rootFd);
            if (st.skipped > 0)
                log::warn("zip", "Skipped {} unsafe, link or duplicate entries (first: {})", st.skipped, firstSkipped);
            if (st.failed > 0)
                log::warn("zip", "{} entries failed to extract into {} (first: {}: {})", st.failed, dest,
                          st.firstFailed,
                          st.firstError != 0 ? std::generic_category().message(st.firstError) : std::string("refused"));
        }
    } report{st, firstSkipped, dest};

    // The destination is the caller's, made by the road that owns it: one
    // gone meanwhile fails every entry (ENOENT) rather than coming back.
    if (state->za) report.rootFd = ::open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int rootFd = report.rootFd;
    if (rootFd < 0) {
        const int err = errno != 0 ? errno : EIO;
        for (const auto& e : list) {
            if (cancel) cancel->throwIfCancelled();
            if (e.name.compare(0, prefix.size(), prefix) == 0 && !e.isDirectory) noteFailure(st, e.name, err);
        }
        return 0;
    }

    // Plan on this thread: names, filter and duplicates are settled in
    // archive order before any file is written.
    DirCache dirs(rootFd);
    std::unordered_map<std::string, bool> seen;  // normalized name -> is a folder; nodes stay put
    std::unordered_map<std::string_view, std::uint32_t> folderIndex{{std::string_view(), 0}};
    std::vector<std::string_view> folders{std::string_view()};
    std::uint64_t totalCompressed = 0;
    std::size_t matched = 0;
    std::string refusal;
    for (const auto& e : list) {
        if (cancel) cancel->throwIfCancelled();
        if (e.name.compare(0, prefix.size(), prefix) != 0) continue;
        if (++matched > limits.maxEntries) {
            refusal = "more than " + std::to_string(limits.maxEntries) + " entries";
            break;
        }
        std::string rel = e.name.substr(prefix.size());
        // Slashes that followed the prefix go; a name that was absolute from
        // the start stays so and is refused below.
        if (!prefix.empty()) rel.erase(0, rel.find_first_not_of('/'));
        if (rel.empty()) continue;
        if (!isSafeEntryPath(rel)) {
            skip(e.name);
            continue;
        }
        if (filter && !filter(rel)) continue;
        if (e.isSymlink) {
            skip(e.name);
            continue;
        }
        std::string norm = normalizeRelative(rel);
        if (norm.empty()) continue;
        if (hasOwnPartName(norm)) {
            skip(e.name);
            continue;
        }
        if (!isUnderRoot(dest, dest / norm)) {
            skip(e.name);
            continue;
        }
        const auto [it, fresh] = seen.emplace(norm, e.isDirectory);
        if (!fresh) {
            if (!(e.isDirectory && it->second)) skip(e.name);
            continue;
        }
        if (e.isDirectory) {
            errno = 0;
            if (dirs.get(norm) < 0) noteFailure(st, e.name, errno != 0 ? errno : EIO);
            continue;
        }
        const std::string_view name = it->first;
        const auto slash = name.rfind('/');
        const std::string_view folder = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
        const auto [f, added] = folderIndex.emplace(folder, static_cast<std::uint32_t>(folders.size()));
        if (added) folders.push_back(folder);
        jobs.push_back({&e, f->second, slash == std::string_view::npos ? name : name.substr(slash + 1)});
        totalBytes += e.size;
        totalCompressed += e.compressedSize;
    }
    const std::uint64_t archiveBytes = state->fd >= 0 ? state->fileSize : state->memory.size();
    if (refusal.empty() && totalBytes > limits.maxBytes)
        refusal = std::to_string(totalBytes) + " bytes, more than " + std::to_string(limits.maxBytes);
    // Entries that share their data (central records pointing at one local
    // entry) add up to more than the archive holds: a few kilobytes could
    // otherwise write gigabytes.
    if (refusal.empty() && totalCompressed > archiveBytes) refusal = "entries overlap";
    if (!refusal.empty()) {
        log::warn("zip", "Refused to extract into {}: {}", dest, refusal);
        st.failed += static_cast<int>(std::max<std::size_t>(jobs.size(), 1));
        return 0;
    }

    // Every entry's temporary carries this extraction's own random part, and
    // one record names them all before the first is made.
    const std::string token = util::HeldTemporary::freshToken();
    util::HeldTemporary held;
    if (!jobs.empty()) {
        held = util::HeldTemporary(dest, util::HeldTemporary::Kind::FilesBelow, token);
        held.made();
    }
    Progress p;
    const std::vector<Batch> batches = makeBatches(jobs);
    const unsigned workers = workerCountFor(jobs.size(), totalBytes, list.size());
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < workers; ++w) {
        try {
            threads.emplace_back([&] {
                std::unique_ptr<zip_t, decltype(&zip_discard)> za(state->openExtraHandle(), zip_discard);
                if (!za) return;
                try {
                    runJobs(za.get(), rootFd, folders, jobs, batches, token, p, cancel);
                } catch (...) {
                    // out of memory: the other handles take the remaining jobs
                }
            });
        } catch (const std::system_error&) {
            break;  // no more threads: the others do the work
        }
    }
    try {
        runJobs(state->za, rootFd, folders, jobs, batches, token, p, cancel);
    } catch (...) {
        p.cancelled = true;  // stops the others; they must be joined before unwinding
        for (auto& t : threads) t.join();
        throw;
    }
    for (auto& t : threads) t.join();

    st.written = p.written.load();
    if (p.failures.failed > 0 &&
        (st.failed == 0 || (st.firstError == EBADMSG && isWriteError(p.failures.firstError)))) {
        st.firstFailed = p.failures.firstFailed;
        st.firstError = p.failures.firstError;
    }
    st.failed += p.failures.failed;
    st.noSpace += p.failures.noSpace;
    if (p.cancelled.load()) throw CancelledError();
    return st.written;
}

} // namespace mc
