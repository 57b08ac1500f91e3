#pragma once
// Child processes: one program with its stdout and stderr merged into a pipe
// that a reader thread splits into UTF-8 lines. The child's end is its exit:
// a descendant that keeps the pipe open does not hold it back (what the
// descendant writes after that is not read).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mc {

// Why a program could not be started, in Russian, from the errno of the
// start: a missing program or folder, a file system that does not allow
// running programs, no permission, no program at all.
std::string programStartText(int error, const std::filesystem::path& exe, const std::filesystem::path& cwd);


namespace detail { struct ProcessState; }

struct CaptureResult {
    int exitCode = -1;  // -1: the program did not start
    std::string output; // lines each followed by "\n", or the start error text
    bool timedOut = false;
};

// Starts with an argv array, never through a shell. The child gets stdin from
// /dev/null, no descriptor of ours above 2 and a process group of its own, so
// kill() reaches everything it started.
class Process {
public:
    struct Options {
        std::filesystem::path exe; // a bare name is looked up in PATH
        std::vector<std::string> args;
        std::filesystem::path cwd; // empty: ours
        std::vector<std::pair<std::string, std::string>> envAdd;
        std::vector<std::string> envRemove; // exact names: POSIX names are case-sensitive
        bool noWindow = true;               // no console windows here; kept for portable callers
        bool capture = true;                // false: the child shares our stdout and stderr
    };

    Process();
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Set before start(). All run on the reader thread; every onLine call
    // happens before running() turns false and before onExit. onLinesRead
    // follows the lines of each read from the pipe, so a reader of many
    // lines can store them in one step.
    std::function<void(std::string_view)> onLine;
    std::function<void()> onLinesRead;
    std::function<void(int)> onExit;

    // At most once. On failure writes the Russian cause (programStartText:
    // a missing program or folder, a noexec file system, ...) to *error when given.
    bool start(const Options& opt, std::string* error);
    // Kills the child's whole process group while it runs; it then reports exit code 1.
    void kill();
    // Joins the reader; -1 for an object never started.
    int wait();

    // True from a successful start until the child exited, its output was read
    // and the exit code is stored.
    bool running() const;
    // Exit status, 1 after our own kill, 128 + n after death by signal n; -1 before the end.
    int exitCode() const;
    std::uint64_t pid() const;

private:
    // The reader holds the state too, so a destroyed Process never leaves it dangling.
    std::shared_ptr<detail::ProcessState> state;
    std::thread reader;

    bool waitUntil(std::chrono::steady_clock::time_point deadline) const;
    // Makes the reader stop reading the pipe (a descendant may hold it open forever).
    void abandonOutput();
    void detachReader();

    friend CaptureResult runCapture(const std::filesystem::path&, const std::vector<std::string>&,
                                    const std::filesystem::path&, int,
                                    std::function<void(std::string_view)>);
};

// Runs exe to its end or until timeoutSec passed (then kills its process
// group). The output keeps lines up to the one crossing 4 MiB; onLine sees all.
CaptureResult runCapture(const std::filesystem::path& exe, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd, int timeoutSec,
                         std::function<void(std::string_view)> onLine = {});

// One argument quoted as a Windows command line would need it: for showing
// command lines to the user, never for running anything.
std::string quoteArg(std::string_view arg);

// The text unchanged when it is valid UTF-8, else read as CP1251.
std::string toValidUtf8(std::string_view text);

} // namespace mc
