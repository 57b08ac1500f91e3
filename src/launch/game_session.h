#pragma once
// One launched game: who and what was started, its process, the last lines of
// its output, the LAN world and the server seen in that output, and the
// callbacks through which the application hears of LAN worlds, crashes and
// the exit.
//
// The process's reader thread stages every line and stores each read's lines
// at once, then calls finished; onOutput does both for one line and can be
// fed by hand (tests).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/process.h"
#include "launch/arg_file.h"
#include "launch/crash_reports.h"
#include "launch/output_ring.h"

namespace mc {

// The lines a session added since a reader last looked. Lines are numbered
// from 0 in the order they were added.
struct OutputDelta {
    std::uint64_t first = 0;  // the number of lines[0]
    std::uint64_t kept = 0;   // the oldest line the session still keeps
    std::uint64_t end = 0;    // the number the next line will get
    std::vector<OutputLine> lines;
};

class GameSession : public std::enable_shared_from_this<GameSession> {
public:
    static constexpr std::size_t kMaxLines = 6000;
    static constexpr std::size_t kMaxLineBytes = 64 * 1024;
    // The kept lines' text together: a game printing long lines keeps fewer.
    static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;
    // An event whose CDATA never closes stops collecting here.
    static constexpr std::size_t kMaxEventBytes = 1024 * 1024;
    enum State : int { Preparing = 0, Running = 1, Exited = 2 };

    std::string instanceId;
    std::string instanceName;
    std::string mcVersion;
    std::string versionId;
    std::string profileId;
    std::string playerName;
    std::filesystem::path gameDir;
    // When the game started: the wall clock stamps it (crash reports written
    // since then are this run's), the steady clock measures the play time
    // (the wall clock jumps with a time sync, a resume or the user).
    std::int64_t startMs = 0;
    std::optional<std::chrono::steady_clock::time_point> startSteady;
    std::function<std::chrono::steady_clock::time_point()> steadyNow = [] { return std::chrono::steady_clock::now(); };
    // The game folder's crash reports and log as the game started: what is
    // new or changed since is this run's, whatever the wall clock did.
    GameFolderSnapshot atStart;
    // Both start times and the folder's snapshot, now.
    void stampStart();

    // Set by the application on the UI thread; always called there. An event
    // that finds its callback unset is kept until replayMissed.
    std::function<void(int)> onLanPort;
    std::function<void()> onLanClosed;
    std::function<void(int)> onExit;
    std::function<void(const CrashInfo&)> onCrash;

    // Guards output, openLanPort, server and serverJoined. May be held while
    // the statistics store is called, never the other way round.
    mutable std::mutex mutex;
    OutputRing output{kMaxLines};
    std::atomic<std::int64_t> revision{0};  // the lines ever added
    std::atomic<int> state{Preparing};
    std::atomic<int> exitCode{-1};
    std::unique_ptr<Process> process;
    std::string commandLine;  // the access token masked
    std::optional<int> openLanPort;
    std::string server;
    std::optional<std::chrono::steady_clock::time_point> serverJoined;
    std::atomic<bool> killed{false};
    // Set when another game ran in the same game folder during this one's run
    // (SessionRegistry::enterFolder): the folder's crash reports and
    // latest.log may then be the other's. folderIdleSinceMs: when the
    // folder's previous game ended (0: none did in this run of the launcher).
    std::atomic<bool> folderShared{false};
    std::int64_t folderIdleSinceMs = 0;

    // Scrubbed from stored lines and crash text: the output goes to other services.
    std::string accessToken;
    // An argument file holding secrets, removed once the game has read it:
    // when a JVM given it is loaded in the game's process tree, at the game's
    // first own log line, argFileKeep after the start, or at its end,
    // whichever is first. Never at a line of the loader, a wrapper or the
    // Java launcher, nor at a JVM a wrapper runs first: the limit is long, as
    // a wrapper may wait a while before it starts the game's Java.
    std::filesystem::path argFile;
    // The boot class reads the file, once the JVM runs: a JVM loaded says
    // nothing of it then.
    bool argFileByBootClass = false;
    static constexpr std::chrono::milliseconds kArgFileKeepMs{5 * 60 * 1000};
    std::chrono::milliseconds argFileKeep = kArgFileKeepMs;

    // Whether the game's own process tree listens on a TCP port its output
    // named; unset: looked up in /proc from the game's process (none: no).
    std::function<bool(int)> listensOn;

    // One line of the game's output, stored before the call returns.
    void onOutput(std::string_view line);
    // The reader's way: lines handled one by one and stored together at
    // flushOutput, under one lock for all of them. Reader thread only.
    void stageOutput(std::string_view line);
    void flushOutput();
    void appendLine(OutputLine line);
    // The last n lines, oldest first; all when n is 0 or not smaller than the count.
    // New lines wake the UI thread once until they are read here.
    std::vector<OutputLine> lines(std::size_t n) const;
    // The kept lines numbered from on; wakes like lines.
    OutputDelta linesFrom(std::uint64_t from) const;
    void kill();
    std::optional<int> lanPort() const;
    std::string serverAddress() const;
    // LAN and server detection for one plain line.
    void handleMessage(const std::string& message);
    // The exit: statistics, crash report, notifications. Once, after the last line.
    void finished(int code);
    // UI thread, after setting the callbacks: delivers, in their order, the
    // events that arrived before (a game can open a LAN world, crash or exit
    // before its launcher has taken the session over).
    void replayMissed();

    // Preparing -> running, in one step: never over the exited mark.
    bool markRunning();
    // Creates the process with callbacks that hold only a weak reference,
    // starts it and, when it started, marks the session running and registers
    // it. The session then stays alive until finished has run.
    bool start(const Process::Options& options, std::string* error);

private:
    // XML log event assembly; reader thread only.
    bool inEvent = false;
    std::string eventLevel;
    std::string eventThread;
    std::string eventMessage;
    std::int64_t eventTimeMs = 0;
    bool inCdata = false;
    bool eventAscii = true;  // every line of the event plain ASCII: its text needs no UTF-8 check
    std::string eventLine;  // an event's first line as stored
    std::string plainText;  // a line without its colour codes

    // "HH:MM:" of the two minutes seen last: events without a time stamp
    // take the clock's, so two minutes may alternate
    struct CachedMinute {
        std::int64_t minute = INT64_MIN;
        char text[9] = "00:00:00";
    };
    std::array<CachedMinute, 2> minutes;
    std::size_t nextMinute = 0;
    bool argFileGone = false;  // reader thread only
    std::string reportNamed;   // reader thread only: the crash report the game's own output named
    std::unique_ptr<argfile::PendingRemoval> argFileRemoval;
    // The game's record in the data folder while it runs: a later start of
    // the launcher finds it if this one ends first.
    // Both under mutex: the game may end before start() has written it.
    std::filesystem::path recordFile;
    bool recordClosed = false;

    struct TokenSearch {
        std::string pattern;
        TokenSearch() = default;
        explicit TokenSearch(std::string p);
        bool in(std::string_view text) const;
    };
    TokenSearch tokenSearch;
    // The searcher follows accessToken; containsToken looks for what it last read.
    void readToken();
    bool containsToken(std::string_view text) const;
    std::shared_ptr<GameSession> keepAlive;

    // Lines handled but not yet stored, the first stagedCount of staged; the
    // slots past them keep buffers of dropped lines for the lines to come.
    // Reader thread only.
    std::vector<OutputLine> staged;
    std::size_t stagedCount = 0;
    // Buffers of up to kReused come back from dropped lines for later lines;
    // the first kLongSlots slots keep those of long lines too (up to kLongReused).
    static constexpr std::size_t kReused = 1024, kLongSlots = 16, kLongReused = 2 * kMaxLineBytes;

    void finishEvent();
    // Stages a line not yet copied, in a kept buffer when it fits one.
    // ascii: the text is known to be ASCII, so valid UTF-8; mayHoldToken
    // false: the text is known not to hold the token.
    void appendText(std::uint8_t kind, std::string_view text, bool ascii = false, bool mayHoldToken = true);
    // A stored line's text: the token masked, valid UTF-8, cut with a mark past kMaxLineBytes.
    void cleanText(std::string& text);
    void openEvent(std::string_view tag);
    void continueEvent(std::string_view line);
    void wakeForLines();
    void countLines(std::size_t n);  // with mutex held
    // With mutex held. Buffers of dropped lines may go to the staged slots
    // before reuse (flushOutput), so a game printing long lines asks for no memory.
    void dropOverBudget(std::size_t reuse = 0);
    // Set when new lines woke the UI, cleared when it reads them.
    mutable std::atomic<bool> linesWoken{false};
    // "HH:MM:SS" in local time; valid until the next call
    std::string_view timeText(std::int64_t ms);
    // thread: the thread that logged the message; body: the message without
    // the logger's prefix; words: detect::scanWords of message.
    void detect(std::string_view message, std::string_view thread, std::string_view body, unsigned words);
    void detectPlain(std::string_view line, unsigned words);
    void detectLan(std::string_view message, std::string_view body, std::string_view thread);
    // Keeps the crash report a message of the game's own threads names.
    void noteReport(std::string_view thread, std::string_view message);
    // With mutex held.
    void leaveServer(std::chrono::steady_clock::time_point now);
    void removeArgFile();
    // call returns false when its callback was not set.
    using Event = std::function<bool(GameSession&)>;
    void notify(Event call);
    static constexpr std::size_t kMaxMissed = 32;
    std::deque<Event> missed;  // UI thread only
};

} // namespace mc
