// The roads that remove, measure or pack a folder never cross into another
// mount: a folder mounted inside (or the thing itself, a mount point) stays
// whole and is named. The mounts are made in a private mount namespace of a
// child run of this program, so nothing outside it ever sees them.

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/archive/zip.h"
#include "core/files/files.h"
#include "core/files/held.h"
#include "core/files/paths.h"
#include "core/files/process.h"
#include "instances/instance_store.h"
#include "instances/maintenance.h"
#include "instances/worlds.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kChildTest = "MountRoads.DISABLED_InAPrivateMountNamespace";

// Files of someone else's, on the mounted folder.
const std::vector<std::string> kTheirs = {"precious.txt", "deep/inside/file.bin"};

fs::path mountNamespace() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/ns/mnt", ec);
}

// The parent names its own namespace: the child runs the rows only in another.
bool inAPrivateNamespace() {
    const char* parent = std::getenv("OLVANE_MOUNT_ROWS");
    return parent && *parent && !mountNamespace().empty() && mountNamespace() != fs::path(parent);
}

// A bind mount of from at at, undone when it ends.
class BindMount {
public:
    BindMount(const fs::path& from, const fs::path& at) : at_(at) {
        fs::create_directories(at);
        ok_ = ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() {
        if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool ok() const { return ok_; }

private:
    fs::path at_;
    bool ok_ = false;
};

} // namespace

TEST(MountRoads, NeverCrossIntoAMount) {
    if (mc::runCapture("unshare", {"--mount", "--propagation", "private", "true"}, {}, 60).exitCode != 0)
        GTEST_SKIP() << "no private mount namespace may be made here (unshare --mount is refused): mount rows not run";
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const mc::CaptureResult r = mc::runCapture(
        "env", {"OLVANE_MOUNT_ROWS=" + mountNamespace().string(), "unshare", "--mount", "--propagation", "private", self.string(),
                "--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + kChildTest},
        {}, 600);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// Run by the test above, in its private mount namespace.
TEST(MountRoads, DISABLED_InAPrivateMountNamespace) {
    if (!inAPrivateNamespace()) GTEST_SKIP() << "only in the private mount namespace MountRoads.NeverCrossIntoAMount makes";
    mc::test::TempDataDir data;
    struct Road {
        const char* what;
        fs::path thing;  // below the data folder
        // runs the road; the mounts it named
        std::function<std::vector<fs::path>(const fs::path& thing)> run;
        // the thing a mount point stays, and only what is ours in it goes
        bool clearsInside = false;
    };
    const Road roads[] = {
        {"deleting an instance", "instances/inst",
         [](const fs::path&) {
             std::vector<fs::path> mounts;
             EXPECT_FALSE(mc::InstanceStore::instance().remove("inst", nullptr, &mounts));
             return mounts;
         }},
        {"deleting a world", "saves/w",
         [](const fs::path& thing) {
             mc::saves::World w;
             w.path = thing;
             w.folder = "w";
             const mc::util::Removal r = mc::saves::remove(w);
             EXPECT_FALSE(r.gone);
             return r.mounts;
         }},
        {"clearing the cache, in cache", "cache", [](const fs::path&) { return mc::maint::clearCache().mounts; },
         true},
        {"clearing the cache, in temp", "temp", [](const fs::path&) { return mc::maint::clearCache().mounts; }, true},
    };
    for (const Road& road : roads) {
        for (const bool itself : {false, true}) {
            SCOPED_TRACE(std::string(road.what) + (itself ? ", the thing itself a mount point" : ", a mount inside"));
            mc::test::TempDir elsewhere;
            for (const auto& n : kTheirs) mc::test::writeTextFile(elsewhere / n, "not ours");
            const fs::path thing = data / road.thing;
            mc::test::writeTextFile(thing / "ours.txt", "ours");
            const fs::path at = itself ? thing : thing / "mounted";
            BindMount mount(elsewhere.path(), at);
            ASSERT_TRUE(mount.ok()) << "mount: " << std::strerror(errno);
            ASSERT_TRUE(mc::util::isMountPoint(at));

            const std::vector<fs::path> named = road.run(thing);

            for (const auto& n : kTheirs) EXPECT_EQ(mc::util::readFile(elsewhere / n), "not ours") << n;
            if (itself && road.clearsInside) {
                EXPECT_TRUE(named.empty());
                EXPECT_TRUE(mc::util::isMountPoint(at));
                continue;
            }
            ASSERT_EQ(named.size(), 1u);
            EXPECT_TRUE(fs::equivalent(named.front(), at));
            if (!itself) {
                EXPECT_FALSE(fs::exists(thing / "ours.txt"));
            }
        }
    }

    // A RAM disk mounted at temp or cache stays mounted, and what is ours in
    // it goes (a dead run's recorded temporary, the launcher's own 0700
    // folder); what is not known as ours stays; nothing is told as left.
    for (const char* name : {"temp", "cache"}) {
        SCOPED_TRACE(std::string("a tmpfs at ") + name);
        const fs::path at = data / name;
        fs::remove_all(at);
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0) {
            ADD_FAILURE() << "mount tmpfs: " << std::strerror(errno);
            continue;
        }
        fs::path ours;
        mc::util::HeldTemporary dead;
        if (std::string(name) == "temp") {
            dead = mc::util::HeldTemporary::fresh(at, "jre-21", "-", mc::util::HeldTemporary::Kind::Folder);
            ours = dead.path();
            mc::test::writeTextFile(ours / "archive.zip", std::string(1000, 'j'));
            dead.made();
            dead.abandon();
        } else {
            ours = at / "installers";
            ASSERT_TRUE(mc::paths::ensurePrivateDir(ours));
            mc::test::writeTextFile(ours / "forge-installer.jar", std::string(1000, 'f'));
        }
        mc::test::writeTextFile(at / "unknown.txt", "not known as ours");
        const mc::maint::CacheClearing done = mc::maint::clearCache();
        EXPECT_TRUE(done.mounts.empty());
        EXPECT_EQ(done.bytes, 1000u);
        EXPECT_NE(std::find(done.foreign.begin(), done.foreign.end(), at), done.foreign.end());
        EXPECT_FALSE(fs::exists(ours));
        EXPECT_EQ(mc::util::readFile(at / "unknown.txt"), "not known as ours");
        EXPECT_TRUE(mc::util::isMountPoint(at));
        ::umount2(at.c_str(), MNT_DETACH);
    }

    // the size and the archive of a world leave a mount inside out
    mc::test::TempDir elsewhere;
    mc::test::writeTextFile(elsewhere / "big.bin", std::string(5000, 'x'));
    const fs::path world = data / "saves" / "sized";
    mc::test::writeTextFile(world / "level.dat", std::string(100, 'l'));
    BindMount mount(elsewhere.path(), world / "region");
    ASSERT_TRUE(mount.ok());
    EXPECT_EQ(mc::util::directorySize(world), 100u);
    mc::saves::World w;
    w.path = world;
    w.folder = "sized";
    mc::ArchiveReport report;
    const fs::path zip = data / "sized.zip";
    mc::saves::exportZip(w, zip, nullptr, &report);
    EXPECT_EQ(report.mounts, std::vector<std::string>{"sized/region"});
    mc::ZipReader reader;
    ASSERT_TRUE(reader.open(zip));
    for (const auto& e : reader.entries()) EXPECT_EQ(e.name.find("big.bin"), std::string::npos) << e.name;
    EXPECT_NE(mc::archiveReportText(report).find("sized/region"), std::string::npos);
}
