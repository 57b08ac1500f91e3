#pragma once
// Shared test support: a fresh data folder per test, a fake wall clock and
// draining of the main-thread queue.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mc::test {

// A new empty folder under the system temp folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return dir; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return dir / p; }

private:
    std::filesystem::path dir;
};

// A fresh data folder: mc::paths points at it and the log writes into its
// launcher_logs/launcher.log for the lifetime of the object.
class TempDataDir : public TempDir {
public:
    TempDataDir();
    ~TempDataDir();
    std::filesystem::path logFile() const;
    // Whole log file as written so far.
    std::string readLog() const;
};

// Replaces the wall clock of mc::util::nowMs/nowSec while alive.
class FakeClock {
public:
    explicit FakeClock(std::int64_t startMs = 1'700'000'000'000);
    ~FakeClock();
    void advance(std::int64_t ms);
    void set(std::int64_t ms);
    std::int64_t now() const;
};

// Runs mc::drainMainThread until pred holds or the time runs out; true when it held.
bool drainMainUntil(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The text of what f throws, or "(no error)".
std::string errorOf(const std::function<void()>& f);

// f run as a job's work, to its end: the state and the message the job ends
// with (a done job's warnings, a failure's user text).
struct JobOutcome {
    int state = 0;  // JobState: 1 done, 2 failed, 3 cancelled
    std::string message;
};
JobOutcome jobOutcomeOf(const std::function<void()>& f);
// The warning of a job that must end done ("" without one; a failure is a test failure).
std::string warningOf(const std::function<void()>& f);

// Writes bytes to a file (parents created); throws on failure.
void writeTextFile(const std::filesystem::path& p, const std::string& bytes);

// The names in dir (none when it cannot be read).
std::set<std::string> namesIn(const std::filesystem::path& dir);

// Download part files below dir (none when dir is missing): "<name>.part" and
// "<name>.part<pid>-<n>".
std::vector<std::filesystem::path> partFilesBelow(const std::filesystem::path& dir);

// Environment for a launcher the test starts with default settings: every web
// request goes to a closed port on loopback (fixture servers on 127.x stay
// reachable), so no test reaches for a public host. Its PATH starts with
// standInDialogTools, so what the machine has installed never decides a test.
std::vector<std::pair<std::string, std::string>> offlineEnv();

// A folder holding stand-ins for the desktop's dialog programs (zenity,
// kdialog) that answer at once; with OLVANE_TEST_DIALOG_LOG set they append
// their name and arguments to that file, one a line.
std::filesystem::path standInDialogTools();

} // namespace mc::test
