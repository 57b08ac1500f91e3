// Putting a finished file or folder in place without replacing what is there,
// on file systems that take renameat2(RENAME_NOREPLACE) and on ones that
// refuse it (the rename shim preloaded into this same test program).

#include "core/files/put_in_place.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>

#include "core/archive/zip.h"
#include "core/files/files.h"
#include "support/build_paths.h"
#include "support/fixture_server.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

using mc::test::TempDir;
using mc::test::writeTextFile;

// What the table below runs on; set by the parent test in the child's
// environment.
constexpr const char* kChildMark = "OLVANE_PUT_IN_PLACE_CHILD";

std::string text(const fs::path& p) { return mc::util::readFile(p).value_or("<unreadable>"); }

// Every kind of source onto every kind of target: what is at the target is
// never replaced, a free name is taken, a refused move leaves the source.
void runTable() {
    TempDir t;
    if (const char* v = std::getenv("OLVANE_SHIM_NO_NOREPLACE"); v && *v == '1') {
        writeTextFile(t / "probe", "x");
        ASSERT_NE(::renameat2(AT_FDCWD, (t / "probe").c_str(), AT_FDCWD, (t / "probed").c_str(), RENAME_NOREPLACE), 0);
        ASSERT_EQ(errno, EINVAL) << "the shim is not in place";
    }
    struct Case {
        const char* name;
        bool folderSource;
        const char* target;  // "" free, "file", "empty folder", "folder"
        int expected;
    };
    const std::vector<Case> cases = {
        {"file to a free name", false, "", 0},
        {"file onto a file", false, "file", EEXIST},
        {"file onto an empty folder", false, "empty folder", EEXIST},
        {"folder to a free name", true, "", 0},
        {"folder onto an empty folder", true, "empty folder", EEXIST},
        {"folder onto a folder", true, "folder", EEXIST},
        {"folder onto a file", true, "file", EEXIST},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path from = t / ("from" + std::to_string(n));
        const fs::path to = t / ("to" + std::to_string(n++));
        if (c.folderSource) writeTextFile(from / "level.dat", "new");
        else writeTextFile(from, "new");
        const std::string target = c.target;
        if (target == "file") writeTextFile(to, "old");
        if (target == "empty folder") fs::create_directory(to);
        if (target == "folder") writeTextFile(to / "level.dat", "old");

        const int rc = mc::util::putInPlace(from, to);
        EXPECT_EQ(rc, c.expected) << std::strerror(rc);
        if (c.expected == 0) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
            EXPECT_EQ(text(c.folderSource ? to / "level.dat" : to), "new");
            continue;
        }
        EXPECT_EQ(text(c.folderSource ? from / "level.dat" : from), "new");
        if (target == "file") EXPECT_EQ(text(to), "old");
        if (target == "empty folder") EXPECT_TRUE(fs::is_directory(to) && fs::is_empty(to));
        if (target == "folder") EXPECT_EQ(text(to / "level.dat"), "old");
    }
    EXPECT_EQ(mc::util::putInPlace(t / "no such", t / "anything"), ENOENT);

    // An archive that must not replace an earlier one takes the next name.
    writeTextFile(t / "backup.zip", "earlier");
    mc::ZipWriter zip;
    ASSERT_TRUE(zip.open(t / "backup.zip"));
    ASSERT_TRUE(zip.addBytes("level.dat", "world"));
    fs::path written;
    ASSERT_TRUE(zip.finishAs([&](int k) { return t / (k == 1 ? "backup.zip" : "backup " + std::to_string(k) + ".zip"); },
                             &written));
    EXPECT_EQ(written, t / "backup 2.zip");
    EXPECT_EQ(text(t / "backup.zip"), "earlier");
    mc::ZipReader r;
    ASSERT_TRUE(r.open(written));
    EXPECT_EQ(r.read("level.dat", 100), "world");
}

} // namespace

// Run by PutInPlace.NeverReplacesOnAnyFileSystem in a child process; on its
// own it runs on this machine's file system.
TEST(PutInPlace, TableOnThisFileSystem) { runTable(); }

TEST(PutInPlace, NeverReplacesOnAnyFileSystem) {
    if (std::getenv(kChildMark)) GTEST_SKIP() << "the child itself";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const char* asan = std::getenv("ASAN_OPTIONS");
    struct Fs {
        const char* name;
        std::vector<std::string> env;
    };
    const std::vector<Fs> systems = {
        {"no RENAME_NOREPLACE (NFS, FUSE)", {"OLVANE_SHIM_NO_NOREPLACE=1"}},
        {"no RENAME_NOREPLACE and no hard links", {"OLVANE_SHIM_NO_NOREPLACE=1", "OLVANE_SHIM_NO_LINK=1"}},
    };
    for (const Fs& f : systems) {
        SCOPED_TRACE(f.name);
        std::vector<std::string> argv{"env", "LD_PRELOAD=" + mc::test::renameShim(),
                                      // a preloaded library comes before the sanitizer's runtime
                                      std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                          "verify_asan_link_order=0",
                                      std::string(kChildMark) + "=1"};
        argv.insert(argv.end(), f.env.begin(), f.env.end());
        argv.insert(argv.end(), {self, "--gtest_filter=PutInPlace.TableOnThisFileSystem"});
        TempDir out;
        const int rc = mc::test::runProgram(argv, out / "log");
        EXPECT_EQ(rc, 0) << text(out / "log");
        // the table really ran, and the shim really refused the flag
        EXPECT_NE(text(out / "log").find("[  PASSED  ] 1 test"), std::string::npos) << text(out / "log");
    }
}
