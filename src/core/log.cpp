#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "core/files.h"

namespace fs = std::filesystem;

namespace mc::log {
namespace {

struct State {
    std::mutex mutex;
    fs::path path;
    util::FilePtr file;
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

bool openLocked(State& s, const fs::path& p) {
    s.file.reset();
    s.path = p;
    // Owner-only: the log names the user's folders, servers and accounts.
    const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    s.file.reset(::fdopen(fd, "a"));
    if (!s.file) {
        ::close(fd);
        return false;
    }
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

void write(int level, std::string_view tag, std::string_view message) {
    // Outside text (entry names, server answers, file names) reaches messages:
    // escaped, it cannot end the line and forge another.
    const std::string line = fmt::format("[{}] [{}] [{}] {}\n", timeOfDay(), levelName(level), escapeControls(tag),
                                         escapeControls(message));
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.file) {
        std::fwrite(line.data(), 1, line.size(), s.file.get());
        std::fflush(s.file.get());
    }
    if (level > Info) std::fwrite(line.data(), 1, line.size(), stderr);
}

fs::path filePath() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.path;
}

void closeFile() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.file.reset();
    s.path.clear();
}

} // namespace mc::log
