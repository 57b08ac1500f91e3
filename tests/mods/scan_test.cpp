// Folder scan and its metadata cache.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include "core/base/thread_pool.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "mods/archive_meta.h"
#include "mods/scan.h"
#include "mods_helpers.h"
#include "support/test_env.h"

namespace mc::mods {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct stat statOf(const fs::path& p) {
    // The braces zero the struct, so a path that can't be read gives zeros instead of stack
    // garbage.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st;
}

// Both times are copied with their nanoseconds, since a cache that compares times could notice a
// difference smaller than a second.
void setMtime(const fs::path& p, const struct stat& st) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// Proves by deception that the cache is used: the jar's bytes are swapped behind an unchanged size
// and time, so only a scan that reopened it could report the new contents.
TEST(ModsScan, SecondScanOpensNoArchiveAndLeavesTheCache) {
    test::TempDir dir;
    const fs::path mods = dir / "mods";
    test::writeZip(mods / "sodium.jar", {{"fabric.mod.json", test::fabricJson("sodium", "Sodium", "0.5.3")}});
    test::writeZip(mods / "jei.jar", {{"META-INF/mods.toml", "[[mods]]\nmodId=\"jei\"\ndisplayName=\"JEI\"\nversion=\"15\"\n"}});
    test::writeZip(mods / "plain.jar", {{"x.txt", "x"}});

    auto first = scan(dir.path(), store::Mods);
    ASSERT_EQ(first.size(), 3u);
    // The list ignores case: in byte order the display name "Sodium" would come before "plain".
    EXPECT_EQ(first[0].displayName(), "JEI");
    EXPECT_EQ(first[0].loader, "forge");
    // Without metadata the name falls back to the file name less ".jar", and the loader stays
    // empty.
    EXPECT_EQ(first[1].displayName(), "plain");
    EXPECT_EQ(first[1].loader, "");
    EXPECT_EQ(first[2].displayName(), "Sodium");
    EXPECT_EQ(first[2].loader, "fabric");
    EXPECT_EQ(first[2].icon, "assets/sodium/icon.png");
    const auto bytes = *util::readFile(mods / "sodium.jar");
    auto h = hashFile(mods / "sodium.jar");
    ASSERT_TRUE(h);
    EXPECT_EQ(first[2].sha1, hash::sha1Hex(bytes));
    EXPECT_EQ(first[2].fp, hash::curseFingerprint(bytes));
    EXPECT_EQ(h->sha1, first[2].sha1);

    const fs::path index = mods / kIndexFileName;
    const auto cacheText = *util::readFile(index);
    const json cache = json::parse(cacheText);
    EXPECT_EQ(cache.size(), 3u);
    // Parsing and dumping again gives the same text only if the file was written without spaces
    // and with its keys in order.
    EXPECT_EQ(cacheText, cache.dump());  // compact, sorted members
    EXPECT_EQ(cache["sodium.jar"]["modId"], "sodium");
    const struct stat before = statOf(index);

    // Same size and time, other bytes: a scan that opened it would see "other".
    const struct stat jarStat = statOf(mods / "sodium.jar");
    // Built under another name first, because its bytes still have to be fitted to the old jar's
    // size.
    test::writeZip(mods / "tmp.zip", {{"fabric.mod.json", test::fabricJson("other", "Other", "9")}});
    std::string other = *util::readFile(mods / "tmp.zip");
    // Must go before the second scan, which expects three files.
    fs::remove(mods / "tmp.zip");
    // Brings the new archive to the exact size of the old one; a different size alone would be
    // reason enough to read the jar again.
    other.resize(bytes.size(), ' ');
    test::writeTextFile(mods / "sodium.jar", other);
    // Comes after the write, which itself gives the jar a new modification time.
    setMtime(mods / "sodium.jar", jarStat);

    auto second = scan(dir.path(), store::Mods);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[2].modId, "sodium");
    EXPECT_EQ(second[2].sha1, first[2].sha1);
    const struct stat after = statOf(index);
    // A file replaced by rename gets a new inode, so this catches a rewrite even when the text
    // comes out identical.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(*util::readFile(index), cacheText);
}

TEST(ModsScan, ListingRulesAndKeys) {
    test::TempDir dir;
    const fs::path mods = dir / "resourcepacks";
    for (const char* n : {"Mod.JAR", "Pack.ZIP", "a.jar.disabled", "b.jar.DISABLED", "c.litemod", "notes.txt",
                          "d.jar.disabled.disabled"})
        test::writeTextFile(mods / n, "not a zip");
    // A folder with an archive's name must not be listed.
    fs::create_directories(mods / "x.zip");
    auto list = scan(dir.path(), store::ResourcePacks);
    // A map compares names and flags without depending on the list's order.
    std::map<std::string, bool> got;
    for (const auto& f : list) got[f.fileName] = f.enabled;
    // "d.jar.disabled.disabled" is absent: a doubled suffix does not count as a disabled mod.
    EXPECT_EQ(got, (std::map<std::string, bool>{{"Mod.JAR", true}, {"Pack.ZIP", true}, {"a.jar.disabled", false},
                                                {"b.jar.DISABLED", false}, {"c.litemod", true}}));
    const json cache = json::parse(*util::readFile(mods / kIndexFileName));
    // Keys drop the ".disabled" suffix in either case, so a file keeps its entry when it is
    // switched on or off.
    EXPECT_TRUE(cache.contains("a.jar"));
    EXPECT_TRUE(cache.contains("b.jar"));
    // Not a zip: hashes only.
    EXPECT_EQ(cache["a.jar"]["sha1"], hash::sha1Hex("not a zip"));
    EXPECT_EQ(cache["a.jar"]["loader"], "");

    // Missing or empty folder: nothing, and no cache file.
    EXPECT_TRUE(scan(dir.path(), store::ShaderPacks).empty());
    fs::create_directories(dir / "shaderpacks");
    EXPECT_TRUE(scan(dir.path(), store::ShaderPacks).empty());
    EXPECT_FALSE(fs::exists(dir / "shaderpacks" / kIndexFileName));
}

TEST(ModsScan, DisplayNamesAndOrder) {
    // Each assignment below adds a source that outranks the earlier ones: file name, then the
    // archive's own name, then the remote title.
    LocalFile f;
    f.fileName = "Foo.jar.disabled";
    EXPECT_EQ(f.displayName(), "Foo");
    f.fileName = "Foo.litemod";
    EXPECT_EQ(f.displayName(), "Foo.litemod");
    // Only a lower-case ".jar" is cut from the shown name, though the scan lists "Mod.JAR" as
    // well.
    f.fileName = "Foo.JAR";
    EXPECT_EQ(f.displayName(), "Foo.JAR");
    f.name = "Name";
    EXPECT_EQ(f.displayName(), "Name");
    f.remoteTitle = "Title";
    EXPECT_EQ(f.displayName(), "Title");

    test::TempDir dir;
    // The contents are no archives, so the order rests on file names alone; byte order would put
    // "Beta.jar" first.
    for (const char* n : {"gamma.jar", "Beta.jar", "alpha.jar"}) test::writeTextFile(dir / "mods" / n, n);
    auto list = scan(dir.path(), store::Mods);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].fileName, "alpha.jar");
    EXPECT_EQ(list[1].fileName, "Beta.jar");
    EXPECT_EQ(list[2].fileName, "gamma.jar");
}

TEST(ModsScan, DescriptionCutAndRemoteFieldsFromCache) {
    test::TempDir dir;
    // 398 letters, a three-byte character and 49 more letters make 450 bytes. A cut at byte 400
    // would split that character, so the cache must stop before it, at 398.
    std::string desc(398, 'a');
    desc += "\xe2\x82\xac";  // bytes 399..401
    desc += std::string(450 - desc.size(), 'b');
    json fabric = {{"id", "m"}, {"version", "1"}, {"description", desc}};
    test::writeZip(dir / "mods" / "m.jar", {{"fabric.mod.json", fabric.dump()}});
    auto first = scan(dir.path(), store::Mods);
    ASSERT_EQ(first.size(), 1u);
    // The scan that reads the archive returns the full text; only the cached copy is cut, which is
    // why the second scan returns 398 bytes.
    EXPECT_EQ(first[0].desc, desc);
    const fs::path index = dir / "mods" / kIndexFileName;
    json cache = json::parse(*util::readFile(index));
    EXPECT_EQ(cache["m.jar"]["desc"].get<std::string>().size(), 398u);

    // What identification stored comes back; update fields never do.
    cache["m.jar"]["projectId"] = "P1";
    cache["m.jar"]["remoteTitle"] = "Remote";
    cache["m.jar"]["source"] = "modrinth";
    cache["gone.jar"] = {{"size", 1}};  // entries of deleted files stay
    util::writeFileAtomic(index, cache.dump());
    auto second = scan(dir.path(), store::Mods);
    EXPECT_EQ(second[0].desc.size(), 398u);
    EXPECT_EQ(second[0].projectId, "P1");
    EXPECT_EQ(second[0].displayName(), "Remote");
    EXPECT_EQ(second[0].source, "modrinth");
    EXPECT_FALSE(second[0].hasUpdate);

    // A malformed entry is read again; other entries stay.
    cache["m.jar"]["name"] = 5;
    util::writeFileAtomic(index, cache.dump());
    auto third = scan(dir.path(), store::Mods);
    // One field of the wrong type discards the whole entry, so the project stored by
    // identification is lost with it.
    EXPECT_EQ(third[0].projectId, "");
    cache = json::parse(*util::readFile(index));
    // The jar's metadata has no name, so a fresh read replaces the 5 with an empty string.
    EXPECT_EQ(cache["m.jar"]["name"], "");
    EXPECT_TRUE(cache.contains("gone.jar"));

    // A damaged cache file is replaced by a valid one.
    util::writeFileAtomic(index, "{broken");
    scan(dir.path(), store::Mods);
    EXPECT_TRUE(json::parse(*util::readFile(index)).contains("m.jar"));
}

// As many scans on pool workers as the pool has workers: each must finish.
TEST(ModsScan, ScansOnEveryPoolWorkerFinish) {
    test::TempDir dir;
    auto& pool = ThreadPool::instance();
    const std::size_t n = pool.workerCount();
    // A folder for each scan, so none waits for another's cache file.
    for (std::size_t s = 0; s < n; ++s)
        for (int i = 0; i < 8; ++i)
            test::writeZip(dir / std::to_string(s) / "mods" / (std::to_string(i) + ".jar"),
                           {{"fabric.mod.json", test::fabricJson("m" + std::to_string(i), "M", "1")}});
    std::vector<std::future<std::size_t>> scans;
    // With every worker inside a scan, none is free to run work that a scan might queue on the
    // same pool and wait for.
    for (std::size_t s = 0; s < n; ++s)
        scans.push_back(pool.submit([&, s] { return scan(dir / std::to_string(s), store::Mods).size(); }));
    for (auto& f : scans) {
        // The bounded wait comes first because get() would hang for good on a deadlock.
        ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "pool deadlocked";
        EXPECT_EQ(f.get(), 8u);
    }
}

// Two scans and an identification-style writer on one folder keep every entry.
TEST(ModsScan, ConcurrentWritersKeepEachOthersEntries) {
    test::TempDir dir;
    for (int i = 0; i < 20; ++i) test::writeTextFile(dir / "mods" / (std::to_string(i) + ".jar"), std::to_string(i));
    const fs::path index = dir / "mods" / kIndexFileName;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // File t * 5 + round is different for every pair (thread 3, round 4 gives 19), so the
            // threads rewrite each of the 20 jars once and never the same one.
            for (int round = 0; round < 5; ++round) {
                scan(dir.path(), store::Mods);
                // The change has to be made on the file's current contents; a writer saving an
                // older copy would drop markers added since.
                updateIndexFile(index, [&](json& c) {
                    c["marker" + std::to_string(t) + "-" + std::to_string(round)] = json::object();
                    return true;
                });
                // Touching a file makes the next scan read it again.
                test::writeTextFile(dir / "mods" / (std::to_string(t * 5 + round) + ".jar"), "changed" + std::to_string(round));
            }
        });
    }
    for (auto& th : threads) th.join();
    const json cache = json::parse(*util::readFile(index));
    for (int t = 0; t < 4; ++t)
        for (int round = 0; round < 5; ++round)
            EXPECT_TRUE(cache.contains("marker" + std::to_string(t) + "-" + std::to_string(round)));
    // 20 jars plus 4 threads times 5 markers: nothing lost and nothing extra.
    EXPECT_EQ(cache.size(), 40u);
}

} // namespace
} // namespace mc::mods
