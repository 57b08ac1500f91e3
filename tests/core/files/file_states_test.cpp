// What a whole-file read met (bytes, nothing, or something it could not
// read), the writes that never make a deleted thing again, and the write
// that keeps a linked file linked.

#include "core/files/atomic_write.h"
#include "core/files/files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/files/paths.h"
#include "core/files/staging.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

using mc::util::FileRead;
using mc::test::TempDir;
using mc::test::writeTextFile;

// Each name is read with a cap of 50 bytes, and the state, bytes and error code are checked
// together. A caller can then tell a file it may create from one that exists but could not be
// read.
TEST(FileStates, ReadTellsAbsentUnreadableAndEmptyApart) {
    TempDir t;
    writeTextFile(t / "empty", "");
    writeTextFile(t / "text", "abc");
    writeTextFile(t / "large", std::string(100, 'x'));
    fs::create_directory(t / "folder");
    fs::create_symlink(t / "nowhere", t / "dangling");
    fs::create_symlink(t / "text", t / "link");
    // Nobody opens this FIFO for writing, so an ordinary blocking open for reading would hang the
    // test.
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
    struct Case {
        const char* name;
        FileRead::State state;
        std::string bytes;
    };
    // A path below a missing folder and a path below a regular file both count as absent, although
    // the system reports them with different errors. The 100-byte file exceeds the cap and yields
    // no bytes at all, not its first 50.
    const std::vector<Case> cases = {
        {"empty", FileRead::State::Read, ""},
        {"text", FileRead::State::Read, "abc"},
        {"link", FileRead::State::Read, "abc"},
        {"missing", FileRead::State::Absent, ""},
        {"missing/below", FileRead::State::Absent, ""},
        {"text/below", FileRead::State::Absent, ""},
        {"folder", FileRead::State::Unreadable, ""},
        {"fifo", FileRead::State::Unreadable, ""},     // never blocks, never taken for empty
        {"dangling", FileRead::State::Unreadable, ""},  // a link is there, naming nothing
        {"large", FileRead::State::Unreadable, ""},     // past the cap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileRead r = mc::util::readFileChecked(t / c.name, 50);
        EXPECT_EQ(r.state, c.state);
        EXPECT_EQ(r.bytes, c.bytes);
        // The error code is set only for the unreadable state; absence is an answer of its own and
        // leaves it at zero.
        EXPECT_EQ(r.error != 0, c.state == FileRead::State::Unreadable);
        // The simpler readFile folds absent and unreadable into one empty optional, while an empty
        // file still gives a value.
        EXPECT_EQ(mc::util::readFile(t / c.name, 50).has_value(), c.state == FileRead::State::Read);
    }
}

// An atomic write creates missing parent folders only inside an instance or world that exists.
// Otherwise a late save would bring back part of something the user had deleted.
TEST(FileStates, WritesNeverMakeAThingsRootAgain) {
    mc::test::TempDataDir data;
    const fs::path inst = mc::paths::instancesDir() / "abc";
    struct Case {
        const char* name;
        fs::path file;
        bool written;
    };
    // Only the instance "abc" and its "World" exist beforehand; "Gone" and "gone" are never
    // created, so they stand for deleted ones.
    fs::create_directories(inst / "saves" / "World");
    const std::vector<Case> cases = {
        {"inside an instance", inst / "mods" / "deep" / "x", true},
        {"inside a world", inst / "saves" / "World" / "data" / "x", true},
        {"a world that is not there", inst / "saves" / "Gone" / "level.dat", false},
        {"an instance that is not there", mc::paths::instancesDir() / "gone" / "mods" / "x", false},
        {"into the instances folder", mc::paths::instancesDir() / "x.json", true},
        {"Vanilla's world that is not there", data / "saves" / "Gone" / "level.dat", false},
        {"Vanilla's saves folder", data / "saves" / "x", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mc::util::writeFileAtomic(c.file, "x"), c.written);
        EXPECT_EQ(fs::exists(c.file), c.written);
        if (!c.written) EXPECT_EQ(errno, ENOENT);
    }
    // A refused write must also leave no empty folders on the way to its file.
    EXPECT_FALSE(fs::exists(inst / "saves" / "Gone"));
    EXPECT_FALSE(fs::exists(mc::paths::instancesDir() / "gone"));
    // The staging folder of a road into a deleted instance is not made either.
    mc::util::StagingDir staged(mc::paths::instancesDir() / "gone" / "saves");
    // The staging folder reports its failure through error() instead of throwing from the
    // constructor.
    EXPECT_EQ(staged.error(), ENOENT);
    EXPECT_FALSE(fs::exists(mc::paths::instancesDir() / "gone"));
}

// Writing atomically replaces a name, which on a link would swap the link itself for a plain file.
// These checks require the chain to be followed first and the file at its end to be replaced.
TEST(FileStates, AWriteThroughALinkReplacesTheFileItNames) {
    TempDir t;
    writeTextFile(t / "shared" / "options.txt", "old");
    // The mode is set explicitly, independent of the umask, so the later check can tell whether
    // the replacement took over the old file's permissions.
    ASSERT_EQ(::chmod((t / "shared" / "options.txt").c_str(), 0664), 0);
    fs::create_directories(t / "game");
    // A relative target is resolved from the link's own folder: "game" plus
    // "../shared/options.txt" leads to the shared file, whatever the working directory is.
    fs::create_symlink("../shared/options.txt", t / "game" / "options.txt");  // relative, as users make them
    fs::create_symlink(t / "game" / "options.txt", t / "game" / "twice.txt");  // a link to a link
    fs::create_symlink(t / "nofolder" / "x.txt", t / "game" / "lost.txt");
    // The link names itself, so following it never reaches a file.
    fs::create_symlink(t / "game" / "loop", t / "game" / "loop");

    ASSERT_TRUE(mc::util::writeFileAtomicThroughLink(t / "game" / "options.txt", "new"));
    EXPECT_TRUE(fs::is_symlink(t / "game" / "options.txt"));
    EXPECT_EQ(mc::util::readFile(t / "shared" / "options.txt"), "new");
    // The mask leaves just the nine read, write and execute bits to compare.
    EXPECT_EQ(fs::status(t / "shared" / "options.txt").permissions() & fs::perms::all,
              fs::perms(0664));
    // Two hops are followed here, from twice.txt to options.txt in "game" and on to the shared
    // file. Both links must survive, and the second write replaces "new" with "newer".
    ASSERT_TRUE(mc::util::writeFileAtomicThroughLink(t / "game" / "twice.txt", "newer"));
    EXPECT_TRUE(fs::is_symlink(t / "game" / "twice.txt"));
    EXPECT_EQ(mc::util::readFile(t / "shared" / "options.txt"), "newer");

    // The link's folder is the user's: never made; a loop is no file.
    std::error_code why;
    EXPECT_FALSE(mc::util::writeFileAtomicThroughLink(t / "game" / "lost.txt", "x", &why));
    // The missing folder is reported as ENOENT, in contrast to writeFileAtomic on a plain path,
    // which may create parents.
    EXPECT_EQ(why.value(), ENOENT);
    EXPECT_FALSE(fs::exists(t / "nofolder"));
    EXPECT_FALSE(mc::util::writeFileAtomicThroughLink(t / "game" / "loop", "x", &why));
    EXPECT_EQ(why.value(), ELOOP);
    // A plain file is written as writeFileAtomic writes it.
    ASSERT_TRUE(mc::util::writeFileAtomicThroughLink(t / "game" / "plain.txt", "p"));
    EXPECT_EQ(mc::util::readFile(t / "game" / "plain.txt"), "p");
    // Nothing left beside either file.
    EXPECT_EQ(std::distance(fs::directory_iterator(t / "shared"), fs::directory_iterator()), 1);
}

} // namespace
