// Every road that makes names, on this machine's file system and on a folder
// that refuses what FAT, exFAT and NTFS (windows_names) refuse: the road
// works, or fails with a Russian reason naming the file; never "done" with
// files missing, never a world or an instance with part of its files.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/archive/zip.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "install/natives.h"
#include "instances/instance_store.h"
#include "instances/worlds.h"
#include "mods/local_file.h"
#include "mods/modpacks.h"
#include "mods/scan.h"
#include "mods_helpers.h"
#include "support/refusing_names.h"
#include "support/store_fixtures.h"
#include "support/test_env.h"

namespace mc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drops the progress reports; the import roads go by the final outcome alone.
const modpacks::Progress kQuiet = [](const std::string&, float) {};
// The reason all refused roads expect. Each road puts its own text around it and the whole string
// is compared for equality, so a change of wording in the program has to be made here as well.
constexpr const char* kRefusedName = "Имя файла не подходит для файловой системы диска";

// An unreadable file gives "<missing>" and an empty one gives "", so a single comparison in a
// check covers both whether the file is there and what it holds.
std::string read(const fs::path& p) { return util::readFile(p).value_or("<missing>"); }

// Whether a file or folder below root is one of the zip reader's temporaries.
bool hasPartFiles(const fs::path& root) {
    // The mark is looked for anywhere in the listed path, so a file inside a folder with such a
    // name counts too. An archive entry that merely ends in ".part" does not.
    for (const std::string& f : test::walk(root))
        if (f.find(".olvane-part-") != std::string::npos) return true;
    return false;
}

// Writes a pack named "Pack" and imports it as a job. With files left at its default the index
// lists no downloads, and the pack consists of its overrides alone.
std::string mrpack(const fs::path& file, const test::Entries& overrides, const json& files = json::array()) {
    const json index = {{"formatVersion", 1}, {"name", "Pack"}, {"files", files},
                        {"dependencies", {{"minecraft", "1.20.1"}}}};
    test::Entries entries{{"modrinth.index.json", index.dump()}};
    // The prefix is part of the entry's name in the archive, which is why the expected text of a
    // refused override starts with "overrides/" while that of a refused download does not.
    for (const auto& [name, bytes] : overrides) entries.push_back({"overrides/" + name, bytes});
    test::writeZip(file, entries);
    // "" for a job done without a warning, else its failure or warning
    const test::JobOutcome out = test::jobOutcomeOf([&] { modpacks::importArchive(file, kQuiet, nullptr); });
    // A warning on a finished job gets the "done: " prefix, so it matches neither the "" of a
    // clean import nor a road's refusedText, and the road fails with the warning shown.
    if (out.state == 1) return out.message.empty() ? "" : "done: " + out.message;
    return out.message;
}

// The result points into the caller's vector. Callers therefore keep the list in a named local for
// as long as they use the pointer; passing a temporary list would leave it dangling.
const Instance* findPack(const std::vector<Instance>& all) {
    for (const Instance& i : all)
        if (i.name == "Pack") return &i;
    return nullptr;
}

// Puts the jar under the libraries folder at the same relative path the library carries. name and
// path are one string, so a message built from either says "n.jar". The sha1 is only a label made
// from the path, not a hash of the jar's bytes.
Library nativesJar(const std::string& path, const test::Entries& entries) {
    test::writeZip(paths::librariesDir() / path, entries);
    Library lib;
    lib.name = lib.path = path;
    lib.sha1 = "sha-of-" + path;
    lib.native = true;
    return lib;
}

// The id "v" matches the "v/natives" folder under versionsDir() that the natives roads extract to
// and check.
ResolvedVersion versionWith(const Library& lib) {
    ResolvedVersion v;
    v.id = v.jar = "v";
    v.libraries = {lib};
    return v;
}

// One row of the table. The test calls run, compares its text with the expected one, then calls
// check on the same data folder, also after a failure, because what a failed road leaves on disk
// matters as much as its message.
struct Road {
    std::string name;
    // Runs the road in the data folder: "" when it worked, else its text.
    std::function<std::string(const fs::path& data)> run;
    // Used only in the runs where names are refused; on this machine's own file system each road
    // is expected to return "".
    std::string refusedText;  // its text where the name is refused; "" when it works there too
    // What is on disk after it; worked tells which way it went.
    std::function<void(const fs::path& data, bool worked)> check;
};

// The rows share no state: the lambdas capture nothing and each row gets a fresh data folder, so
// rows can be added or reordered freely.
std::vector<Road> roads() {
    std::vector<Road> out;
    out.push_back({"zip extraction, names every disk takes",
                   [](const fs::path& data) -> std::string {
                       // "sub/c.part" is an ordinary entry whose name looks like a temporary's; it
                       // has to come out under its own name like the others.
                       test::writeZip(data / "a.zip", {{"a.txt", "a"}, {"sub/b.txt", "b"}, {"sub/c.part", "c"}});
                       ZipReader zip;
                       ZipReader::ExtractStats st;
                       if (!zip.open(data / "a.zip")) return "cannot open";
                       std::filesystem::create_directories(data / "dest");
                       zip.extractPrefix(data / "dest", "", {}, nullptr, &st);
                       // Failures are counted in st rather than thrown, so the text is put
                       // together here: the first failed entry, then the reason, as in
                       // "sub/a:b.txt: " followed by kRefusedName.
                       return st.failed == 0 ? "" : st.firstFailed + ": " + extractFailureText(st);
                   },
                   "",
                   [](const fs::path& data, bool) {
                       EXPECT_EQ(read(data / "dest/a.txt"), "a");
                       EXPECT_EQ(read(data / "dest/sub/b.txt"), "b");
                       EXPECT_EQ(read(data / "dest/sub/c.part"), "c");
                   }});
    out.push_back({"zip extraction, a name the disk refuses",
                   [](const fs::path& data) -> std::string {
                       // The colon is legal on the usual Linux file systems but not on FAT or
                       // NTFS, so the same archive serves both kinds of run.
                       test::writeZip(data / "a.zip", {{"ok.txt", "ok"}, {"sub/a:b.txt", "colon"}});
                       ZipReader zip;
                       ZipReader::ExtractStats st;
                       if (!zip.open(data / "a.zip")) return "cannot open";
                       std::filesystem::create_directories(data / "dest");
                       zip.extractPrefix(data / "dest", "", {}, nullptr, &st);
                       return st.failed == 0 ? "" : st.firstFailed + ": " + extractFailureText(st);
                   },
                   std::string("sub/a:b.txt: ") + kRefusedName,
                   [](const fs::path& data, bool worked) {
                       // Expected both ways: a plain extraction keeps the entries it could write.
                       // Undoing a partial result is left to the callers, as the world and pack
                       // roads below check.
                       EXPECT_EQ(read(data / "dest/ok.txt"), "ok");
                       EXPECT_EQ(read(data / "dest/sub/a:b.txt"), worked ? "colon" : "<missing>");
                   }});
    out.push_back({"one entry to a target of the caller's (an installer's libraries)",
                   [](const fs::path& data) -> std::string {
                       test::writeZip(data / "installer.jar", {{"maven/g/a/1/a-1.jar", "library"}});
                       ZipReader zip;
                       if (!zip.open(data / "installer.jar")) return "cannot open";
                       // The road creates no folder for the target, so extract has to cope with
                       // that itself. The entry was written just above, which is why the result of
                       // find is dereferenced unchecked.
                       return zip.extract(*zip.find("maven/g/a/1/a-1.jar"), data / "libraries/g/a/1/a-1.jar")
                                  ? ""
                                  : "not extracted";
                   },
                   "",
                   [](const fs::path& data, bool) { EXPECT_EQ(read(data / "libraries/g/a/1/a-1.jar"), "library"); }});
    out.push_back({"world import of two worlds",
                   [](const fs::path& data) -> std::string {
                       test::writeZip(data / "w.zip",
                                      {{"A/level.dat", "a"}, {"A/region/r.0.0.mca", "region"}, {"B/level.dat", "b"}});
                       // errorOf gives "(no error)" when nothing was thrown. The names of the
                       // imported worlds are checked inside the call, so a wrong list is reported
                       // by its own expectation and not through the road's text.
                       return test::errorOf([&] {
                           EXPECT_EQ(saves::importArchive(data / "game", data / "w.zip", nullptr),
                                     (std::vector<std::string>{"A", "B"}));
                       }) == "(no error)" ? "" : "failed";
                   },
                   "",
                   [](const fs::path& data, bool) {
                       EXPECT_EQ(read(data / "game/saves/A/region/r.0.0.mca"), "region");
                       EXPECT_EQ(read(data / "game/saves/B/level.dat"), "b");
                   }});
    out.push_back({"world import, one world holding a name the disk refuses",
                   [](const fs::path& data) -> std::string {
                       // Only B holds the refused name. A could be imported in full, yet it must
                       // not stay either: the import is all or nothing across the worlds of one
                       // archive.
                       test::writeZip(data / "w.zip",
                                      {{"A/level.dat", "a"}, {"B/level.dat", "b"}, {"B/data/map:1.dat", "map"}});
                       const std::string err =
                           test::errorOf([&] { saves::importArchive(data / "game", data / "w.zip", nullptr); });
                       return err == "(no error)" ? "" : err;
                   },
                   std::string("Не удалось записать «B/data/map:1.dat»: ") + kRefusedName + ": мир «B» не импортирован",
                   [](const fs::path& data, bool worked) {
                       // both worlds or none, and nothing hidden left behind
                       const std::vector<std::string> both{"A", "A/level.dat", "B", "B/data", "B/data/map:1.dat",
                                                           "B/level.dat"};
                       // The whole listing is compared, folders included, so a staging folder or a
                       // half-written world under any name in saves fails the check.
                       EXPECT_EQ(test::walk(data / "game/saves"), worked ? both : std::vector<std::string>{});
                   }});
    out.push_back({"mrpack import, names every disk takes",
                   [](const fs::path& data) {
                       return mrpack(data / "p.mrpack", {{"config/a.txt", "a"},
                                                         {"config/b.txt", "b"},
                                                         {"options.txt", "o"},
                                                         {"resourcepacks/r.zip", "r"},
                                                         {"mods/m.jar", "m"}});
                   },
                   "",
                   [](const fs::path&, bool) {
                       const std::vector<Instance> all = InstanceStore::instance().list();
                       const Instance* pack = findPack(all);
                       // An ASSERT inside a check leaves only that lambda: it keeps the null
                       // pointer from being used below, and the test goes on to the next road.
                       ASSERT_TRUE(pack);
                       for (const char* f : {"config/a.txt", "config/b.txt", "options.txt", "resourcepacks/r.zip",
                                             "mods/m.jar"})
                           EXPECT_TRUE(fs::exists(pack->gameDir() / f)) << f;
                   }});
    out.push_back({"mrpack import, a name the disk refuses",
                   [](const fs::path& data) {
                       return mrpack(data / "p.mrpack", {{"config/a.txt", "a"}, {"config/b:c.txt", "bc"}});
                   },
                   std::string("Не удалось записать «overrides/config/b:c.txt»: ") + kRefusedName +
                       ": сборка не установлена",
                   [](const fs::path&, bool worked) {
                       const std::vector<Instance> all = InstanceStore::instance().list();
                       const Instance* pack = findPack(all);
                       ASSERT_EQ(pack != nullptr, worked);
                       if (pack) EXPECT_EQ(read(pack->gameDir() / "config/b:c.txt"), "bc");
                       // Counting all instances, not just looking for "Pack", also catches a
                       // failed import that left one listed under another name.
                       EXPECT_EQ(all.size(), worked ? 1u : 0u);
                   }});
    out.push_back({"mrpack import, a download the disk refuses",
                   [](const fs::path& data) {
                       // The servers are local to the road and live until mrpack has returned its
                       // outcome, so the addresses in the index answer during the import.
                       test::StoreServers s;
                       s.cdn.route("/a.jar", test::FixtureRoute::ok("jar a"));
                       s.cdn.route("/b.jar", test::FixtureRoute::ok("jar b"));
                       // The second address has no colon; only the path it is saved to does. The
                       // download can thus succeed and the refusal comes from writing the file.
                       const json files = json::array(
                           {{{"path", "mods/a.jar"}, {"downloads", {s.cdn.url("/a.jar")}}},
                            {{"path", "mods/b:c.jar"}, {"downloads", {s.cdn.url("/b.jar")}}}});
                       return mrpack(data / "p.mrpack", {{"options.txt", "o"}}, files);
                   },
                   std::string("Не удалось записать «mods/b:c.jar»: ") + kRefusedName + ": сборка не установлена",
                   [](const fs::path&, bool worked) {
                       const std::vector<Instance> all = InstanceStore::instance().list();
                       const Instance* pack = findPack(all);
                       ASSERT_EQ(pack != nullptr, worked);
                       if (pack) EXPECT_EQ(read(pack->gameDir() / "mods/b:c.jar"), "jar b");
                   }});
    out.push_back({"instance archive import, a name the disk refuses",
                   [](const fs::path& data) {
                       // No modrinth.index.json here, so the archive goes in as a plain instance.
                       // Unlike the mrpack roads, the check takes the only instance in the list
                       // instead of looking for "Pack".
                       test::writeZip(data / "Plain.zip",
                                      {{"options.txt", "o"}, {"config/a.txt", "a"}, {"config/a:b.txt", "ab"}});
                       const std::string err =
                           test::errorOf([&] { modpacks::importArchive(data / "Plain.zip", kQuiet, nullptr); });
                       return err == "(no error)" ? "" : err;
                   },
                   std::string("Не удалось распаковать 1 файл(ов) архива: config/a:b.txt: ") + kRefusedName,
                   [](const fs::path&, bool worked) {
                       const std::vector<Instance> all = InstanceStore::instance().list();
                       // Has to be an ASSERT: all[0] below is valid only when the list holds
                       // exactly one instance.
                       ASSERT_EQ(all.size(), worked ? 1u : 0u);
                       if (worked) EXPECT_EQ(read(all[0].gameDir() / "config/a:b.txt"), "ab");
                   }});
    out.push_back({"natives of a version",
                   [](const fs::path&) {
                       // The second entry lies in a subfolder and must keep that path under
                       // natives, not be flattened to its file name.
                       const Library lib = nativesJar("n.jar", {{"libok.so", "ok"}, {"sub/libinner.so", "inner"}});
                       const std::string err =
                           test::errorOf([&] { extractNatives(versionWith(lib), paths::versionsDir() / "v/natives"); });
                       return err == "(no error)" ? "" : err;
                   },
                   "",
                   [](const fs::path&, bool) {
                       const fs::path natives = paths::versionsDir() / "v/natives";
                       EXPECT_EQ(read(natives / "sub/libinner.so"), "inner");
                       // The marker stands for a complete extraction, so it must be there after
                       // this road; the next one checks that a refused file keeps it from
                       // appearing.
                       EXPECT_TRUE(fs::exists(natives / ".olvane_natives"));
                   }});
    out.push_back({"natives of a version, a name the disk refuses",
                   [](const fs::path&) {
                       // libok.so can be written everywhere, so in the refusing runs the folder
                       // may hold a usable library and still has to count as incomplete.
                       const Library lib = nativesJar("n.jar", {{"libok.so", "ok"}, {"bad:name.so", "bad"}});
                       const std::string err =
                           test::errorOf([&] { extractNatives(versionWith(lib), paths::versionsDir() / "v/natives"); });
                       return err == "(no error)" ? "" : err;
                   },
                   std::string("Не удалось распаковать «bad:name.so» из n.jar: ") + kRefusedName,
                   [](const fs::path&, bool worked) {
                       // an incomplete folder is not marked: the next start tries again
                       EXPECT_EQ(fs::exists(paths::versionsDir() / "v/natives/.olvane_natives"), worked);
                   }});
    out.push_back({"mods with 246- and 250-byte names switched off and on",
                   [](const fs::path& data) -> std::string {
                       std::string cyrillic;
                       // The letter takes two bytes in UTF-8: 123 * 2 = 246, and ".jar" makes 250.
                       // The latin name is 242 + 4 = 246. That leaves 5 and 9 bytes below the
                       // limit of 255 tested further down. With two-byte letters a cut at the
                       // wrong byte splits a character, which isValidUtf8 then catches.
                       for (int i = 0; i < 123; ++i) cyrillic += "м";
                       test::writeTextFile(data / "game/mods" / (std::string(242, 'm') + ".jar"), "latin");
                       test::writeTextFile(data / "game/mods" / util::utf8ToPath(cyrillic + ".jar"), "cyrillic");
                       std::vector<mods::LocalFile> found = mods::scan(data / "game", store::Kind::Mods);
                       if (found.size() != 2) return "not listed";
                       for (mods::LocalFile& f : found)
                           if (!f.setEnabled(false)) return "not switched off: " + f.fileName;
                       // Scanned again rather than reusing the old entries, so that the names
                       // checked below are those found on disk, and a file that scan no longer
                       // recognises once switched off shows up as a wrong count.
                       found = mods::scan(data / "game", store::Kind::Mods);
                       if (found.size() != 2) return "not listed when off";
                       for (mods::LocalFile& f : found) {
                           if (f.enabled) return "listed as on: " + f.fileName;
                           // cut on a character's boundary, within what every file system takes
                           if (f.fileName.size() > 255 || !util::isValidUtf8(f.fileName)) return "bad name: " + f.fileName;
                           if (!f.setEnabled(true)) return "not switched on: " + f.fileName;
                       }
                       return "";
                   },
                   "",
                   [](const fs::path& data, bool) {
                       // A long name may come back shortened, so the mods are told apart by
                       // contents and not by their first names. Sorting makes the comparison
                       // independent of the order scan lists them in.
                       std::vector<std::string> contents;
                       for (const mods::LocalFile& f : mods::scan(data / "game", store::Kind::Mods)) {
                           EXPECT_TRUE(f.enabled) << f.fileName;
                           // However the name was cut on the way, the extension has to be back
                           // once the mod is on.
                           EXPECT_TRUE(util::endsWith(f.fileName, ".jar")) << f.fileName;
                           contents.push_back(read(f.path));
                       }
                       std::sort(contents.begin(), contents.end());
                       EXPECT_EQ(contents, (std::vector<std::string>{"cyrillic", "latin"}));
                   }});
    return out;
}

// Run here on this machine's file system, then again in child processes
// whose temporary and data folders refuse those names, with each error a
// driver answers them with.
TEST(RefusedNames, EveryRoadWorksOrNamesTheFile) {
    // The same test body runs in the parent and in the child processes; a refusing folder being
    // set tells a child which expectations apply.
    const bool refusing = !test::refusingFolder().empty();
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name + (refusing ? " (names refused)" : ""));
        test::TempDataDir data;
        // Must follow the new data folder: the store is one object for the whole process, and the
        // checks count its instances exactly, so one carried over from the previous road would
        // fail them.
        InstanceStore::instance().load();
        const std::string expected = refusing ? road.refusedText : "";
        const std::string got = road.run(data.path());
        EXPECT_EQ(got, expected);
        // The check is told what really happened, not what was expected, so a road with the wrong
        // outcome still has its files judged by the rules for that outcome.
        road.check(data.path(), got.empty());
        // Holds for success and failure alike: a refused name must not leave the reader's
        // temporary behind.
        EXPECT_FALSE(hasPartFiles(data.path()));
    }
    // Only the parent starts children. Without this condition each child would run the test again
    // in children of its own, without end.
    if (!refusing) {
        // as the kernel's drivers refuse such names, and as some FUSE drivers do
        for (const char* err : {"EINVAL", "ENOENT", "EPERM"}) {
            SCOPED_TRACE(err);
            test::TempDir t;
            // Each child runs the whole table again with one error code, passed through its
            // environment. A road that recognises a refusal only by EINVAL would pass the first
            // round and fail in the ENOENT or EPERM one.
            test::runCurrentTestRefusingNames(t / "ntfs", {std::string("OLVANE_SHIM_NAMES_ERRNO=") + err});
        }
    }
}

} // namespace
} // namespace mc
