/*
 * Gives tests surroundings of their own: temporary folders, a wall clock they control, jobs run to
 * their end, and small file helpers. TempDataDir builds on TempDir and points the launcher's paths
 * and log into that folder. Fake time sits in one file-wide atomic that FakeClock objects share,
 * while the waiting loops here run on real time. offlineEnv puts the folder from
 * standInDialogTools at the front of PATH, and the job helpers turn a job's end into values a test
 * can compare.
 */
#include "support/test_env.h"

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/jobs.h"
#include "core/base/log.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "support/closed_port.h"

namespace fs = std::filesystem;

namespace mc::test {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "olvane-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs tmpl's own writable buffer, and tmpl holds
    // the real name only after this call.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    dir = tmpl;
}

TempDir::~TempDir() { util::removeAll(dir); }

TempDataDir::TempDataDir() {
    paths::init(path());
    log::openFile(logFile());
}

// This body runs before ~TempDir, so the log is closed by the time its folder is removed.
TempDataDir::~TempDataDir() { log::closeFile(); }

fs::path TempDataDir::logFile() const { return path() / "launcher_logs" / "launcher.log"; }

std::string TempDataDir::readLog() const { return util::readFile(logFile()).value_or(std::string()); }

namespace {
// Trivially destructible, so a straggling thread reading the clock at exit is harmless.
std::atomic<std::int64_t> fakeNowMs{0};
} // namespace

FakeClock::FakeClock(std::int64_t startMs) {
    fakeNowMs.store(startMs);
    // The lambda captures nothing and reads the shared atomic, so it does not depend on this
    // object's lifetime. A second FakeClock resets the time for the first as well.
    util::setClockForTesting([] { return fakeNowMs.load(); });
}

FakeClock::~FakeClock() { util::setClockForTesting({}); }

void FakeClock::advance(std::int64_t ms) { fakeNowMs.fetch_add(ms); }
void FakeClock::set(std::int64_t ms) { fakeNowMs.store(ms); }
std::int64_t FakeClock::now() const { return fakeNowMs.load(); }

bool drainMainUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        drainMainThread();
        // Tested after a drain and before the deadline, so even a zero timeout gives one drain and
        // one check.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

fs::path standInDialogTools() {
    // one folder for the whole test program, removed at its exit
    static const TempDir dir;
    // The lambda runs once, after dir exists; later calls only return the folder. writeTextFile
    // sets no execute bit, hence the permissions call.
    static const bool made = [] {
        // answers at once, as a user who clicked OK would; notes its arguments where a test asks
        const std::string script =
            "#!/bin/sh\n[ -n \"$OLVANE_TEST_DIALOG_LOG\" ] && printf '%s\\n' \"$0\" \"$@\" >>\"$OLVANE_TEST_DIALOG_LOG\"\nexit 0\n";
        for (const char* name : {"zenity", "kdialog"}) {
            writeTextFile(dir / name, script);
            fs::permissions(dir / name, fs::perms::owner_all);
        }
        return true;
    }();
    (void)made;
    return dir.path();
}

std::vector<std::pair<std::string, std::string>> offlineEnv() {
    const std::string closed = closedUrl();
    // An unset or empty PATH becomes /usr/bin:/bin; an empty entry after the colon would mean the
    // current folder.
    const char* path = std::getenv("PATH");
    return {{"https_proxy", closed},
            {"http_proxy", closed},
            {"all_proxy", closed},
            {"no_proxy", "127.0.0.0/8,localhost,::1"},
            {"PATH", standInDialogTools().string() + ":" + (path && *path ? path : "/usr/bin:/bin")}};
}

void writeTextFile(const fs::path& p, const std::string& bytes) {
    if (p.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(p.parent_path(), ec);
    }
    util::FilePtr f = util::openFile(p, "wb");
    if (!f) throw std::runtime_error("cannot open " + p.string());
    // fflush pushes the buffered bytes out here, where a full disk can still be reported by a
    // throw.
    if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size() || std::fflush(f.get()) != 0)
        throw std::runtime_error("cannot write " + p.string());
}

std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

JobOutcome jobOutcomeOf(const std::function<void()>& f) {
    // f is captured by reference, so this function must wait until the job is done with it. The
    // wait has no time limit and does not drain the main-thread queue, so work that needs that
    // queue drained would hang here.
    auto job = JobManager::instance().start("test", [&f](Job&) { f(); });
    while (job->running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {static_cast<int>(job->state()), job->message()};
}

std::string warningOf(const std::function<void()>& f) {
    const JobOutcome o = jobOutcomeOf(f);
    EXPECT_EQ(o.state, static_cast<int>(JobState::Done)) << o.message;
    return o.message;
}

std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    // An error ends the loop and keeps the names gathered so far; a missing folder gives an empty
    // set.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.insert(it->path().filename().string());
    return out;
}

std::vector<fs::path> partFilesBelow(const fs::path& dir) {
    // The whole name must match: "a.jar.part", "a.jar.part12-3" and "a.jar.part12-3-x9" do,
    // "a.jar.part12" and "a.partial" do not.
    static const std::regex part(R"(.*\.part([0-9]+-[0-9]+(-[0-9a-z]+)?)?)");
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (std::regex_match(it->path().filename().string(), part)) out.push_back(it->path());
    return out;
}

} // namespace mc::test
