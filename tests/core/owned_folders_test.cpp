// A folder a road made stays its own: a staging folder taken away (removed,
// renamed with a folder above it, replaced) is never written into, published
// or made again, and is cleaned where it went; part files go from the folder
// they were made in; an extraction never makes its destination; every road
// names the disk's side of a failed write the same way.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/archive/zip.h"
#include "core/base/user_message.h"
#include "core/base/write_failure.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/part_file.h"
#include "core/files/paths.h"
#include "core/files/staging.h"
#include "support/test_env.h"

namespace mc {
namespace {

namespace fs = std::filesystem;

TEST(OwnedFolders, AStagingFolderTakenAwayIsNeitherPublishedNorLeftBehind) {
    enum Act { Removed, ParentRenamed, MadeFile };
    for (const Act act : {Removed, ParentRenamed, MadeFile}) {
        SCOPED_TRACE(act);
        test::TempDataDir data;
        const fs::path parent = data / "instances" / "inst" / "saves";
        fs::create_directories(parent);
        fs::path staged;
        {
            util::StagingDir box(parent);
            ASSERT_EQ(box.error(), 0);
            staged = box.path();
            test::writeTextFile(staged / "level.dat", "x");
            EXPECT_TRUE(box.intact());
            switch (act) {
            case Removed: fs::remove_all(staged); break;
            case ParentRenamed: fs::rename(data / "instances" / "inst", data / "instances" / "renamed"); break;
            case MadeFile:
                fs::remove_all(staged);
                test::writeTextFile(staged, "the user's");
                break;
            }
            EXPECT_FALSE(box.intact());
            EXPECT_EQ(box.publish(parent / "World"), ENOENT);
            EXPECT_FALSE(fs::exists(parent / "World"));
        }
        std::error_code ec;
        if (act == MadeFile) {
            EXPECT_EQ(util::readFile(staged).value_or(""), "the user's");
        } else {
            EXPECT_FALSE(fs::exists(staged, ec));
        }
        // taken along by the rename: removed there, not left where no record names it
        EXPECT_TRUE(fs::is_empty(data / "instances" / (act == ParentRenamed ? "renamed" : "inst") / "saves", ec) ||
                    act == MadeFile);
    }
}

TEST(OwnedFolders, APartFileGoesFromTheFolderItWasMadeIn) {
    test::TempDataDir data;
    const fs::path dir = data / "instances" / "inst" / "mods";
    fs::create_directories(dir);
    util::PartFile part = util::PartFile::create(dir / "a.jar");
    ASSERT_TRUE(part.ok());
    const std::string leaf = part.path().filename().string();
    fs::rename(data / "instances" / "inst", data / "instances" / "renamed");
    // the old path names another folder now, with a file of the same name in it
    fs::create_directories(dir);
    test::writeTextFile(dir / leaf, "someone else's");
    std::error_code ec;
    EXPECT_FALSE(part.moveTo(dir / "a.jar", ec)) << "moved from a path that names another file now";
    part.discard();
    EXPECT_FALSE(fs::exists(data / "instances" / "renamed" / "mods" / leaf));
    EXPECT_EQ(util::readFile(dir / leaf).value_or(""), "someone else's");

    // a failed creation says why
    test::writeTextFile(data / "instances" / "inst2" / "mods", "a file");
    const util::PartFile none = util::PartFile::create(data / "instances" / "inst2" / "mods" / "b.jar");
    EXPECT_FALSE(none.ok());
    EXPECT_EQ(none.error(), ENOTDIR);
}

TEST(OwnedFolders, AnExtractionNeverMakesItsDestination) {
    test::TempDir t;
    {
        ZipWriter w;
        ASSERT_TRUE(w.open(t / "a.zip"));
        ASSERT_TRUE(w.addBytes("a/b.txt", "b", 6));
        ASSERT_TRUE(w.finish());
    }
    ZipReader zip;
    ASSERT_TRUE(zip.open(t / "a.zip"));
    ZipReader::ExtractStats st;
    EXPECT_EQ(zip.extractPrefix(t / "gone" / "dest", "", {}, nullptr, &st), 0);
    EXPECT_EQ(st.failed, 1);
    EXPECT_EQ(st.firstError, ENOENT);
    EXPECT_FALSE(fs::exists(t / "gone"));
}

TEST(OwnedFolders, TheDisksSideOfAWriteIsNamedOneWay) {
    test::TempDir t;
    test::writeTextFile(t / "inst" / "mods", "a file");
    struct Row {
        int error;
        fs::path where;
        std::string text;
    };
    const Row rows[] = {
        {ENOSPC, t / "x", "Недостаточно места на диске"},
        {EDQUOT, t / "x", "Недостаточно места на диске"},
        {EROFS, t / "x", "Диск доступен только для чтения"},
        {EACCES, t / "x", "Нет доступа к файлу или папке"},
        {EIO, t / "x", "Ошибка ввода-вывода"},
        {ENOENT, t / "x", "папка удалена"},
        {ENOTDIR, t / "inst" / "mods" / "a.jar", "«mods» — не папка"},
        {ENOTDIR, t / "inst" / "mods" / "deep" / "a.jar", "«mods» — не папка"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(writeFailureText(r.error, r.where), r.text) << r.error;
        EXPECT_TRUE(isLocalWriteError(r.error)) << r.error;
    }
    EXPECT_FALSE(isLocalWriteError(EINVAL));  // a name the disk refuses is told by its own text
    EXPECT_EQ(removedDuringText("Папка сборки", "установки"), "Папка сборки удалена или переименована во время установки");
}

TEST(OwnedFolders, AReplacedFileKeepsItsBitsLinkedOrNot) {
    test::TempDir t;
    const fs::path plain = t / "options.txt";
    test::writeTextFile(plain, "a");
    ASSERT_EQ(::chmod(plain.c_str(), 0640), 0);
    ASSERT_TRUE(util::writeFileAtomicThroughLink(plain, "b"));
    struct stat st {};
    ASSERT_EQ(::stat(plain.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(util::readFile(plain).value_or(""), "b");
}

} // namespace
} // namespace mc
