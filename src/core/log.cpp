#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/system.h"

namespace fs = std::filesystem;

namespace mc::log {
namespace {

// Lines of one kind in the current interval.
struct Kind {
    std::int64_t since = 0;  // the interval's start
    int written = 0;
    std::uint64_t dropped = 0;
    int level = Info;
    std::string tag;
    std::string text;  // the format, or the message itself
};

// Distinct kinds followed at once; others are written without counting.
constexpr std::size_t kMaxKinds = 1024;
constexpr std::size_t kMaxKindText = 200;

struct State {
    std::mutex mutex;
    fs::path path;
    util::FilePtr file;
    std::uintmax_t bytes = 0;  // the file's size as we know it
    std::unordered_map<std::string, Kind> kinds;
    std::int64_t nextSweepMs = 0;
};

// Leaked on purpose: detached threads may log while static destructors run.
State& state() {
    static State& s = *new State;
    return s;
}

const char* levelName(int level) {
    switch (level) {
    case Debug: return "DEBUG";
    case Info: return "INFO";
    case Warn: return "WARN";
    default: return level < Debug ? "DEBUG" : "ERROR";
    }
}

std::string timeOfDay() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    char buf[32] = {};
    if (localtime_r(&now, &local)) std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

bool needsEscape(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) return true;
    }
    return false;
}

} // namespace

std::string escapeControls(std::string_view text) {
    if (!needsEscape(text)) return std::string(text);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
            // C1 controls (U+0080..U+009F): terminals act on them too.
            const auto c1 = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += hex[c1 >> 4];
            out += hex[c1 & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

std::string makeLine(int level, std::string_view tag, std::string_view message) {
    // Outside text (entry names, server answers, file names) reaches messages:
    // escaped, it cannot end the line and forge another.
    return fmt::format("[{}] [{}] [{}] {}\n", timeOfDay(), levelName(level), escapeControls(tag),
                       escapeControls(message));
}

// Keeps the newest half of the file, from a line start on. Rewritten in
// place through a descriptor of its own: the appending one keeps its place
// at the end, and so does any other process appending to the same file.
void trimLocked(State& s) {
    const int fd = ::open(s.path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st{};
    const std::uintmax_t keep = kMaxFileBytes / 2;
    if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > keep) {
        std::string tail(keep, '\0');
        const ssize_t got = ::pread(fd, tail.data(), tail.size(), st.st_size - static_cast<off_t>(keep));
        tail.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        const std::size_t start = tail.find('\n');
        tail.erase(0, start == std::string::npos ? tail.size() : start + 1);
        const std::string text =
            makeLine(Warn, "log", fmt::format("Older lines removed: the log keeps about its newest {} MiB", keep >> 20)) +
            tail;
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done == text.size() && ::ftruncate(fd, static_cast<off_t>(done)) == 0) s.bytes = done;
    }
    ::close(fd);
}

void emitLocked(State& s, int level, const std::string& line) {
    if (s.file) {
        std::fwrite(line.data(), 1, line.size(), s.file.get());
        std::fflush(s.file.get());
        s.bytes += line.size();
        if (s.bytes > kMaxFileBytes) trimLocked(s);
    }
    if (level > Info) std::fwrite(line.data(), 1, line.size(), stderr);
}

void writeCountLocked(State& s, Kind& k) {
    if (k.dropped == 0) return;
    emitLocked(s, k.level,
               makeLine(k.level, k.tag, fmt::format("{} more lines like this were not written: {}", k.dropped, k.text)));
    k.dropped = 0;
}

bool intervalOver(const Kind& k, std::int64_t now) { return now < k.since || now - k.since >= kIntervalMs; }

// Writes the counts of the intervals that are over and forgets those kinds;
// all of them when force.
void sweepLocked(State& s, std::int64_t now, bool force) {
    if (!force && now >= s.nextSweepMs - kIntervalMs && now < s.nextSweepMs) return;
    s.nextSweepMs = now + kIntervalMs;
    for (auto it = s.kinds.begin(); it != s.kinds.end();) {
        if (force || intervalOver(it->second, now)) {
            writeCountLocked(s, it->second);
            it = s.kinds.erase(it);
        } else {
            ++it;
        }
    }
}

bool openLocked(State& s, const fs::path& p) {
    sweepLocked(s, util::nowMs(), true);
    s.file.reset();
    s.path = p;
    s.bytes = 0;
    // Owner-only: the log names the user's folders, servers and accounts.
    const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    s.file.reset(::fdopen(fd, "a"));
    if (!s.file) {
        ::close(fd);
        return false;
    }
    struct stat st{};
    if (::fstat(fd, &st) == 0) s.bytes = static_cast<std::uintmax_t>(st.st_size);
    return true;
}

} // namespace

bool openFile(const fs::path& p) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (p.has_parent_path()) util::ensureDir(p.parent_path());
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec))) {
        fs::path old = p;
        old += ".old";
        fs::remove(old, ec);
        fs::rename(p, old, ec);
    }
    return openLocked(s, p);
}

bool appendToFile(const fs::path& p) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (p.has_parent_path()) util::ensureDir(p.parent_path());
    return openLocked(s, p);
}

void write(int level, std::string_view tag, std::string_view message) { writeKind(level, tag, message, message); }

void writeKind(int level, std::string_view tag, std::string_view kind, std::string_view message) {
    const std::string line = makeLine(level, tag, message);
    // a long message as its own kind: its digest and start, not all of it
    const std::string_view shown = kind.substr(0, kMaxKindText);
    std::string key;
    key.reserve(tag.size() + shown.size() + 24);
    key += static_cast<char>('0' + (level & 7));
    key += tag;
    key += '\0';
    if (kind.size() > shown.size()) key += std::to_string(std::hash<std::string_view>{}(kind));
    key += shown;
    const std::int64_t now = util::nowMs();
    State& s = state();
    std::lock_guard lock(s.mutex);
    sweepLocked(s, now, false);
    auto it = s.kinds.find(key);
    if (it == s.kinds.end() && s.kinds.size() < kMaxKinds) {
        Kind fresh;
        fresh.since = now;
        fresh.level = level;
        fresh.tag = tag;
        fresh.text = shown;
        it = s.kinds.emplace(std::move(key), std::move(fresh)).first;
    }
    if (it != s.kinds.end()) {
        Kind& k = it->second;
        if (intervalOver(k, now)) {
            writeCountLocked(s, k);
            k.since = now;
            k.written = 0;
        }
        if (k.written >= kBurst) {
            ++k.dropped;
            return;
        }
        ++k.written;
    }
    emitLocked(s, level, line);
}

fs::path filePath() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.path;
}

void closeFile() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    sweepLocked(s, util::nowMs(), true);
    s.file.reset();
    s.path.clear();
}

} // namespace mc::log
