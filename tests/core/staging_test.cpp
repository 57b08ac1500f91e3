// Building aside and publishing in one step: staging folders, the checked
// copy, and archives that replace their target only when complete.

#include "core/files/held.h"
#include "core/files/staging.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/archive/zip.h"
#include "core/files/files.h"
#include "support/full_disk.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

using mc::test::TempDir;
using mc::test::namesIn;
using mc::test::writeTextFile;

std::string noise(std::size_t n) {
    std::mt19937 r(7);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(r());
    return s;
}

TEST(Staging, BuiltHiddenRemovedUnlessPublishedNeverOverAnything) {
    TempDir t;
    fs::path kept;
    {
        mc::util::StagingDir s(t / "instances");  // the parent is made
        ASSERT_EQ(s.error(), 0);
        EXPECT_EQ(s.path().parent_path(), t / "instances");
        EXPECT_TRUE(mc::util::isStagingName(s.path().filename().string()));
        EXPECT_EQ(s.path().filename().string()[0], '.');  // lists skip it
        writeTextFile(s.path() / "mods" / "a.jar", "a");
        kept = s.path();
    }
    EXPECT_FALSE(fs::exists(kept));  // dropped: gone with what was in it

    fs::create_directories(t / "instances" / "taken");  // empty: a plain rename would take its place
    mc::util::StagingDir s(t / "instances");
    writeTextFile(s.path() / "instance.json", "{}");
    EXPECT_EQ(s.publish(t / "instances" / "taken"), EEXIST);
    EXPECT_FALSE(s.published());
    EXPECT_TRUE(fs::is_empty(t / "instances" / "taken"));
    ASSERT_EQ(s.publish(t / "instances" / "mine"), 0);
    EXPECT_TRUE(s.published());
    EXPECT_EQ(mc::util::readFile(t / "instances" / "mine" / "instance.json"), "{}");

    // Start-up's sweep never takes one a living process holds, nor a name alike.
    mc::util::StagingDir left(t / "instances");
    writeTextFile(left.path() / "deep" / "file", "x");
    writeTextFile(t / "instances" / ".stagingfile", "not ours");
    EXPECT_EQ(mc::util::removeStagingIn(t / "instances"), 0);
    EXPECT_EQ(namesIn(t / "instances"),
              (std::set<std::string>{".stagingfile", left.path().filename().string(), "mine", "taken"}));

    // Nowhere to make it: the reason, and no folder.
    writeTextFile(t / "file", "x");
    mc::util::StagingDir bad(t / "file");
    EXPECT_EQ(bad.error(), ENOTDIR);
    EXPECT_NE(bad.publish(t / "elsewhere"), 0);
}

// The checked copy copies links as links (never what they name), leaves out
// the names it is told to, and stops at the first file it cannot read or
// write, naming it and why.
TEST(Staging, CheckedCopyKeepsLinksAndStopsAtTheFirstFailure) {
    TempDir t;
    const fs::path src = t / "src";
    writeTextFile(src / "mods" / "a.jar", "jar");
    writeTextFile(src / "logs" / "latest.log", "log");
    writeTextFile(t / "outside" / "secret", "secret");
    fs::create_directory_symlink(t / "outside", src / "linked-folder");
    fs::create_symlink(t / "outside" / "secret", src / "linked-file");
    fs::create_directories(t / "dst");
    const auto skip = [](const std::string& n) { return n == "logs"; };
    EXPECT_FALSE(mc::util::copyFolderChecked(src, t / "dst", skip, nullptr));
    EXPECT_EQ(mc::util::readFile(t / "dst" / "mods" / "a.jar"), "jar");
    EXPECT_FALSE(fs::exists(t / "dst" / "logs"));
    EXPECT_TRUE(fs::is_symlink(t / "dst" / "linked-folder"));
    EXPECT_TRUE(fs::is_symlink(t / "dst" / "linked-file"));
    EXPECT_EQ(fs::read_symlink(t / "dst" / "linked-file"), t / "outside" / "secret");

    mc::CancelToken cancel;
    cancel.cancelled = true;
    fs::create_directories(t / "dst2");
    EXPECT_THROW(mc::util::copyFolderChecked(src, t / "dst2", {}, &cancel), mc::CancelledError);

    // A read error: the file's data cannot be read.
    {
        mc::test::UnreadableFile bad(src / "mods" / "b.jar");
        if (!bad.ok()) {
            std::fprintf(stderr, "read-error row skipped: %s\n", bad.why().c_str());
        } else {
            fs::create_directories(t / "dst3");
            const auto failed = mc::util::copyFolderChecked(src, t / "dst3", {}, nullptr);
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->error, EIO);
            EXPECT_EQ(failed->path, src / "mods" / "b.jar");
        }
    }
    fs::remove(src / "mods" / "b.jar");

    // No room: the disk's reason, not a copy that looks done.
    writeTextFile(src / "saves" / "big.mca", noise(3 << 20));
    mc::test::SmallDisk disk(t / "small", 1 << 20);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    const auto failed = mc::util::copyFolderChecked(src, t / "small", {}, nullptr);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, ENOSPC);
    EXPECT_EQ(failed->path, src / "saves" / "big.mca");
}

struct ArchiveFault {
    const char* name;
    std::string text;  // what the failure says; "" for a cancel
};

// An archive written over an earlier one: a full disk, a file that cannot be
// read, a cancel while packing or while compressing, each leaves the earlier
// archive as it was and no temporary beside it.
TEST(Staging, ArchiveReplacesItsTargetOnlyWhenComplete) {
    mc::test::TempDataDir t;
    const fs::path out = t / "out";
    const std::string earlier = "the earlier archive, whole";
    for (const char* fault : {"full disk", "read error", "cancel while packing", "cancel while compressing"}) {
        SCOPED_TRACE(fault);
        const fs::path tree = t / "tree";
        fs::remove_all(tree);
        for (int i = 0; i < 20; ++i) writeTextFile(tree / ("f" + std::to_string(i)), noise(64 << 10));
        std::optional<mc::test::SmallDisk> disk;
        if (std::string(fault) == "full disk") {
            disk.emplace(out, 512 << 10);
            if (!disk->ok()) {
                std::fprintf(stderr, "row skipped: %s\n", disk->why().c_str());
                continue;
            }
        }
        writeTextFile(out / "w.zip", earlier);
        mc::CancelToken cancel;
        bool threw = false;
        bool finished = true;
        std::string why;
        {
            mc::ZipWriter w;
            ASSERT_TRUE(w.open(out / "w.zip"));
            EXPECT_EQ(mc::util::readFile(out / "w.zip"), earlier);  // opening touches nothing
            try {
                if (std::string(fault) == "cancel while packing") cancel.cancelled = true;
                w.addDirectory(tree, "w", {}, &cancel);
                // there but no file to read any more (a mount over it would be left out as a mount)
                if (std::string(fault) == "read error") {
                    fs::remove(tree / "f7");
                    fs::create_directory(tree / "f7");
                }
                if (std::string(fault) == "cancel while compressing") cancel.cancelled = true;
                finished = w.finish();
                why = mc::writeFailureText(w, "Ошибка записи архива");
            } catch (const mc::CancelledError&) {
                threw = true;
            }
        }
        if (std::string(fault).rfind("cancel", 0) == 0) {
            EXPECT_TRUE(threw);
        } else {
            EXPECT_FALSE(finished);
            EXPECT_EQ(why, disk ? "Недостаточно места на диске" : "Ошибка записи архива");
        }
        EXPECT_EQ(mc::util::readFile(out / "w.zip"), earlier);
        EXPECT_EQ(namesIn(out), std::set<std::string>{"w.zip"});
        disk.reset();
        fs::remove_all(out);
    }
}

// A process killed while it writes an archive (here by the file-size limit's
// signal, in the middle of the write) leaves the earlier archive whole; the
// temporaries it left go at the next start's sweep by their record, a dead
// process's of the older plain form when the folder is swept by name, and
// those of a live process stay.
TEST(Staging, KilledArchiveWriteLeavesTheEarlierOneAndSweepableTemporaries) {
    mc::test::TempDataDir t;
    const fs::path dir = t / "backups";
    writeTextFile(dir / "w.zip", "earlier");
    writeTextFile(t / "tree" / "big.bin", noise(4 << 20));
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit lim{256 << 10, 256 << 10};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        std::signal(SIGXFSZ, SIG_DFL);
        mc::ZipWriter w;
        if (!w.open(dir / "w.zip")) ::_exit(3);
        w.addDirectory(t / "tree", "", {}, nullptr);
        w.finish();
        ::_exit(4);  // not reached: the write passes the limit first
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(mc::util::readFile(dir / "w.zip"), "earlier");
    EXPECT_GE(namesIn(dir).size(), 2u);  // its temporaries

    EXPECT_GE(mc::util::removeUnheldTemporaries(), 1);
    EXPECT_EQ(namesIn(dir), (std::set<std::string>{"w.zip"}));

    const std::string live = "w.zip.tmp" + std::to_string(::getpid()) + "-5";
    writeTextFile(dir / live, "a save of this very process");
    writeTextFile(dir / ("w.zip.tmp" + std::to_string(child) + "-4"), "a dead one's, of the older form");
    EXPECT_EQ(mc::util::removeStaleTemporariesIn(dir), 1);
    EXPECT_EQ(namesIn(dir), (std::set<std::string>{"w.zip", live}));
}

// Archives that must not replace anything take the first free name, also when
// two finish at once.
TEST(Staging, ArchivesThatTakeANewNameNeverMeet) {
    TempDir t;
    writeTextFile(t / "a.zip", "someone's");
    auto names = [&](int n) { return t / (n == 1 ? "a.zip" : "a (" + std::to_string(n) + ").zip"); };
    std::vector<fs::path> got(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            mc::ZipWriter w;
            if (!w.open(t / "a.zip") || !w.addBytes("n.txt", std::to_string(i))) return;
            w.finishAs(names, &got[static_cast<std::size_t>(i)]);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mc::util::readFile(t / "a.zip"), "someone's");
    std::set<fs::path> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct, (std::set<fs::path>{names(2), names(3), names(4), names(5)}));
    for (int i = 0; i < 4; ++i) {
        mc::ZipReader r;
        ASSERT_TRUE(r.open(got[static_cast<std::size_t>(i)]));
        EXPECT_EQ(r.read("n.txt", 16), std::to_string(i));
    }
}

} // namespace
