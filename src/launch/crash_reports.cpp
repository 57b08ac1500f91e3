/*
 * Turns crash texts and game output into something the launcher can show, and keeps the list of
 * crash files below Logs. A snapshot of the game folder taken at the start is later compared with
 * a file's current stamp, so the snapshot must come before the game writes anything. Report paths
 * come from two fixed phrases in the output, and the description from the crash text or the exit
 * code. Listing reads the files afresh on each call; no state is kept between calls.
 */
#include "launch/crash_reports.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <sys/stat.h>

#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/paths.h"

namespace fs = std::filesystem;

namespace mc {

namespace {

// Listing reads only this much of a file, so header lines must lie in its first 2048 bytes to be
// found.
constexpr std::size_t kHeadBytes = 2048;
constexpr std::size_t kDescriptionBytes = 160;

// The file clock has its own epoch, so the time goes through the system clock before it is counted
// in milliseconds.
std::int64_t toEpochMs(fs::file_time_type t) {
    const auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

} // namespace

std::string crashFolderName(std::string_view instanceName) {
    std::string name = util::sanitizeFileName(instanceName.empty() ? std::string_view("Vanilla") : instanceName);
    // a name of dots alone would leave the Logs folder or name it
    if (name.empty() || name.find_first_not_of('.') == std::string::npos) return "unnamed";
    return name;
}

namespace {

// The phrase must open the text; one further along does not count. The result is a view into text
// and lives no longer than it. A phrase followed by blanks alone gives nullopt.
std::optional<std::string_view> pathAfter(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return std::nullopt;
    std::string_view path = text.substr(prefix.size());
    while (!path.empty() && (path.front() == ' ' || path.front() == '\t')) path.remove_prefix(1);
    while (!path.empty() && (path.back() == ' ' || path.back() == '\t' || path.back() == '\r')) path.remove_suffix(1);
    if (path.empty()) return std::nullopt;
    return path;
}

} // namespace

std::optional<std::string_view> reportNamedInLine(std::string_view line) {
    return pathAfter(line, "#@!@# Game crashed! Crash report saved to: #@!@#");
}

std::optional<std::string_view> reportNamedInMessage(std::string_view message) {
    return pathAfter(message, "This crash report has been saved to:");
}

std::string crashDescription(std::string_view crashText, bool fromGameReport, int exitCode) {
    const auto lines = util::split(crashText, '\n', false);
    if (fromGameReport) {
        // Only the first "Description:" line counts, and 12 is that word's length. If nothing
        // follows it, the break leads on to the search for an error line below.
        for (const auto& line : lines) {
            if (!util::startsWith(line, "Description:")) continue;
            std::string d = util::trim(std::string_view(line).substr(12));
            if (!d.empty()) return d;
            break;
        }
    }
    // Searched from the end, so of several matching lines the last one wins. A line like
    // "java.lang.Error: x" matches by "Error:".
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string& line = *it;
        if (line.find("Exception in thread") != std::string::npos || line.find("FATAL") != std::string::npos ||
            line.find("Exception:") != std::string::npos || line.find("Error:") != std::string::npos)
            return util::utf8Truncate(util::trim(line), kDescriptionBytes);
    }
    if (exitCode == -1073741701 || exitCode == -1073741515)
        return "Ошибка Java: отсутствует Visual C++ Runtime или не совпадает разрядность";
    return "Игра завершилась с кодом " + std::to_string(exitCode);
}

namespace {

// lstat does not follow a symbolic link, so a link gets no stamp, just as a folder or a missing
// file gets none.
std::optional<FileStamp> stampOf(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    FileStamp f;
    f.inode = static_cast<std::uint64_t>(st.st_ino);
    f.size = static_cast<std::uint64_t>(st.st_size);
    // Nanoseconds tell apart two writes within one second: 2 s and 5 ns give 2000000005. The cast
    // comes first so that the product is 64 bits wide.
    f.mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return f;
}

} // namespace

// A missing crash-reports folder only sets ec and skips the loop. The snapshot still counts as
// taken, and a report that appears later is then new.
GameFolderSnapshot snapshotGameFolder(const fs::path& gameDir) {
    GameFolderSnapshot out;
    out.taken = true;
    std::error_code ec;
    for (fs::directory_iterator it(gameDir / "crash-reports", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".txt")
            if (auto stamp = stampOf(it->path())) out.files.emplace(it->path(), *stamp);
    const fs::path log = gameDir / "logs" / "latest.log";
    if (auto stamp = stampOf(log)) out.files.emplace(log, *stamp);
    return out;
}

// Files are looked up by path, so file must be spelled from the same gameDir as the snapshot;
// under another spelling an old file would pass for a new one.
bool writtenSince(const GameFolderSnapshot& before, const fs::path& file) {
    const std::optional<FileStamp> now = stampOf(file);
    if (!now) return false;
    const auto it = before.files.find(file);
    return it == before.files.end() || it->second != *now;
}

std::vector<CrashReport> listCrashReports() {
    std::vector<CrashReport> out;
    const fs::path root = paths::logsDir();
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec: trouble with one file must not end the walk over the others.
        std::error_code fe;
        const fs::path& p = it->path();
        if (p.extension() != ".txt" || !fs::is_regular_file(p, fe)) continue;
        CrashReport r;
        r.relativePath = util::replaceAll(util::pathToUtf8(p.lexically_relative(root)), "\\", "/");
        const auto size = fs::file_size(p, fe);
        // On failure the size stays 0, and so does the time below, which puts the entry behind
        // those with a later time.
        if (!fe) r.size = static_cast<std::int64_t>(size);
        const auto mtime = fs::last_write_time(p, fe);
        if (!fe) r.modifiedMs = toEpochMs(mtime);
        // swapped for a FIFO since the look above: refused, not waited on
        if (util::InputFile f = util::InputFile::open(p, util::kNoSizeBound); f.ok()) {
            const std::string head = f.readUpTo(kHeadBytes).value_or(std::string());
            bool haveDescription = false, haveName = false;
            // The first description and the first instance name win. "InstanceId: a" is not taken
            // for "Instance:", as the ninth character is "I" and not the colon.
            for (const auto& line : util::split(head, '\n', false)) {
                if (!haveDescription && util::startsWith(line, "Description:")) {
                    r.description = util::trim(std::string_view(line).substr(12));
                    haveDescription = true;
                } else if (!haveName && util::startsWith(line, "Instance:")) {
                    r.instanceName = util::trim(std::string_view(line).substr(9));
                    haveName = true;
                } else if (util::startsWith(line, "InstanceId:")) {
                    r.instanceId = util::trim(std::string_view(line).substr(11));
                }
            }
            // A header line with nothing after its colon has overwritten the default with an empty
            // text, so the default is put back.
            if (r.description.empty()) r.description = "Неизвестная ошибка";
            if (r.instanceName.empty()) r.instanceName = "Vanilla";
        }
        out.push_back(std::move(r));
    }
    std::sort(out.begin(), out.end(), [](const CrashReport& a, const CrashReport& b) { return a.modifiedMs > b.modifiedMs; });
    return out;
}

void clearCrashLogs() {
    // Only the folder's name comes from logsDir; its parent is the checked data folder. When that
    // check throws, nothing has been deleted yet.
    const fs::path logs = paths::checkedDataDir() / paths::logsDir().filename();
    util::removeAll(logs);
    util::ensureDir(logs);
}

} // namespace mc
