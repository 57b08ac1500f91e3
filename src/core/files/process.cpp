#include "core/files/process.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/files/files.h"

extern char** environ;

namespace mc {

std::string programStartText(int error, const std::filesystem::path& exe, const std::filesystem::path& cwd) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string name = "«" + util::pathToUtf8(exe) + "»";
    if (!cwd.empty() && !fs::is_directory(cwd, ec)) return "Папка запуска не найдена: «" + util::pathToUtf8(cwd) + "»";
    const bool there = exe.has_parent_path() && fs::exists(exe, ec);
    switch (error) {
    case ENOENT:
        return there ? "Не найден интерпретатор, который называет файл " + name : "Программа не найдена: " + name;
    case EACCES:
    case EPERM:
        if (there && !util::allowsPrograms(exe)) return noProgramsText(exe.parent_path());
        return "Нет права на запуск " + name;
    case ENOEXEC:
        return "Файл не является программой для этой системы: " + name;
    case ENOTDIR:
        return "Путь к программе не ведёт к файлу: " + name;
    case EAGAIN:
        return "Система не даёт запустить ещё один процесс";
    case EBUSY:
        return "Процесс уже запущен";
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    default:
        return fileErrorText(std::error_code(error, std::generic_category()));
    }
}

struct detail::ProcessState {
    std::function<void(std::string_view)> onLine;
    std::function<void()> onLinesRead;
    std::function<void(int)> onExit;
    int pipeFd = -1; // read end; closed by the reader
    int wakeFd = -1; // eventfd: tells the reader to give up on the pipe
    int exitFd = -1; // pidfd: readable once the child has exited (-1: none, polled instead)
    pid_t pid = 0;
    std::atomic<bool> running{false};
    std::atomic<int> exitCode{-1};

    // Guards the pid against reuse: once reaped, kill() must not signal it.
    std::mutex mutex;
    std::condition_variable ended;
    bool reaped = false;
    bool killRequested = false;
    // Set once start() stored the reader thread: a callback may destroy the
    // Process, which must not happen while start() still writes into it.
    bool handedOver = false;

    ~ProcessState() {
        if (pipeFd >= 0) ::close(pipeFd);
        if (wakeFd >= 0) ::close(wakeFd);
        if (exitFd >= 0) ::close(exitFd);
    }
};

namespace {

constexpr std::size_t kChunk = 8192;
constexpr std::size_t kCaptureMark = 0x3FFFFF;
// The longest line kept, as the game launch keeps its lines.
constexpr std::size_t kMaxLine = 64 * 1024;
// Read from the pipe once the child has exited: what it wrote before its end,
// and no more of what a descendant still holding the pipe goes on writing.
constexpr std::size_t kMaxDrainAfterExit = 16u << 20;
// Without a pidfd the reader looks for the exit this often.
constexpr int kExitPollMs = 100;
// After a time-out kill: how long the pipe may stay open (a descendant that
// left our process group), and how long the reader may then take to finish.
constexpr auto kDrainGrace = std::chrono::milliseconds(500);
constexpr auto kReaderGrace = std::chrono::seconds(2);


// One converter a thread, opened at its first use: opening one costs more
// than converting a line.
struct Cp1251Converter {
    iconv_t cd = iconv_open("UTF-8", "CP1251");
    ~Cp1251Converter() {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
};

std::string cp1251ToUtf8(std::string_view s) {
    std::string out;
    thread_local Cp1251Converter converter;
    iconv_t cd = converter.cd;
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // no converter: keep ASCII, mark the rest
        for (unsigned char c : s) out += c < 0x80 ? std::string(1, char(c)) : std::string("\xEF\xBF\xBD");
        return out;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // the initial state, whatever the last line left
    // ASCII is itself in CP1251: the prefix a game line has (its time and
    // thread) is copied, and only the rest goes through iconv
    std::size_t ascii = 0;
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    out.resize(s.size() * 3 + 4);
    std::memcpy(out.data(), s.data(), ascii);
    char* in = const_cast<char*>(s.data()) + ascii;
    std::size_t inLeft = s.size() - ascii;
    char* o = out.data() + ascii;
    std::size_t oLeft = out.size() - ascii;
    while (inLeft > 0) {
        if (iconv(cd, &in, &inLeft, &o, &oLeft) != static_cast<std::size_t>(-1)) break;
        if (errno != EILSEQ && errno != EINVAL) break;
        // 0x98 has no character in CP1251
        std::memcpy(o, "\xEF\xBF\xBD", 3);
        o += 3;
        oLeft -= 3;
        ++in;
        --inLeft;
    }
    out.resize(out.size() - oLeft);
    return out;
}

int decodeStatus(int status, bool killRequested) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return killRequested ? 1 : 128 + WTERMSIG(status);
    return 0;
}

// Room kept at the end of a cut line for the mark that tells it.
constexpr std::size_t kCutMarkRoom = 64;

std::string cutMark(std::size_t wrote) { return " [cut: the line had " + std::to_string(wrote) + " bytes]"; }

// Hands a line on as UTF-8. A line in a legacy code page grows as it becomes
// UTF-8: past kMaxLine it is cut there, and the mark states the bytes the
// program wrote (wrote), not the grown text's.
void deliver(const detail::ProcessState& s, std::string_view line, std::size_t wrote, bool cut) {
    if (!s.onLine) return;
    // a valid line goes as it is, without a copy
    if (util::isValidUtf8(line)) {
        if (!cut) s.onLine(line);
        else s.onLine(std::string(line) + cutMark(wrote));
        return;
    }
    std::string text = cp1251ToUtf8(line);
    if (cut || text.size() > kMaxLine) {
        text = util::utf8Truncate(text, kMaxLine - kCutMarkRoom);
        text += cutMark(wrote);
    }
    s.onLine(text);
}

// Removes a UTF-8 sequence cut short at the end of text.
void dropSplitCharacter(std::string& text) {
    std::size_t lead = text.size();
    while (lead > 0 && text.size() - lead < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead == 0) return;
    const auto c = static_cast<unsigned char>(text[lead - 1]);
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > 1 && text.size() - (lead - 1) < need) text.resize(lead - 1);
}

bool childExited(const detail::ProcessState& s) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Splits the output into lines. One line is kept up to kMaxLine bytes; the
// rest of an overlong line is dropped up to its line feed. Only new bytes are
// searched, so output without line feeds (progress drawn with "\r") costs
// linear time.
class LineSplitter {
public:
    explicit LineSplitter(const detail::ProcessState& s) : s(s) {}

    void feed(std::string_view chunk) {
        while (!chunk.empty()) {
            const std::size_t lf = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, lf);
            lineBytes += piece.size();
            if (!overflow) {
                const std::size_t room = kMaxLine - pending.size();
                pending.append(piece.substr(0, room));
                if (piece.size() > room) {
                    overflow = true;
                    // Cut at a character boundary: a split UTF-8 sequence
                    // would make the whole line read as CP1251. The cut
                    // leaves room for a mark that tells it.
                    pending.resize(kMaxLine - kCutMarkRoom);
                    dropSplitCharacter(pending);
                }
            }
            if (lf == std::string_view::npos) break;
            std::string_view line = pending;
            if (!line.empty() && line.back() == '\r' && !overflow) line.remove_suffix(1);
            deliver(s, line, lineBytes, overflow);
            pending.clear();
            overflow = false;
            lineBytes = 0;
            chunk.remove_prefix(lf + 1);
        }
    }

    // an unterminated tail goes out whole, carriage returns included
    void finish() {
        if (!pending.empty()) deliver(s, pending, lineBytes, overflow);
        pending.clear();
    }

private:
    const detail::ProcessState& s;
    std::string pending;
    std::size_t lineBytes = 0;  // of the line so far, the dropped rest counted
    bool overflow = false;
};

// Reads until the pipe closes, the reader is told to give up, or the child
// has exited: then only what is already in the pipe is read, so a descendant
// that keeps the pipe open cannot hold the end of the child back.
void readOutput(detail::ProcessState& s) {
    LineSplitter lines(s);
    char buf[kChunk];
    pollfd fds[3] = {{s.pipeFd, POLLIN, 0}, {s.wakeFd, POLLIN, 0}, {s.exitFd, POLLIN, 0}};
    const nfds_t count = s.exitFd >= 0 ? 3 : 2;
    bool exited = false;
    for (;;) {
        int pr = ::poll(fds, count, s.exitFd >= 0 ? -1 : kExitPollMs);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;
        if (count == 3 ? fds[2].revents != 0 : childExited(s)) {
            exited = true;
            break;
        }
        if (pr == 0) continue;
        ssize_t n = ::read(s.pipeFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lines.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        if (s.onLinesRead) s.onLinesRead();
    }
    if (exited) {
        const int flags = ::fcntl(s.pipeFd, F_GETFL);
        if (flags >= 0 && ::fcntl(s.pipeFd, F_SETFL, flags | O_NONBLOCK) == 0) {
            for (std::size_t drained = 0; drained < kMaxDrainAfterExit;) {
                ssize_t n = ::read(s.pipeFd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                drained += static_cast<std::size_t>(n);
                lines.feed(std::string_view(buf, static_cast<std::size_t>(n)));
                if (s.onLinesRead) s.onLinesRead();
            }
        }
    }
    ::close(s.pipeFd);
    s.pipeFd = -1;
    lines.finish();
    if (s.onLinesRead) s.onLinesRead();
}

void readerMain(std::shared_ptr<detail::ProcessState> s) {
    {
        std::unique_lock lock(s->mutex);
        s->ended.wait(lock, [&] { return s->handedOver; });
    }
    if (s->pipeFd >= 0) readOutput(*s);

    // Wait without reaping first, so kill() can still tell a live pid from a reused one.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
    int code = 0;
    {
        std::lock_guard lock(s->mutex);
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(s->pid, &status, 0)) < 0 && errno == EINTR) {}
        s->reaped = true;
        if (r == s->pid) code = decodeStatus(status, s->killRequested);
        s->exitCode.store(code);
        s->running.store(false);
    }
    s->ended.notify_all();
    if (s->onExit) s->onExit(code);
}

// The child's environment: ours minus removed and added names, then the additions in order.
std::vector<std::string> buildEnvironment(const Process::Options& opt) {
    auto dropped = [&](std::string_view name) {
        for (const auto& r : opt.envRemove)
            if (name == r) return true;
        for (const auto& a : opt.envAdd)
            if (name == a.first) return true;
        return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::size_t eq = entry.find('=', 1);
        std::string_view name = eq == std::string_view::npos ? entry : entry.substr(0, eq);
        if (!dropped(name)) env.emplace_back(entry);
    }
    for (const auto& [key, value] : opt.envAdd) env.push_back(key + "=" + value);
    return env;
}

} // namespace

std::string toValidUtf8(std::string_view text) {
    if (util::isValidUtf8(text)) return std::string(text);
    return cp1251ToUtf8(text);
}

std::string quoteArg(std::string_view arg) {
    if (arg.empty()) return "\"\"";
    if (arg.find_first_of(std::string_view("\t\n\v \"", 5)) == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"') out.append(slashes * 2 + 1, '\\');
        else out.append(slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, '\\');
    out += '"';
    return out;
}

Process::Process() : state(std::make_shared<detail::ProcessState>()) {}

Process::~Process() {
    if (!reader.joinable()) return;
    // A callback may drop its own Process on the reader thread: never join oneself.
    if (!state->running.load() && reader.get_id() != std::this_thread::get_id()) reader.join();
    else reader.detach();
}

bool Process::start(const Options& opt, std::string* error) {
    auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    if (reader.joinable() || state->pid != 0) return fail(programStartText(EBUSY, opt.exe, {}));

    int pipeFds[2] = {-1, -1};
    if (opt.capture) {
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail("Не удалось создать канал для вывода программы");
        state->wakeFd = ::eventfd(0, EFD_CLOEXEC);
        if (state->wakeFd < 0) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            return fail("Не удалось создать канал для вывода программы");
        }
    }

    std::string exe = util::pathToUtf8(opt.exe);
    std::vector<char*> argv;
    argv.push_back(exe.data());
    std::vector<std::string> args = opt.args;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env;
    std::vector<char*> envp;
    char** envBlock = environ;
    if (!opt.envAdd.empty() || !opt.envRemove.empty()) {
        env = buildEnvironment(opt);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        envBlock = envp.data();
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (opt.capture) {
        // dup2 clears close-on-exec on the copies only
        posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 2);
    }
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::string cwd = util::pathToUtf8(opt.cwd);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    // the child must not inherit our ignored SIGPIPE or a worker thread's blocked signals
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, exe.c_str(), &fa, &attr, argv.data(), envBlock);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (opt.capture) ::close(pipeFds[1]);

    if (rc != 0) {
        if (opt.capture) ::close(pipeFds[0]);
        if (state->wakeFd >= 0) ::close(state->wakeFd);
        state->wakeFd = -1;
        return fail(programStartText(rc, opt.exe, opt.cwd));
    }

    state->pipeFd = pipeFds[0];
    state->pid = pid;
    // The end of the game is its exit, not the end of its output.
    if (opt.capture) state->exitFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    state->onLine = onLine;
    state->onLinesRead = onLinesRead;
    state->onExit = onExit;
    state->running.store(true);
    reader = std::thread(readerMain, state);
    // Notified under the lock: once it is released this object may be gone.
    std::lock_guard lock(state->mutex);
    state->handedOver = true;
    state->ended.notify_all();
    return true;
}

void Process::kill() {
    std::lock_guard lock(state->mutex);
    if (!state->running.load() || state->reaped || state->pid <= 0) return;
    // the group: a grandchild holding the pipe must go too
    if (::kill(-state->pid, SIGKILL) == 0) state->killRequested = true;
    else if (::kill(state->pid, SIGKILL) == 0) state->killRequested = true;
}

int Process::wait() {
    if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) reader.join();
    return state->exitCode.load();
}

bool Process::running() const { return state->running.load(); }
int Process::exitCode() const { return state->exitCode.load(); }
std::uint64_t Process::pid() const { return static_cast<std::uint64_t>(state->pid); }

bool Process::waitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(state->mutex);
    return state->ended.wait_until(lock, deadline, [&] { return !state->running.load(); });
}

void Process::abandonOutput() {
    if (state->wakeFd < 0) return;
    std::uint64_t one = 1;
    ssize_t n = ::write(state->wakeFd, &one, sizeof one);
    (void)n;
}

void Process::detachReader() {
    if (reader.joinable()) reader.detach();
}

CaptureResult runCapture(const std::filesystem::path& exe, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd, int timeoutSec,
                         std::function<void(std::string_view)> onLine) {
    CaptureResult result;
    // shared with the reader, which may outlive this call when it had to be abandoned
    struct Collected {
        std::mutex mutex;
        std::string output;
    };
    auto collected = std::make_shared<Collected>();
    auto proc = std::make_shared<Process>();
    proc->onLine = [collected, onLine = std::move(onLine)](std::string_view line) {
        {
            std::lock_guard lock(collected->mutex);
            if (collected->output.size() <= kCaptureMark) {
                collected->output.append(line);
                collected->output += '\n';
            }
        }
        if (onLine) onLine(line);
    };

    Process::Options opt;
    opt.exe = exe;
    opt.args = args;
    opt.cwd = cwd;
    std::string error;
    if (!proc->start(opt, &error)) {
        result.output = std::move(error);
        return result;
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    if (!proc->waitUntil(deadline)) {
        proc->kill();
        result.timedOut = true;
        log::warn("process", "{} ran past {} s and was killed", util::pathToUtf8(exe), timeoutSec);
        if (!proc->waitUntil(std::chrono::steady_clock::now() + kDrainGrace)) {
            // something outside the child's group holds the pipe open
            proc->abandonOutput();
            if (!proc->waitUntil(std::chrono::steady_clock::now() + kReaderGrace)) {
                log::warn("process", "reader of {} did not finish; left running", util::pathToUtf8(exe));
                proc->detachReader();
                result.exitCode = 1;
                std::lock_guard lock(collected->mutex);
                result.output = collected->output;
                return result;
            }
        }
    }
    result.exitCode = proc->wait();
    std::lock_guard lock(collected->mutex);
    result.output = collected->output;
    return result;
}

} // namespace mc
