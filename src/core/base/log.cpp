#include "core/base/log.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/system.h"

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
    // The last ERROR message written of this kind: one that differs is
    // written past the burst too.
    std::size_t lastHash = 0;
    std::size_t lastSize = 0;
};

// Distinct kinds followed at once; others are written without counting.
constexpr std::size_t kMaxKinds = 1024;
constexpr std::size_t kMaxKindText = 200;

struct FileCloser {
    void operator()(std::FILE* f) const noexcept {
        if (f) std::fclose(f);
    }
};
using LogFile = std::unique_ptr<std::FILE, FileCloser>;

// The log sits below the file helpers, so it makes its folder itself.
void makeFolders(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
}

struct State {
    std::mutex mutex;
    fs::path path;
    LogFile file;
    std::uintmax_t bytes = 0;  // the file's size as we know it
    std::unordered_map<std::string, Kind> kinds;
    std::int64_t nextSweepMs = 0;
    // The timer that writes held counts when their interval ends, started
    // with the first held line; it sleeps while nothing is held.
    std::condition_variable timerWake;
    bool timerStarted = false;
    std::uint64_t held = 0;  // lines counted and not yet reported
    bool exitHookSet = false;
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

// The length a message is cut to: where a cut may fall without splitting a
// UTF-8 sequence.
std::size_t cutPoint(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t at = limit;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

std::string makeLine(int level, std::string_view tag, std::string_view message) {
    // Outside text (entry names, server answers, file names) reaches messages:
    // escaped, it cannot end the line and forge another.
    const std::string head = fmt::format("[{}] [{}] [{}] ", timeOfDay(), levelName(level), escapeControls(tag));
    const std::size_t room = kMaxLineBytes > head.size() + 64 ? kMaxLineBytes - head.size() - 64 : 64;
    if (message.size() <= room && !needsEscape(message)) return head + std::string(message) + '\n';
    // Escaping only lengthens: what lies past the room is never looked at.
    const std::size_t kept = cutPoint(message, room);
    std::string text = escapeControls(message.substr(0, kept));
    bool cut = kept < message.size();
    if (text.size() > room) {
        text.resize(cutPoint(text, room));
        cut = true;
    }
    if (cut) text += fmt::format(" [cut: the message had {} bytes]", message.size());
    return head + text + '\n';
}

void writeAllAt(int fd, const std::string& text, std::size_t& done) {
    done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

// Keeps the newest half of the file, from a line start on, rewritten in
// place through the descriptor the log writes to: the bound holds on that
// file wherever it was moved. Append mode is off meanwhile (positioned
// writes would otherwise go to the end); any other process appending to the
// file keeps its place at the end.
bool trimThroughFd(int fd) {
    struct stat st{};
    const std::uintmax_t keep = kMaxFileBytes / 2;
    if (::fstat(fd, &st) != 0) return false;
    if (static_cast<std::uintmax_t>(st.st_size) <= keep) return true;
    std::string tail(keep, '\0');
    const ssize_t got = ::pread(fd, tail.data(), tail.size(), st.st_size - static_cast<off_t>(keep));
    if (got <= 0) return false;  // nothing read: nothing is cut
    tail.resize(static_cast<std::size_t>(got));
    // From the first whole line on; a tail without any line end (written by
    // something else) is kept as it is rather than dropped.
    const std::size_t start = tail.find('\n');
    if (start != std::string::npos && start + 1 < tail.size()) tail.erase(0, start + 1);
    const std::string text =
        makeLine(Warn, "log", fmt::format("Older lines removed: the log keeps about its newest {} MiB", keep >> 20)) +
        tail;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) return false;
    std::size_t done = 0;
    writeAllAt(fd, text, done);
    const bool ok = done == text.size() && ::ftruncate(fd, static_cast<off_t>(done)) == 0;
    ::fcntl(fd, F_SETFL, flags);
    return ok;
}

bool openFdLocked(State& s, const fs::path& p);

void trimLocked(State& s) {
    const int fd = ::fileno(s.file.get());
    // The file was moved aside or removed: the log goes on in a new file at
    // its name, and the moved one, already within the bound, stays as it is.
    struct stat mine{}, there{};
    if (::fstat(fd, &mine) == 0 &&
        (::lstat(s.path.c_str(), &there) != 0 || there.st_dev != mine.st_dev || there.st_ino != mine.st_ino)) {
        LogFile moved = std::move(s.file);
        const fs::path path = s.path;
        if (openFdLocked(s, path)) return;
        s.file = std::move(moved);  // no new file possible: keep this one bounded
        s.path = path;
    }
    if (trimThroughFd(fd)) {
        struct stat now{};
        s.bytes = ::fstat(fd, &now) == 0 ? static_cast<std::uintmax_t>(now.st_size) : kMaxFileBytes / 2;
    } else {
        // Not again at every line: after another half of the bound.
        s.bytes = kMaxFileBytes / 2;
    }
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
    s.held -= std::min<std::uint64_t>(s.held, k.dropped);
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

// The timer's turn: writes the counts whose interval is over and tells how
// long until the next one ends (0 when nothing is held).
std::int64_t writeDueCountsLocked(State& s, std::int64_t now) {
    std::int64_t next = 0;
    for (auto it = s.kinds.begin(); it != s.kinds.end();) {
        Kind& k = it->second;
        if (k.dropped > 0 && intervalOver(k, now)) {
            writeCountLocked(s, k);
            it = s.kinds.erase(it);
            continue;
        }
        if (k.dropped > 0) {
            const std::int64_t left = k.since + kIntervalMs - now;
            next = next == 0 ? left : std::min(next, left);
        }
        ++it;
    }
    return next;
}

// Never returns: the state it waits on lives as long as the process.
void timerLoop() {
    State& s = state();
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.held == 0) {
            s.timerWake.wait(lock, [&] { return s.held > 0; });
            continue;
        }
        const std::int64_t left = writeDueCountsLocked(s, util::nowMs());
        if (s.held == 0 || left <= 0) continue;
        // At most a second at a time: a clock set forward or back is noticed.
        s.timerWake.wait_for(lock, std::chrono::milliseconds(std::min<std::int64_t>(left, 1000)));
    }
}

void startTimerLocked(State& s) {
    if (s.timerStarted) return;
    try {
        std::thread(timerLoop).detach();
        s.timerStarted = true;
    } catch (...) {  // counts then come with the next line or at close
    }
}

// At the program's exit (a return from main, a handled signal): what is
// still counted is written.
void writeHeldAtExit() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    sweepLocked(s, util::nowMs(), true);
}

// Opens p for appending as the file lines go to.
bool openFdLocked(State& s, const fs::path& p) {
    s.file.reset();
    s.path = p;
    s.bytes = 0;
    // Owner-only: the log names the user's folders, servers and accounts.
    // Readable as well: the bound is kept through this descriptor.
    const int fd = ::open(p.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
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

bool openLocked(State& s, const fs::path& p) {
    sweepLocked(s, util::nowMs(), true);
    if (!s.exitHookSet) s.exitHookSet = std::atexit(writeHeldAtExit) == 0;
    return openFdLocked(s, p);
}

} // namespace

bool openFile(const fs::path& p) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (p.has_parent_path()) makeFolders(p.parent_path());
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
    if (p.has_parent_path()) makeFolders(p.parent_path());
    return openLocked(s, p);
}

void write(int level, std::string_view tag, std::string_view message) { writeKind(level, tag, message, message); }

namespace {

// The message comes from make, once, and for a line the rate limit drops only
// where an error's text decides it.
template <class Make>
void writeMade(int level, std::string_view tag, std::string_view kind, const Make& make) {
    decltype(make()) made{};
    if (level >= Error) made = make();
    const std::string_view message = made;
    // a long message as its own kind: its digest and start, not all of it
    const std::string_view shown = kind.substr(0, kMaxKindText);
    std::string key;
    key.reserve(tag.size() + shown.size() + 24);
    key += static_cast<char>('0' + (level & 7));
    key += tag;
    key += '\0';
    if (kind.size() > shown.size()) key += std::to_string(std::hash<std::string_view>{}(kind));
    key += shown;
    const std::size_t messageHash = level >= Error ? std::hash<std::string_view>{}(message) : 0;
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
        // An error that says something new (another job, another file) is
        // never hidden behind the count of its kind; only repeats are.
        const bool newError = level >= Error && (messageHash != k.lastHash || message.size() != k.lastSize);
        if (k.written >= kBurst && !newError) {
            ++k.dropped;
            if (s.held++ == 0) {
                startTimerLocked(s);
                s.timerWake.notify_all();
            }
            return;
        }
        ++k.written;
        if (level >= Error) {
            k.lastHash = messageHash;
            k.lastSize = message.size();
        }
    }
    // made only once it is written: a flood of one kind costs its count, not its lines
    if (level < Error) made = make();
    emitLocked(s, level, makeLine(level, tag, made));
}

} // namespace

void writeKind(int level, std::string_view tag, std::string_view kind, std::string_view message) {
    writeMade(level, tag, kind, [&] { return message; });
}

void writeFormat(int level, std::string_view tag, fmt::string_view format, fmt::format_args args) {
    writeMade(level, tag, std::string_view(format.data(), format.size()), [&] { return fmt::vformat(format, args); });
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
