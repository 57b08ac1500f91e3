#include "core/files/atomic_write.h"
#include "core/files/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

using mc::test::TempDir;
using mc::test::writeTextFile;

std::string read(const fs::path& p) { return mc::util::readFile(p).value_or("<missing>"); }

std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

unsigned modeOf(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFF;
}

// Runs fn in a child process and returns its exit code (-1 on a crash).
template <class F>
int inChild(F fn) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Permission checks are bypassed by root; run fn as "nobody" then, owning `tree`.
template <class F>
int asUnprivileged(const fs::path& tree, F fn) {
    if (::geteuid() != 0) return fn();
    for (const auto& e : fs::recursive_directory_iterator(tree)) ::lchown(e.path().c_str(), 65534, 65534);
    ::lchown(tree.c_str(), 65534, 65534);
    return inChild([&] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            return 99;
        return fn();
    });
}

class UmaskGuard {
public:
    UmaskGuard() : old_(::umask(022)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(Files, WriteFileAtomicCreatesFoldersAndReplaces) {
    TempDir tmp;
    const fs::path target = tmp / "a" / "b" / "c.json";
    ASSERT_TRUE(mc::util::writeFileAtomic(target, "{\"x\":1}"));
    EXPECT_EQ(read(target), "{\"x\":1}");
    ASSERT_TRUE(mc::util::writeFileAtomic(target, std::string("bin\0\r\n", 6)));
    EXPECT_EQ(read(target), std::string("bin\0\r\n", 6));
    ASSERT_TRUE(mc::util::writeFileAtomic(target, ""));
    EXPECT_EQ(read(target), "");
    EXPECT_EQ(names(tmp / "a" / "b"), std::vector<std::string>{"c.json"}); // no temporary left behind
}

TEST(Files, WriteFileAtomicModes) {
    UmaskGuard umaskGuard;
    TempDir tmp;
    const fs::path plain = tmp / "plain.json", secret = tmp / "settings.json";
    ASSERT_TRUE(mc::util::writeFileAtomic(plain, "a"));
    EXPECT_EQ(modeOf(plain), 0644u);
    ASSERT_TRUE(mc::util::writeFileAtomic(secret, "token", mc::util::kPrivateFileMode));
    EXPECT_EQ(modeOf(secret), 0600u);
    // Replacing a world-readable file with a private one narrows it.
    ASSERT_TRUE(mc::util::writeFileAtomic(plain, "b", mc::util::kPrivateFileMode));
    EXPECT_EQ(modeOf(plain), 0600u);
    EXPECT_EQ(read(plain), "b");
}

// A temporary file left by an earlier run (here world-writable, with a foreign
// payload) is never reused as it is: the secret file is created fresh.
TEST(Files, WriteFileAtomicIgnoresStaleTemporary) {
    UmaskGuard umaskGuard;
    TempDir tmp;
    const fs::path target = tmp / "launcher_settings.json";
    // Every name of the plain "<pid>-<n>" form this process could take, left
    // with a wider mode: the write's temporary carries a random part of its
    // own, so none is reused, followed or taken away.
    const std::string prefix = target.string() + ".tmp" + std::to_string(::getpid()) + "-";
    std::vector<std::string> expected{"launcher_settings.json"};
    for (int n = 0; n < 256; ++n) {
        writeTextFile(prefix + std::to_string(n), "stale");
        ::chmod((prefix + std::to_string(n)).c_str(), 0666);
        expected.push_back(fs::path(prefix + std::to_string(n)).filename().string());
    }
    ::symlink((tmp / "elsewhere").c_str(), (prefix + "256").c_str());
    expected.push_back(fs::path(prefix + "256").filename().string());
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(mc::util::writeFileAtomic(target, "secret", mc::util::kPrivateFileMode));
    EXPECT_EQ(read(target), "secret");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(tmp.path()), expected);
}

TEST(Files, WriteFileAtomicFailureLeavesNoTemporary) {
    TempDir tmp;
    // The rename and the fallback copy both fail on a folder in the target's place.
    const fs::path dirTarget = tmp / "taken";
    writeTextFile(dirTarget / "inner.txt", "keep");
    EXPECT_FALSE(mc::util::writeFileAtomic(dirTarget, "data"));
    EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"taken"});
    EXPECT_EQ(read(dirTarget / "inner.txt"), "keep");

    // A write that runs out of room fails before the rename: the old file stays.
    const fs::path target = tmp / "state.json";
    writeTextFile(target, "old");
    int rc = inChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{100, 100};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 98;
        return mc::util::writeFileAtomic(target, std::string(1000, 'x')) ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{"state.json", "taken"}));
}

TEST(Files, WriteFileAtomicConcurrentWritersOfOneTarget) {
    TempDir tmp;
    const fs::path target = tmp / "shared.json";
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::string payload(1000 + t, static_cast<char>('a' + t));
            for (int i = 0; i < 25; ++i)
                if (!mc::util::writeFileAtomic(target, payload)) ++failures;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string result = read(target);
    ASSERT_GE(result.size(), 1000u);
    const int t = static_cast<int>(result.size()) - 1000;
    EXPECT_EQ(result, std::string(1000 + t, static_cast<char>('a' + t))); // one writer's bytes, whole
    EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"shared.json"});
}

// A whole file read or mapped: one contract.
using WholeFile = std::function<std::optional<std::string>(const std::filesystem::path&, std::uint64_t)>;
const std::vector<std::pair<std::string, WholeFile>>& wholeFileReaders() {
    static const std::vector<std::pair<std::string, WholeFile>> readers{
        {"read", [](const std::filesystem::path& p, std::uint64_t cap) { return mc::util::readFile(p, cap); }},
        {"mapped", [](const std::filesystem::path& p, std::uint64_t cap) -> std::optional<std::string> {
             const mc::util::MappedFile m(p, cap);
             if (const auto v = m.view()) return std::string(*v);
             return std::nullopt;
         }},
    };
    return readers;
}

TEST(Files, ReadFile) {
    TempDir tmp;
    std::string big(200000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
    big[65535] = '\r';
    big[65536] = '\n';
    writeTextFile(tmp / "мир" / "big.bin", big);
    writeTextFile(tmp / "empty", "");
    for (const auto& [name, read] : wholeFileReaders()) {
        SCOPED_TRACE(name);
        const auto cap = mc::util::kMaxWholeFileBytes;
        EXPECT_FALSE(read(tmp / "missing", cap).has_value());
        EXPECT_FALSE(read(tmp.path(), cap).has_value());  // a folder is not a file
        auto empty = read(tmp / "empty", cap);
        ASSERT_TRUE(empty.has_value());
        EXPECT_EQ(*empty, "");
        auto got = read(tmp / "мир" / "big.bin", cap);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), 200000u);
        EXPECT_TRUE(*got == big);
    }
}

TEST(Files, OpenFileIsCloseOnExec) {
    TempDir tmp;
    for (const char* mode : {"wb", "ab", "rb"}) {
        mc::util::FilePtr f = mc::util::openFile(tmp / "f.bin", mode);
        ASSERT_TRUE(f) << mode;
        EXPECT_TRUE(::fcntl(::fileno(f.get()), F_GETFD) & FD_CLOEXEC) << mode;
    }
    EXPECT_FALSE(mc::util::openFile(tmp / "no" / "such", "rb"));
}

TEST(Files, EnsureDir) {
    TempDir tmp;
    const fs::path deep = tmp / "x" / "y" / "z";
    EXPECT_TRUE(mc::util::ensureDir(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    writeTextFile(deep / "keep.txt", "k");
    EXPECT_TRUE(mc::util::ensureDir(deep));
    EXPECT_EQ(read(deep / "keep.txt"), "k");

    writeTextFile(tmp / "file", "f");
    EXPECT_FALSE(mc::util::ensureDir(tmp / "file"));
    EXPECT_FALSE(mc::util::ensureDir(tmp / "file" / "below"));
    EXPECT_EQ(read(tmp / "file"), "f");
}

TEST(Files, DirectorySize) {
    TempDir tmp, outside;
    EXPECT_EQ(mc::util::directorySize(tmp / "missing"), 0u);
    const fs::path dir = tmp / "world";
    writeTextFile(dir / "a", std::string(10, 'a'));
    writeTextFile(dir / "b", std::string(20, 'b'));
    writeTextFile(dir / "sub" / "c", std::string(5, 'c'));
    EXPECT_EQ(mc::util::directorySize(dir), 35u);

    // A link to a folder is not walked into; a link to a file counts its file.
    writeTextFile(outside / "huge", std::string(1000, 'h'));
    fs::create_directory_symlink(outside.path(), dir / "linked-dir");
    EXPECT_EQ(mc::util::directorySize(dir), 35u);
    writeTextFile(outside / "seven", std::string(7, 's'));
    fs::create_symlink(outside / "seven", dir / "linked-file");
    fs::create_symlink(outside / "gone", dir / "dangling");
    EXPECT_EQ(mc::util::directorySize(dir), 42u);
}

TEST(Files, RemoveAllNeverFollowsLinks) {
    TempDir tmp, outside;
    writeTextFile(outside / "precious.txt", "keep me");
    writeTextFile(outside / "deep" / "file", "keep");

    EXPECT_TRUE(mc::util::removeAll(tmp / "missing"));
    writeTextFile(tmp / "single", "x");
    EXPECT_TRUE(mc::util::removeAll(tmp / "single"));
    EXPECT_FALSE(fs::exists(tmp / "single"));

    const fs::path tree = tmp / "instance";
    writeTextFile(tree / "mods" / "a.jar", "jar");
    fs::create_directory_symlink(outside.path(), tree / "mods" / "link-out");
    fs::create_symlink(outside / "precious.txt", tree / "file-link");
    fs::create_directory_symlink(outside / "deep", tree / "deep-link");
    EXPECT_TRUE(mc::util::removeAll(tree));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));

    // The named path itself being a link: only the link goes.
    fs::create_directory_symlink(outside.path(), tmp / "top-link");
    EXPECT_TRUE(mc::util::removeAll(tmp / "top-link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "top-link")));

    EXPECT_EQ(read(outside / "precious.txt"), "keep me");
    EXPECT_EQ(read(outside / "deep" / "file"), "keep");
    EXPECT_EQ(names(outside.path()), (std::vector<std::string>{"deep", "precious.txt"}));
}

TEST(Files, RemoveAllCopesWithReadOnlyEntries) {
    TempDir tmp;
    const fs::path tree = tmp / "world";
    writeTextFile(tree / "region" / "r.0.0.mca", "data");
    writeTextFile(tree / "region" / "r.0.1.mca", "data");
    writeTextFile(tree / "locked" / "deeper" / "f", "f");
    writeTextFile(tree / "level.dat", "lvl");
    ::chmod((tree / "level.dat").c_str(), 0444);
    ::chmod((tree / "region" / "r.0.0.mca").c_str(), 0444);
    ::chmod((tree / "locked" / "deeper").c_str(), 0000);
    ::chmod((tree / "region").c_str(), 0555);
    ::chmod((tree / "locked").c_str(), 0500);

    // The first attempt fails without root's privileges; the second adds
    // owner permissions and succeeds.
    int rc = asUnprivileged(tmp.path(), [&] { return mc::util::removeAll(tree) ? 0 : 1; });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(fs::exists(tree));
}

TEST(Files, RemoveAllReportsWhatIsLeft) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up a folder the test user cannot write";
    TempDir tmp;
    const fs::path fenced = tmp / "fenced";
    writeTextFile(fenced / "item" / "file", "x");
    for (const auto& e : fs::recursive_directory_iterator(fenced / "item")) ::lchown(e.path().c_str(), 65534, 65534);
    ::lchown((fenced / "item").c_str(), 65534, 65534);
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod(fenced.c_str(), 0755); // owned by root: nobody may not remove "item" from it
    int rc = inChild([&] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            return 99;
        return mc::util::removeAll(fenced / "item") ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(fs::exists(fenced / "item"));
    EXPECT_EQ(modeOf(fenced), 0755u); // nothing outside the tree was touched
}

TEST(Files, CopyTree) {
    TempDir tmp;
    const fs::path src = tmp / "src", dst = tmp / "out" / "dst";
    writeTextFile(src / "bin" / "java", "#!/bin/sh\n");
    ::chmod((src / "bin" / "java").c_str(), 0755);
    writeTextFile(src / "lib" / "modules", "mod");
    writeTextFile(src / "release", "new");
    ::mkdir((src / "empty").c_str(), 0755);

    ASSERT_TRUE(mc::util::copyTree(src, dst, true));
    EXPECT_EQ(read(dst / "bin" / "java"), "#!/bin/sh\n");
    EXPECT_EQ(modeOf(dst / "bin" / "java"), 0755u);
    EXPECT_EQ(read(dst / "lib" / "modules"), "mod");
    EXPECT_TRUE(fs::is_directory(dst / "empty"));
    EXPECT_EQ(names(dst), (std::vector<std::string>{"bin", "empty", "lib", "release"}));

    writeTextFile(src / "release", "newer");
    writeTextFile(dst / "release", "old");
    EXPECT_TRUE(mc::util::copyTree(src, dst, false));
    EXPECT_EQ(read(dst / "release"), "old");
    EXPECT_TRUE(mc::util::copyTree(src, dst, true));
    EXPECT_EQ(read(dst / "release"), "newer");

    // A single file lands in the folder under its own name.
    writeTextFile(tmp / "one.txt", "1");
    EXPECT_TRUE(mc::util::copyTree(tmp / "one.txt", tmp / "single", false));
    EXPECT_EQ(read(tmp / "single" / "one.txt"), "1");

    EXPECT_FALSE(mc::util::copyTree(tmp / "missing", tmp / "single", true));
}

TEST(Files, CopyTreeNeverCopiesThroughLinks) {
    TempDir tmp, outside;
    writeTextFile(outside / "secret.txt", "outside");
    const fs::path src = tmp / "src", dst = tmp / "dst";
    writeTextFile(src / "real.txt", "real");
    fs::create_directory_symlink(outside.path(), src / "link-out");
    fs::create_symlink("real.txt", src / "rel-link");

    ASSERT_TRUE(mc::util::copyTree(src, dst, false));
    ASSERT_TRUE(fs::is_symlink(dst / "link-out"));
    EXPECT_EQ(fs::read_symlink(dst / "link-out"), outside.path());
    EXPECT_EQ(fs::read_symlink(dst / "rel-link"), "real.txt");
    // Copying again with overwrite replaces the links, still as links.
    ASSERT_TRUE(mc::util::copyTree(src, dst, true));
    EXPECT_TRUE(fs::is_symlink(dst / "link-out"));
    EXPECT_EQ(names(outside.path()), std::vector<std::string>{"secret.txt"});

    // A link already in the destination is not written through either.
    const fs::path src2 = tmp / "src2", dst2 = tmp / "dst2";
    writeTextFile(src2 / "config" / "a.cfg", "new");
    writeTextFile(src2 / "file.txt", "new");
    ::mkdir(dst2.c_str(), 0755);
    fs::create_directory_symlink(outside.path(), dst2 / "config");
    fs::create_symlink(outside / "secret.txt", dst2 / "file.txt");
    EXPECT_FALSE(mc::util::copyTree(src2, dst2, true)); // "config" cannot become a folder
    EXPECT_EQ(read(outside / "secret.txt"), "outside");
    EXPECT_EQ(names(outside.path()), std::vector<std::string>{"secret.txt"});
    EXPECT_FALSE(fs::is_symlink(dst2 / "file.txt"));
    EXPECT_EQ(read(dst2 / "file.txt"), "new");
}

TEST(Files, CopyTreeIntoItself) {
    TempDir tmp;
    writeTextFile(tmp / "a" / "f", "f");
    EXPECT_TRUE(mc::util::copyTree(tmp / "a", tmp / "a" / "copy", false));
    EXPECT_EQ(read(tmp / "a" / "copy" / "f"), "f");
    EXPECT_FALSE(fs::exists(tmp / "a" / "copy" / "copy"));
}

TEST(Files, PathsAndProgram) {
    const std::string text = "/home/игрок/.olvanelauncher/instances/Мой мир/saves";
    const fs::path p = mc::util::utf8ToPath(text);
    EXPECT_EQ(p.native(), text);
    EXPECT_EQ(mc::util::pathToUtf8(p), text);
    EXPECT_EQ(mc::util::pathToUtf8(fs::path()), "");
    EXPECT_EQ(mc::util::utf8ToPath("natives/lwjgl.so").native(), "natives/lwjgl.so");

    const fs::path exe = mc::util::exePath();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_TRUE(fs::equivalent(exe, "/proc/self/exe"));
}

} // namespace

namespace {

// A fresh pid that no process holds any more.
pid_t deadPid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

} // namespace

// Whole-file reads take only regular files and stop at a cap: a FIFO in the
// file's place must not hang us, a huge file must not be read into memory.
TEST(Files, ReadFileOnlyRegularFilesWithinTheCap) {
    TempDir tmp;
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    writeTextFile(tmp / "small", std::string(1000, 'x'));
    // A sparse file past the default cap costs no memory to refuse.
    {
        mc::util::FilePtr f = mc::util::openFile(tmp / "huge", "wb");
        ASSERT_TRUE(f);
        ASSERT_EQ(::ftruncate(::fileno(f.get()), static_cast<off_t>(mc::util::kMaxWholeFileBytes + 1)), 0);
    }
    for (const auto& [name, read] : wholeFileReaders()) {
        SCOPED_TRACE(name);
        const auto cap = mc::util::kMaxWholeFileBytes;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(read(tmp / "fifo", cap).has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_TRUE(read(tmp / "small", 1000).has_value());
        EXPECT_FALSE(read(tmp / "small", 999).has_value());
        EXPECT_FALSE(read(tmp / "huge", cap).has_value());
    }
}

// Removal climbs back through ".." instead of holding a descriptor per level,
// so trees deeper than the descriptor limit go, links inside still untouched.
TEST(Files, RemoveAllDeepTree) {
    TempDir tmp;
    writeTextFile(tmp / "outside" / "keep.txt", "keep");
    const int levels = 3000;
    int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::mkdirat(fd, "deep", 0755), 0);
    int cur = ::openat(fd, "deep", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(::mkdirat(cur, "d", 0755), 0);
        if (i % 500 == 0) {
            ASSERT_EQ(::symlinkat((tmp / "outside").c_str(), cur, "link"), 0);
            int f = ::openat(cur, "file", O_WRONLY | O_CREAT, 0644);
            ::close(f);
        }
        int next = ::openat(cur, "d", O_RDONLY | O_DIRECTORY);
        ::close(cur);
        ASSERT_GE(next, 0);
        cur = next;
    }
    ::close(cur);
    // Fewer descriptors than levels: one per level would fail.
    struct rlimit old {};
    ::getrlimit(RLIMIT_NOFILE, &old);
    struct rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool removed = mc::util::removeAll(tmp / "deep");
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_TRUE(removed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "deep")));
    EXPECT_EQ(read(tmp / "outside" / "keep.txt"), "keep");
}

// Two programs saving one file: unique temporaries, no rewriting in place, so
// a reader only ever sees one writer's whole bytes.
TEST(Files, TwoProcessesSavingOneFileNeverTearIt) {
    TempDir tmp;
    const fs::path target = tmp / "launcher_settings.json";
    const std::string a(20000, 'a'), b(30000, 'b');
    ASSERT_TRUE(mc::util::writeFileAtomic(target, a));
    // Both writers are forked before any other thread exists: a fork while
    // another thread holds the allocator's lock leaves the child hung.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    auto startWriter = [&](const std::string& payload) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            char c;
            if (::read(go[0], &c, 1) < 0) ::_exit(2);  // end of file is the start signal
            int failed = 0;
            for (int i = 0; i < 400; ++i)
                if (!mc::util::writeFileAtomic(target, payload)) ++failed;
            ::_exit(failed == 0 ? 0 : 1);
        }
        return pid;
    };
    const pid_t pidA = startWriter(a), pidB = startWriter(b);
    ASSERT_GT(pidA, 0);
    ASSERT_GT(pidB, 0);
    ::close(go[0]);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string got = read(target);
            if (got != a && got != b) ++torn;
            ++reads;
        }
    });
    ::close(go[1]);  // end of file releases both writers at once
    auto codeOf = [](pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const int codeA = codeOf(pidA), codeB = codeOf(pidB);
    done = true;
    reader.join();
    EXPECT_EQ(codeA, 0);
    EXPECT_EQ(codeB, 0);
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"launcher_settings.json"});
}

// Temporaries of a killed run go at the next load; a live writer's stay.
TEST(Files, StaleTemporariesOfDeadProcessesAreRemoved) {
    TempDir tmp;
    const fs::path target = tmp / "profiles.json";
    const std::string dead = target.string() + ".tmp" + std::to_string(deadPid()) + "-3";
    const std::string live = target.string() + ".tmp" + std::to_string(::getppid()) + "-0";
    const std::string mine = target.string() + ".tmp" + std::to_string(::getpid()) + "-7";
    for (const auto& p : {dead, live, mine}) writeTextFile(p, "x");
    writeTextFile(tmp / "other.json.tmp1-1", "x");
    writeTextFile(tmp / "profiles.json.tmpx-1", "x");
    mc::util::removeStaleTemporaries(target);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(tmp / "other.json.tmp1-1"));
    EXPECT_TRUE(fs::exists(tmp / "profiles.json.tmpx-1"));
}

