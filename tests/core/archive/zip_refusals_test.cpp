// An archive whose target's disk refuses it: the user reads the disk's reason
// in Russian, nothing claims an archive, and no temporary of it stays, even
// in a folder renamed while it was written.

#include "core/archive/zip.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "support/full_disk.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

using mc::ZipWriter;
using mc::test::namesIn;
using mc::test::TempDir;
using mc::test::writeTextFile;

std::string noise(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

struct EntryHook {
    explicit EntryHook(std::function<void(const fs::path&)> f) { mc::setEntryOpenHookForTesting(std::move(f)); }
    ~EntryHook() { mc::setEntryOpenHookForTesting({}); }
};

TEST(ZipRefusals, TheTargetsDiskSaysWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    TempDir t;
    writeTextFile(t / "src/level.dat", "level");
    writeTextFile(t / "src/region/r.0.0.mca", noise(256 << 10));
    struct Row {
        const char* name;
        const char* disk;  // "read-only", "full", "file on the way", "folder at the target"
        std::string told;
    };
    const std::vector<Row> rows{
        {"read-only folder", "read-only", "Не удалось создать архив: Диск доступен только для чтения"},
        {"full disk", "full", "Недостаточно места на диске"},
        {"a file on the way", "file on the way", "Не удалось создать архив: «out» — не папка"},
        {"a folder at the target", "folder at the target", "Не удалось создать архив: на месте файла «w.zip» стоит папка"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path out = t / "out";
        std::error_code ec;
        fs::remove_all(out, ec);
        fs::create_directories(out);
        fs::path target = out / "w.zip";
        std::optional<mc::test::ReadOnlyFolder> readOnly;
        std::optional<mc::test::SmallDisk> small;
        const std::string disk = row.disk;
        if (disk == "read-only") {
            readOnly.emplace(out);
            if (!readOnly->ok()) GTEST_SKIP() << readOnly->why();
        } else if (disk == "full") {
            small.emplace(out, 64 << 10);
            if (!small->ok()) GTEST_SKIP() << small->why();
        } else if (disk == "file on the way") {
            fs::remove_all(out);
            writeTextFile(out, "a file");
            target = out / "backups" / "w.zip";
        } else {
            fs::create_directories(target);
        }
        const std::set<std::string> before = fs::is_directory(out) ? namesIn(out) : std::set<std::string>{};
        ZipWriter w;
        bool ok = w.open(target);
        if (ok) {
            w.addDirectory(t / "src", "world", {}, nullptr);
            ok = w.finish();
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(mc::writeFailureText(w, "Не удалось создать архив"), row.told);
        if (fs::is_directory(out)) EXPECT_EQ(namesIn(out), before);  // no archive, no temporary
        readOnly.reset();
        small.reset();
    }
}

// The target's folder renamed while the archive is written: the archive
// fails, says so, and neither its temporary nor libzip's own stays in the
// folder under its new name, where no path of them leads any more.
TEST(ZipRefusals, ATargetFolderRenamedMidWriteKeepsNoTemporaries) {
    TempDir t;
    writeTextFile(t / "src/level.dat", "level");
    writeTextFile(t / "src/region/r.0.0.mca", noise(64 << 10));
    fs::create_directories(t / "backups");
    writeTextFile(t / "backups/earlier.zip", "the user's earlier archive");
    ZipWriter w;
    ASSERT_TRUE(w.open(t / "backups" / "w.zip"));
    ASSERT_EQ(w.addDirectory(t / "src", "world", {}, nullptr), 2);
    bool ok = true;
    {
        bool done = false;
        EntryHook hook([&](const fs::path&) {
            if (!std::exchange(done, true)) fs::rename(t / "backups", t / "renamed");
        });
        ok = w.finish();
        EXPECT_TRUE(done);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(mc::writeFailureText(w, "Не удалось создать архив"),
              "Папка «backups» удалена или переименована во время записи. Архив не создан");
    EXPECT_EQ(namesIn(t / "renamed"), std::set<std::string>{"earlier.zip"});
    EXPECT_FALSE(fs::exists(t / "backups"));
}

} // namespace
