// The roads that remove, measure or pack a folder never cross into another
// mount: a folder mounted inside (or the thing itself, a mount point) stays
// whole and is named. What only looks like another mount by its device
// number (a file on an overlay whose layers lie on two file systems, a btrfs
// subvolume) is no mount: those roads take it whole. The mounts are made in
// a private mount namespace of a child run of this program, so nothing
// outside it ever sees them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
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
constexpr const char* kLayersChildTest = "MountRoads.DISABLED_LayersAndSubvolumesInAPrivateMountNamespace";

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

// A file system mounted at at while alive; why() says why not.
class Mounted {
public:
    Mounted(const char* type, const fs::path& at, const std::string& options, const char* source = nullptr)
        : at_(at) {
        fs::create_directories(at);
        ok_ = ::mount(source ? source : type, at.c_str(), type, 0, options.c_str()) == 0;
        if (!ok_) why_ = std::string(type) + " (" + options + "): " + std::strerror(errno);
    }
    // Through mount(8): a file system in an image file on a loop device,
    // which goes with the unmount.
    Mounted(const fs::path& image, const fs::path& at) : at_(at) {
        fs::create_directories(at);
        const mc::CaptureResult r = mc::runCapture("mount", {"-o", "loop", image.string(), at.string()}, {}, 60);
        ok_ = r.exitCode == 0;
        if (!ok_) why_ = "mount -o loop: " + r.output;
    }
    ~Mounted() {
        if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

private:
    fs::path at_;
    bool ok_ = false;
    std::string why_;
};

// Runs the disabled test child in a private mount namespace of a child run.
void runInAPrivateMountNamespace(const char* child) {
    if (mc::runCapture("unshare", {"--mount", "--propagation", "private", "true"}, {}, 60).exitCode != 0)
        GTEST_SKIP() << "no private mount namespace may be made here (unshare --mount is refused): mount rows not run";
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const mc::CaptureResult r = mc::runCapture(
        "env", {"OLVANE_MOUNT_ROWS=" + mountNamespace().string(), "unshare", "--mount", "--propagation", "private", self.string(),
                "--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + child},
        {}, 600);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
    // rows a machine could not make are told, not hidden
    for (std::size_t at = r.output.find("ROW NOT RUN: "); at != std::string::npos; at = r.output.find("ROW NOT RUN: ", at + 1))
        std::cout << r.output.substr(at, r.output.find('\n', at) - at) << "\n";
}

// A btrfs subvolume named name below the folder parent.
bool makeSubvolume(const fs::path& parent, const std::string& name) {
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    btrfs_ioctl_vol_args args{};
    name.copy(args.name, sizeof args.name - 1);
    const bool ok = ::ioctl(fd, BTRFS_IOC_SUBVOL_CREATE, &args) == 0;
    ::close(fd);
    return ok;
}

// The names in an archive.
std::set<std::string> entriesOf(const fs::path& zip) {
    mc::ZipReader reader;
    std::set<std::string> names;
    if (!reader.open(zip)) return {"<unreadable>"};
    for (const auto& e : reader.entries()) names.insert(e.name);
    return names;
}

// Files below the backups folder.
std::vector<fs::path> backupFiles() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(mc::paths::backupsDir(), ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_directory()) out.push_back(it->path());
    return out;
}

} // namespace

TEST(MountRoads, NeverCrossIntoAMount) { runInAPrivateMountNamespace(kChildTest); }

TEST(MountRoads, LayersAndSubvolumesAreNoMounts) { runInAPrivateMountNamespace(kLayersChildTest); }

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

// Run by the test above, in its private mount namespace. The data folder
// lies on an overlay whose upper and lower layers are two tmpfs (xino off,
// the kernel's default: each regular file reports its layer's device), or
// on btrfs with a subvolume inside the thing (or the thing itself one).
// Every road takes the thing whole: deleted, emptied, measured and packed,
// nothing named as a mount.
TEST(MountRoads, DISABLED_LayersAndSubvolumesInAPrivateMountNamespace) {
    if (!inAPrivateNamespace()) GTEST_SKIP() << "only in the private mount namespace MountRoads.LayersAndSubvolumesAreNoMounts makes";
    mc::test::TempDir base;
    struct Place {
        const char* what;
        fs::path root;  // where the data folder goes
        // makes a folder; on btrfs a subvolume
        std::function<bool(const fs::path&)> makeFolder;
    };
    std::vector<Place> places;
    auto plainFolder = [](const fs::path& p) { return fs::create_directories(p); };

    // the overlay: its layers on two file systems
    Mounted lowerFs("tmpfs", base / "lowerfs", "size=16m");
    Mounted upperFs("tmpfs", base / "upperfs", "size=16m");
    std::optional<Mounted> overlay;
    if (lowerFs.ok() && upperFs.ok()) {
        // A file in the lower layer, reached through the overlay unchanged.
        mc::test::writeTextFile(base / "lowerfs" / "lower" / "data" / "low.txt", "from the lower layer");
        fs::create_directories(base / "upperfs" / "upper");
        fs::create_directories(base / "upperfs" / "work");
        const std::string layers = "lowerdir=" + (base / "lowerfs" / "lower").string() +
                                   ",upperdir=" + (base / "upperfs" / "upper").string() +
                                   ",workdir=" + (base / "upperfs" / "work").string();
        overlay.emplace("overlay", base / "merged", layers + ",xino=off");
        if (!overlay->ok()) overlay.emplace("overlay", base / "merged", layers);  // a kernel without the option
        if (overlay->ok()) {
            places.push_back({"an overlay over two file systems", base / "merged" / "data", plainFolder});
            struct stat dir {}, file {};
            ::stat((base / "merged" / "data").c_str(), &dir);
            ::stat((base / "merged" / "data" / "low.txt").c_str(), &file);
            EXPECT_NE(dir.st_dev, file.st_dev) << "the overlay's files report the overlay's device: the row shows nothing";
        } else {
            std::cout << "ROW NOT RUN: " << overlay->why() << "\n";
        }
    } else {
        std::cout << "ROW NOT RUN: tmpfs: " << lowerFs.why() << upperFs.why() << "\n";
    }

    // btrfs in an image file, where mkfs.btrfs is installed
    std::optional<Mounted> btrfs;
    const fs::path image = base / "btrfs.img";
    mc::test::writeTextFile(image, "");
    fs::resize_file(image, 128u << 20);
    const mc::CaptureResult mkfs = mc::runCapture("mkfs.btrfs", {"-q", "-f", image.string()}, {}, 120);
    if (mkfs.exitCode == 0) {
        btrfs.emplace(image, base / "btrfs");
        if (btrfs->ok()) {
            fs::create_directories(base / "btrfs" / "data");
            places.push_back({"btrfs with subvolumes", base / "btrfs" / "data", [](const fs::path& p) {
                                  fs::create_directories(p.parent_path());
                                  std::error_code ec;
                                  fs::remove(p, ec);  // one the data folder made empty
                                  return makeSubvolume(p.parent_path(), p.filename().string());
                              }});
        } else {
            std::cout << "ROW NOT RUN: " << btrfs->why() << "\n";
        }
    } else {
        std::cout << "ROW NOT RUN: mkfs.btrfs: " << mkfs.output << "\n";
    }

    // Every road, its thing below the data folder: what it holds is
    // level.dat (100 bytes) and sub/deep/inner.bin (200 bytes).
    struct Road {
        const char* what;
        fs::path thing;
        std::function<void(const fs::path& thing)> run;
    };
    auto world = [](const fs::path& thing) {
        mc::saves::World w;
        w.path = thing;
        w.folder = mc::util::pathToUtf8(thing.filename());
        return w;
    };
    const std::set<std::string> whole = {"w/level.dat", "w/sub/deep/inner.bin"};
    const Road roads[] = {
        {"deleting an instance", "instances/inst",
         [](const fs::path& thing) {
             fs::path left;
             std::vector<fs::path> mounts;
             EXPECT_TRUE(mc::InstanceStore::instance().remove("inst", &left, &mounts)) << left;
             EXPECT_TRUE(mounts.empty()) << mounts.front();
             EXPECT_FALSE(fs::exists(thing));
         }},
        {"deleting a world", "saves/w",
         [&](const fs::path& thing) {
             const mc::util::Removal r = mc::saves::remove(world(thing));
             EXPECT_TRUE(r.gone);
             EXPECT_TRUE(r.mounts.empty()) << r.mounts.front();
             EXPECT_FALSE(fs::exists(thing));
         }},
        {"clearing the cache", "cache",
         [](const fs::path& thing) {
             const mc::maint::CacheClearing done = mc::maint::clearCache();
             EXPECT_TRUE(done.mounts.empty()) << done.mounts.front();
             EXPECT_GE(done.bytes, 300u);
             EXPECT_TRUE(fs::is_directory(thing));
             EXPECT_TRUE(fs::is_empty(thing));
         }},
        {"measuring a world", "saves/w",
         [](const fs::path& thing) { EXPECT_EQ(mc::util::directorySize(thing), 300u); }},
        {"backing up a world", "saves/w",
         [&](const fs::path& thing) {
             mc::ArchiveReport report;
             const fs::path zip = mc::saves::backup("inst", world(thing), nullptr, &report);
             EXPECT_EQ(entriesOf(zip), whole);
             EXPECT_EQ(mc::archiveReportText(report), "");
         }},
        {"exporting a world", "saves/w",
         [&](const fs::path& thing) {
             mc::ArchiveReport report;
             const fs::path zip = thing.parent_path().parent_path() / "w.zip";
             mc::saves::exportZip(world(thing), zip, nullptr, &report);
             EXPECT_EQ(entriesOf(zip), whole);
             EXPECT_EQ(mc::archiveReportText(report), "");
         }},
    };
    for (const Place& place : places) {
        const char* saved = std::getenv("TMPDIR");
        const std::string savedTmp = saved ? saved : "";
        ::setenv("TMPDIR", place.root.c_str(), 1);
        for (const Road& road : roads) {
            for (const bool itself : {false, true}) {
                SCOPED_TRACE(std::string(place.what) + ", " + road.what +
                             (itself ? ", the thing itself made as one" : ", a folder inside made as one"));
                mc::test::TempDataDir data;
                ASSERT_TRUE(fs::equivalent(data.path().parent_path(), place.root));
                const fs::path thing = data / road.thing;
                if (itself) {
                    ASSERT_TRUE(place.makeFolder(thing));
                }
                mc::test::writeTextFile(thing / "level.dat", std::string(100, 'l'));
                ASSERT_TRUE(place.makeFolder(thing / "sub"));
                mc::test::writeTextFile(thing / "sub" / "deep" / "inner.bin", std::string(200, 'i'));
                ASSERT_FALSE(mc::util::isMountPoint(thing / "sub"));
                ASSERT_FALSE(mc::util::isMountPoint(thing / "level.dat"));
                road.run(thing);
            }
        }
        if (saved) ::setenv("TMPDIR", savedTmp.c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    // the mounts go before their folders
    btrfs.reset();
    overlay.reset();
}

// A world whose every file is on another mount backs up nothing of it: the
// backup and the export fail saying so, the earlier archive stays, and no
// backup is left.
TEST(MountRoads, DISABLED_NothingArchivedInAPrivateMountNamespace) {
    if (!inAPrivateNamespace()) GTEST_SKIP() << "only in the private mount namespace MountRoads.ANothingArchivedFails makes";
    mc::test::TempDataDir data;
    mc::test::TempDir elsewhere;
    mc::test::writeTextFile(elsewhere / "r.0.0.mca", std::string(5000, 'r'));
    const fs::path world = data / "saves" / "w";
    fs::create_directories(world);
    BindMount mount(elsewhere.path(), world / "region");
    ASSERT_TRUE(mount.ok());
    mc::saves::World w;
    w.path = world;
    w.folder = "w";
    const std::string expected =
        "В архив не попал ни один файл папки «w». Точки монтирования не включены в архив: w/region. Архив не создан";
    const fs::path target = data / "out" / "w.zip";
    mc::test::writeTextFile(target, "the user's earlier export");
    EXPECT_EQ(mc::test::errorOf([&] { mc::saves::exportZip(w, target, nullptr, nullptr); }), expected);
    EXPECT_EQ(mc::util::readFile(target), "the user's earlier export");
    EXPECT_EQ(mc::test::errorOf([&] { mc::saves::backup("inst", w, nullptr, nullptr); }), expected);
    EXPECT_TRUE(backupFiles().empty());
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(target.parent_path())) out.insert(e.path().filename().string());
    EXPECT_EQ(out, std::set<std::string>{"w.zip"});
    EXPECT_EQ(mc::util::readFile(elsewhere / "r.0.0.mca"), std::string(5000, 'r'));
}

TEST(MountRoads, ANothingArchivedFails) {
    runInAPrivateMountNamespace("MountRoads.DISABLED_NothingArchivedInAPrivateMountNamespace");
}
