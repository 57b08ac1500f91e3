#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include "core/archive/zip.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include <nlohmann/json.hpp>
#include "install/natives.h"
#include "install_test_util.h"
#include "support/full_disk.h"
#include "support/test_env.h"

namespace mc {
namespace {

namespace fs = std::filesystem;

std::set<std::string> filesBelow(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) out.insert(it->path().lexically_relative(dir).generic_string());
    return out;
}

class Natives : public ::testing::Test {
protected:
    test::NestedDataDir dir;
    fs::path folder = paths::versionsDir() / "v" / "natives";

    // A natives jar in the libraries folder and its row.
    Library jar(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
                std::vector<std::string> exclude = {"META-INF/"}) {
        ZipWriter zip;
        EXPECT_TRUE(zip.open(paths::librariesDir() / path));
        for (const auto& [name, bytes] : entries) EXPECT_TRUE(zip.addBytes(name, bytes));
        EXPECT_TRUE(zip.finish());
        Library lib;
        lib.name = path;
        lib.path = path;
        lib.sha1 = "sha-of-" + path;
        lib.native = true;
        lib.extractExclude = std::move(exclude);
        return lib;
    }
    static ResolvedVersion version(std::vector<Library> libs) {
        ResolvedVersion v;
        v.id = "v";
        v.jar = "v";
        v.libraries = std::move(libs);
        return v;
    }
    // The jars the marker says the folder was built from.
    std::string marker() const {
        const auto text = util::readFile(folder / ".olvane_natives");
        if (!text) return "<none>";
        return nlohmann::json::parse(*text).value("jars", std::string("<no jars>"));
    }
};

TEST_F(Natives, LeavesOutMetaInfAndExcludedPrefixes) {
    Library main;
    main.name = "g:a:1";
    main.path = "g/a/1/a-1.jar";  // not a natives row: never opened
    const Library a = jar("a/natives.jar",
                          {{"META-INF/MANIFEST.MF", "m"},
                           {"lib.so", "root"},
                           {"sub/inner.so", "inner"},
                           {"dir/skip.txt", "skipped"},
                           {"dirt.txt", "kept"},
                           {"meta-inf/lower.txt", "kept, the test is case-sensitive"}},
                          {"dir/"});
    const ResolvedVersion v = version({main, a});
    extractNatives(v, folder);
    EXPECT_EQ(filesBelow(folder), (std::set<std::string>{".olvane_natives", "lib.so", "sub/inner.so", "dirt.txt",
                                                        "meta-inf/lower.txt"}));
    EXPECT_EQ(marker(), "a/natives.jar|sha-of-a/natives.jar;");
}

TEST_F(Natives, RebuildsWhenTheJarsOrTheFilesChange) {
    Library a = jar("a.jar", {{"a.so", "a"}});
    const Library b = jar("b.jar", {{"b.so", "b"}, {"a.so", "from b"}});
    extractNatives(version({a, b}), folder);
    EXPECT_EQ(marker(), "a.jar|sha-of-a.jar;b.jar|sha-of-b.jar;");
    EXPECT_EQ(util::readFile(folder / "a.so").value_or(""), "from b");  // the later jar wins

    // untouched: used as it is (a file of someone else's beside them stays)
    test::writeTextFile(folder / "sentinel", "x");
    extractNatives(version({a, b}), folder);
    EXPECT_TRUE(fs::exists(folder / "sentinel"));

    // the marker vouches only for the bytes it names: anything else is built again, whole
    const struct {
        const char* label;
        std::function<void()> damage;
    } rows[] = {
        {"a file gone", [&] { fs::remove(folder / "b.so"); }},
        {"a file emptied", [&] { test::writeTextFile(folder / "a.so", ""); }},
        {"other bytes of the same size", [&] { test::writeTextFile(folder / "a.so", "FROM B"); }},
        {"another library's bytes", [&] { test::writeTextFile(folder / "a.so", "b"); }},
        {"a link in a file's place", [&] {
             fs::remove(folder / "a.so");
             fs::create_symlink(folder / "b.so", folder / "a.so");
         }},
        {"a marker that is no marker", [&] { test::writeTextFile(folder / ".olvane_natives", "a.jar|x;"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        test::writeTextFile(folder / "sentinel", "x");
        row.damage();
        extractNatives(version({a, b}), folder);
        EXPECT_EQ(filesBelow(folder), (std::set<std::string>{".olvane_natives", "a.so", "b.so"}));
        EXPECT_EQ(util::readFile(folder / "a.so").value_or(""), "from b");
        EXPECT_EQ(util::readFile(folder / "b.so").value_or(""), "b");
        EXPECT_EQ(marker(), "a.jar|sha-of-a.jar;b.jar|sha-of-b.jar;");
    }
    // nothing of the build is left beside the folder
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(folder.parent_path())) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"natives"});

    a.sha1 = "another";
    extractNatives(version({a, b}), folder);
    EXPECT_EQ(marker(), "a.jar|another;b.jar|sha-of-b.jar;");

    // no natives rows: the folder stays as it is and no marker is written
    Library plain;
    plain.path = "p.jar";
    const fs::path other = paths::versionsDir() / "w" / "natives";
    test::writeTextFile(other / "keep", "x");
    extractNatives(version({plain}), other);
    EXPECT_EQ(filesBelow(other), std::set<std::string>{"keep"});
    extractNatives(version({}), folder);
    EXPECT_TRUE(fs::exists(folder / "a.so"));
}

TEST_F(Natives, IncompleteFoldersAreNotMarked) {
    const Library a = jar("a.jar", {{"a.so", "a"}});
    Library missing;
    missing.name = missing.path = "missing.jar";
    missing.native = true;
    // the other jars are still extracted, and the failure is told
    EXPECT_EQ(test::errorOf([&] { extractNatives(version({missing, a}), folder); }),
              "Файлы версии удалены во время установки: missing.jar, нажмите «Восстановить»");
    // built aside: nothing of it is put in place, nor left beside
    EXPECT_TRUE(fs::is_empty(folder.parent_path()));
    EXPECT_NE(dir.readLog().find("Cannot open missing.jar"), std::string::npos);

    // once the jar is there, the next call builds the folder and marks it
    jar("missing.jar", {{"m.so", "m"}});
    extractNatives(version({missing, a}), folder);
    EXPECT_EQ(filesBelow(folder), (std::set<std::string>{".olvane_natives", "a.so", "m.so"}));

    // a jar that is no zip archive counts as missing
    test::writeTextFile(paths::librariesDir() / "broken.jar", "not a zip");
    Library broken = missing;
    broken.path = "broken.jar";
    EXPECT_EQ(test::errorOf([&] { extractNatives(version({broken}), folder); }), "Не удалось открыть архив broken.jar");
    // the earlier build stays as it was, its marker naming its own jars alone
    EXPECT_EQ(filesBelow(folder), (std::set<std::string>{".olvane_natives", "a.so", "m.so"}));
    EXPECT_EQ(marker(), nativesKey(version({missing, a})));
}

// The game would start without its libraries: a jar that does not extract
// whole fails, naming the jar, the entry and why, after the others were tried.
TEST_F(Natives, AFailedEntryFailsNamingTheJarAndTheEntry) {
    const Library good = jar("good.jar", {{"good.so", "good"}});
    Library damaged = jar("damaged.jar", {{"ok.so", "fine"}});
    {
        ZipWriter zip;
        ASSERT_TRUE(zip.open(paths::librariesDir() / "damaged.jar"));
        ASSERT_TRUE(zip.addBytes("ok.so", "fine"));
        ASSERT_TRUE(zip.addBytes("lib.so", "STORED-NATIVE-BYTES", 0));
        ASSERT_TRUE(zip.finish());
        std::string bytes = util::readFile(paths::librariesDir() / "damaged.jar").value();
        bytes[bytes.find("STORED-NATIVE-BYTES")] ^= 0x20;
        test::writeTextFile(paths::librariesDir() / "damaged.jar", bytes);
    }
    struct Row {
        const char* label;
        std::size_t fileSizeLimit;  // 0: none
        std::string text;
    };
    const std::vector<Row> rows = {
        {"damaged data", 0, "Не удалось распаковать «lib.so» из damaged.jar: Данные в архиве повреждены"},
        {"no room", 2, "Не удалось распаковать «ok.so» из damaged.jar: Недостаточно места на диске"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::string err;
        {
            std::optional<test::FileSizeLimit> limit;
            if (row.fileSizeLimit) limit.emplace(row.fileSizeLimit);
            err = test::errorOf([&] { extractNatives(version({damaged, good}), folder); });
        }
        EXPECT_EQ(err, row.text);
        EXPECT_TRUE(fs::is_empty(folder.parent_path()));
    }
    // once the jar is whole, the folder is built and marked
    damaged = jar("damaged.jar", {{"ok.so", "fine"}, {"lib.so", "native"}});
    extractNatives(version({damaged, good}), folder);
    EXPECT_EQ(filesBelow(folder), (std::set<std::string>{".olvane_natives", "good.so", "lib.so", "ok.so"}));
}

} // namespace
} // namespace mc
