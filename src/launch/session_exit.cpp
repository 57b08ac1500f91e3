// The end of a game session: statistics, the crash decision and report, the
// notifications to the application.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <optional>
#include <system_error>

#include <unistd.h>

#include "core/base/log.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "launch/command_line.h"
#include "launch/game_record.h"
#include "launch/game_session.h"
#include "launch/session_registry.h"
#include "launch/stats_store.h"

namespace fs = std::filesystem;

namespace mc {

namespace {

constexpr std::int64_t kReportGraceMs = 2000;
constexpr std::size_t kExcerptLines = 40;
// The most of a crash text that is read and kept in Logs: a long game's log
// can be hundreds of megabytes, its end is what tells of the crash.
constexpr std::uint64_t kMaxCrashTextBytes = 1u << 20;

std::int64_t epochMs(fs::file_time_type t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(t).time_since_epoch())
        .count();
}

// At most maxBytes of a regular file, from its start or from its end; a cut
// tail starts at a line. nullopt when it cannot be read.
std::optional<std::string> readPart(const fs::path& p, std::uint64_t maxBytes, bool tail) {
    // a FIFO or device in the log's place is refused, never waited on
    util::InputFile f = util::InputFile::open(p, util::kNoSizeBound);
    if (!f.ok()) return std::nullopt;
    const std::uint64_t size = f.size();
    const std::uint64_t from = tail && size > maxBytes ? size - maxBytes : 0;
    if (from > 0 && ::lseek(f.fd(), static_cast<off_t>(from), SEEK_SET) < 0) return std::nullopt;
    const std::optional<std::string> part = f.readUpTo(static_cast<std::size_t>(std::min(size, maxBytes)));
    if (!part) return std::nullopt;
    std::string text = *part;
    if (from > 0) {
        const std::size_t lf = text.find('\n');
        text.erase(0, lf == std::string::npos ? 0 : lf + 1);
    } else if (size > maxBytes) {
        const std::size_t lf = text.rfind('\n');
        if (lf != std::string::npos) text.resize(lf + 1);
    }
    return text;
}

// The last lines of the session's output that fit in maxBytes, oldest first.
std::string outputTail(const OutputRing& output, std::size_t maxBytes) {
    std::size_t bytes = 0;
    std::size_t first = output.size();
    while (first > 0 && bytes + output[first - 1].text.size() + 1 <= maxBytes) {
        --first;
        bytes += output[first].text.size() + 1;
    }
    std::string text;
    text.reserve(bytes);
    for (std::size_t i = first; i < output.size(); ++i) {
        text += output[i].text;
        text += '\n';
    }
    return text;
}

// Whether the game wrote p during its run: the files themselves tell it when
// the folder was looked at as the game started, else the wall clock (sinceMs).
bool writtenInRun(const GameFolderSnapshot& atStart, const fs::path& p, std::int64_t sinceMs) {
    if (atStart.taken) return writtenSince(atStart, p);
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    return !ec && epochMs(t) >= sinceMs;
}

// The newest "*.txt" of the game's crash-reports folder written in the run.
std::optional<fs::path> newestGameReport(const fs::path& gameDir, const GameFolderSnapshot& atStart,
                                         std::int64_t sinceMs) {
    std::optional<fs::path> best;
    fs::file_time_type bestTime{};
    std::error_code ec;
    for (fs::directory_iterator it(gameDir / "crash-reports", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fe;
        const fs::path& p = it->path();
        if (p.extension() != ".txt" || !fs::is_regular_file(p, fe)) continue;
        const auto t = fs::last_write_time(p, fe);
        if (fe) continue;
        if (!writtenInRun(atStart, p, sinceMs)) continue;
        if (!best || t > bestTime) {
            best = p;
            bestTime = t;
        }
    }
    return best;
}

// The report the game's output named, when it is a "*.txt" file of the game's
// crash-reports folder written in the run: a line cannot make the
// launcher read and pass on any other file.
std::optional<fs::path> namedGameReport(const fs::path& gameDir, const std::string& named,
                                        const GameFolderSnapshot& atStart, std::int64_t sinceMs) {
    if (named.empty()) return std::nullopt;
    fs::path p = util::utf8ToPath(named);
    if (p.is_relative()) p = gameDir / p;
    std::error_code ec;
    if (p.extension() != ".txt" || !fs::is_regular_file(p, ec)) return std::nullopt;
    const fs::path folder = fs::weakly_canonical(gameDir / "crash-reports", ec);
    if (ec) return std::nullopt;
    const fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
    if (ec || parent != folder) return std::nullopt;
    if (!writtenInRun(atStart, gameDir / "crash-reports" / p.filename(), sinceMs)) return std::nullopt;
    return p;
}

std::string excerptOf(const std::string& text) {
    auto lines = util::split(text, '\n', false);
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string out;
    for (std::size_t i = 0; i < lines.size() && i < kExcerptLines; ++i) {
        out += lines[i];
        out += '\n';
    }
    return out;
}

} // namespace

void GameSession::finished(int code) {
    // Released last: this may be the final reference to the session.
    std::shared_ptr<GameSession> self = std::move(keepAlive);
    if (!argFileGone) removeArgFile();
    {
        std::filesystem::path record;
        {
            std::lock_guard lock(mutex);
            recordClosed = true;
            record = std::move(recordFile);
        }
        gamerecord::remove(record);
    }

    exitCode.store(code);
    state.store(Exited);
    const auto now = steadyNow();
    const std::int64_t elapsed =
        startSteady ? std::chrono::duration_cast<std::chrono::seconds>(now - *startSteady).count() : 0;
    {
        std::lock_guard lock(mutex);
        leaveServer(now);
        openLanPort.reset();
    }
    StatsStore::instance().addSession(elapsed, instanceId, instanceName, mcVersion, profileId);
    log::info("game", "Game exited with code {} after {}s", code, elapsed);

    // What this game wrote, and only that: the report its output named; a
    // game alone in its folder also owns the folder's fresh reports and log.
    // A report of an earlier game that ended just before the start is not
    // this one's either.
    SessionRegistry::instance().leaveFolder(*this);
    const bool alone = !folderShared.load();
    const std::int64_t sinceMs = std::max(startMs - kReportGraceMs, folderIdleSinceMs > 0 ? folderIdleSinceMs + 1 : 0);
    std::optional<fs::path> report = namedGameReport(gameDir, reportNamed, atStart, sinceMs);
    if (!report && alone) report = newestGameReport(gameDir, atStart, sinceMs);
    if ((code != 0 && !killed.load()) || report) {
        const std::string name = instanceName.empty() ? "Vanilla" : instanceName;
        const std::string folder = crashFolderName(name);
        const fs::path dir = paths::logsDir() / folder;
        util::ensureDir(dir);
        const std::string fileName =
            "crash_" + std::to_string(util::nowMs()) + "_" + (report ? util::pathToUtf8(report->filename()) : "log.txt");

        // A log not written since the start is an earlier run's: a game that
        // failed before it began its log (a bad JVM option, a missing class)
        // has only its output to show.
        std::optional<std::string> latest;
        if (!report && alone) {
            const fs::path log = gameDir / "logs" / "latest.log";
            if (writtenInRun(atStart, log, sinceMs)) latest = readPart(log, kMaxCrashTextBytes, true);
        }
        std::string text;
        if (report) {
            // its description and exception come first
            text = readPart(*report, kMaxCrashTextBytes, false).value_or("");
        } else if (latest) {
            text = std::move(*latest);
        } else {
            std::lock_guard lock(mutex);
            text = outputTail(output, kMaxCrashTextBytes);
        }
        // the text is shown and may be sent on: no token in it
        if (!accessToken.empty()) text = util::replaceAll(std::move(text), accessToken, kMaskedToken);
        const std::string description = crashDescription(text, report.has_value(), code);

        const fs::path file = dir / fileName;
        util::writeFileAtomic(file, "Description: " + description + "\nInstance: " + name + "\nInstanceId: " +
                                        (instanceId.empty() ? std::string("Vanilla") : instanceId) +
                                        "\nExit Code: " + std::to_string(code) + "\n\n" + text);

        CrashInfo info;
        info.instanceName = name;
        info.logExcerpt = text.empty() ? description : excerptOf(text);
        info.relativePath = folder + "/" + fileName;
        info.file = file;
        info.exitCode = code;
        info.timeMs = util::nowMs();
        notify([info = std::move(info)](GameSession& s) { return s.onCrash ? (s.onCrash(info), true) : false; });
    }
    notify([code](GameSession& s) { return s.onExit ? (s.onExit(code), true) : false; });
}

} // namespace mc
