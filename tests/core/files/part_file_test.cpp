#include "core/files/part_file.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/files/files.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using mc::test::TempDir;
using mc::test::writeTextFile;

namespace {

pid_t deadPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Whether some open file holds the lock of p.
bool locked(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// A part file is its writer's own name beside the target, locked for as long
// as it is written, even when the name had to be cut; moved or discarded, the
// lock goes with it.
TEST(PartFile, EachWriterHoldsALockedFileOfItsOwn) {
    TempDir tmp;
    const fs::path target = tmp / "1.20.1.jar";
    mc::util::PartFile a = mc::util::PartFile::create(target), b = mc::util::PartFile::create(target);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a.path(), b.path());
    for (const auto* p : {&a, &b}) {
        EXPECT_EQ(p->path().parent_path(), target.parent_path());
        EXPECT_TRUE(p->path().filename().string().starts_with("1.20.1.jar.part" + std::to_string(::getpid()) + "-"))
            << p->path();
        EXPECT_TRUE(locked(p->path()));
    }
    ASSERT_EQ(std::fputs("half", a.stream()), 1);
    EXPECT_TRUE(a.closeStream());
    EXPECT_TRUE(locked(a.path()));  // closed, not yet moved: still held
    std::error_code ec;
    ASSERT_TRUE(a.moveTo(target, ec)) << ec.message();
    EXPECT_EQ(mc::util::readFile(target), "half");
    EXPECT_FALSE(locked(target));
    const fs::path bPath = b.path();
    b.discard();
    EXPECT_FALSE(fs::exists(bPath));

    // a name too long to take the suffix is cut, and its dead part still found
    const std::string longLeaf(250, 'n');
    fs::path longPath;
    {
        mc::util::PartFile longPart = mc::util::PartFile::create(tmp / longLeaf);
        ASSERT_TRUE(longPart.ok());
        longPath = longPart.path();
        EXPECT_LE(longPath.filename().string().size(), 255u);
    }  // the writer is gone; the file stays, unlocked
    ASSERT_TRUE(fs::exists(longPath));
    mc::util::removeDeadParts(tmp.path(), {longLeaf});
    EXPECT_FALSE(fs::exists(longPath));
}

// Only part files of the targets asked for, in the exact form, and only those
// whose lock can be taken, are removed: a live writer's stays whatever pid its
// name holds, and a user's look-alike names stay.
TEST(PartFile, OnlyDeadPartsOfTheTargetsAskedForAreRemoved) {
    TempDir tmp;
    const std::string dead = std::to_string(deadPid());
    struct Case {
        std::string name;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"f.bin.part" + dead + "-3", true},
        {"f.bin.part" + std::to_string(::getpid()) + "-999999", true},  // this process, but nobody writes it
        {"f.bin.part", true},                                           // an older version's name
        {"lib.jar.part" + dead + "-0", true},
        {"other.jar.part" + dead + "-3", false},                        // not asked for
        {"notes.part4000000-7", false},
        {"f.bin.part12-x", false},
        {"f.bin.part-1", false},
        {"f.bin.part12-", false},
        {"f.bin.part+1-2", false},
        {"f.bin.parts1-2", false},
        {"xf.bin.part1-2", false},
        {"f.bin.tmp1-2", false},
    };
    for (const auto& c : cases) writeTextFile(tmp / c.name, "x");
    writeTextFile(tmp / "victim", "keep");
    fs::create_symlink(tmp / "victim", tmp / ("f.bin.part" + dead + "-4"));
    fs::create_directory(tmp / ("f.bin.part" + dead + "-5"));
    // live writers: this process's own, and another process holding its lock
    mc::util::PartFile mine = mc::util::PartFile::create(tmp / "f.bin");
    ASSERT_TRUE(mine.ok());
    const fs::path held = tmp / ("f.bin.part" + dead + "-6");
    writeTextFile(held, "another's");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open(held.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);

    mc::util::removeDeadParts(tmp.path(), {"f.bin", "lib.jar", "absent.jar"});
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);

    for (const auto& c : cases) EXPECT_EQ(fs::exists(tmp / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_symlink(tmp / ("f.bin.part" + dead + "-4")));
    EXPECT_EQ(mc::util::readFile(tmp / "victim"), "keep");
    EXPECT_TRUE(fs::is_directory(tmp / ("f.bin.part" + dead + "-5")));
    EXPECT_TRUE(fs::exists(mine.path()));
    EXPECT_EQ(mc::util::readFile(held), "another's");

    // once its writer is gone, the same file is provably dead
    mc::util::removeDeadParts(tmp.path(), {"f.bin"});
    EXPECT_FALSE(fs::exists(held));
    EXPECT_TRUE(fs::exists(mine.path()));
}

} // namespace
