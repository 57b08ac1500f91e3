/*
 * Tests reading, extracting and writing zip archives with real files in temporary folders.
 * Archives are made by libzip directly, patched at known header offsets or written out field by
 * field, so names, sizes and checksums an ordinary writer would not produce can be tried. Reader
 * tests compare the destination, its surroundings and the counts of written, skipped and failed
 * entries. Writer tests change the source between the walk and finish(), or through a hook while
 * finish() runs, since that is when the files' bytes are read. Time, memory and open descriptors
 * are measured on the test process itself.
 */
#include "core/archive/zip.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include "core/files/files.h"
#include "core/files/held.h"
#include "support/full_disk.h"
#include "support/test_env.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using mc::ZipReader;
using mc::ZipWriter;
using mc::test::TempDir;
using mc::test::writeTextFile;

// 64 MiB, far more than the entries read with it hold, so a read that fails under this cap fails
// for another reason.
constexpr std::uint64_t kCap = 64 << 20;

struct Member {
    std::string name;
    std::string data;
    // 0 stores the bytes uncompressed; other values are deflate levels.
    int level = 6;
    std::uint32_t unixMode = 0;  // S_IF* | permissions; 0 leaves libzip's default
};

std::string slurp(const fs::path& p) {
    // Opened at the end so that tellg() gives the size at once. A file that cannot be opened
    // yields a marker instead of an exception, so a comparison fails with readable text.
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in) return "<missing>";
    std::string out(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}

// Builds an archive with libzip itself, so names no tool of ours would
// produce ("../x", "C:\x", links) can be stored.
std::string buildZip(const fs::path& scratch, const std::vector<Member>& members) {
    int err = 0;
    zip_t* za = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("zip_open failed");
    for (const auto& m : members) {
        // libzip does not copy this buffer and reads it only in zip_close, so members must stay
        // alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
        // A trailing slash asks for a folder entry. back() needs a name that is not empty. A
        // successful zip_file_add takes over the source, while a folder has no use for it, hence
        // the free that follows.
        const zip_int64_t idx = m.name.back() == '/' ? zip_dir_add(za, m.name.c_str(), 0)
                                                     : zip_file_add(za, m.name.c_str(), src, 0);
        if (m.name.back() == '/') zip_source_free(src);
        if (idx < 0) throw std::runtime_error("cannot add " + m.name);
        zip_set_file_compression(za, idx, m.level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE, m.level);
        // The Unix mode occupies the upper 16 bits of the external attributes, which is how an
        // entry becomes a symbolic link or an executable.
        if (m.unixMode) zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, m.unixMode << 16);
    }
    if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
    // Only the bytes are handed on. With the scratch file removed, it cannot show up in a later
    // listing or snapshot of the temporary folder.
    std::string bytes = slurp(scratch);
    fs::remove(scratch);
    return bytes;
}

// Zip fields are little-endian: the bytes 34 12 read as 0x1234. The step through uint8_t keeps a
// byte above 0x7F from being sign-extended over the other half.
std::uint32_t get16(const std::string& z, std::size_t at) {
    return std::uint8_t(z[at]) | std::uint32_t(std::uint8_t(z[at + 1])) << 8;
}
// Overwrites four bytes in place, low byte first: 1000 becomes E8 03 00 00. The length of the
// archive does not change, so the offsets stored in it stay valid.
void put32(std::string& z, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) z[at + i] = char(v >> (8 * i));
}
std::uint32_t get32(const std::string& z, std::size_t at) {
    return get16(z, at) | get16(z, at + 2) << 16;
}

// Offsets of the local header and the central record of the entry `name`.
std::pair<std::size_t, std::size_t> records(const std::string& z, const std::string& name) {
    // Goes from one central signature to the next. In each record the name length is at 28, the
    // offset of the local header at 42 and the name at 46; comparing the whole stored name keeps
    // a.txt from matching a longer name.
    for (std::size_t at = z.find("PK\1\2"); at != std::string::npos; at = z.find("PK\1\2", at + 4)) {
        const std::size_t len = get16(z, at + 28);
        if (z.compare(at + 46, len, name) == 0) return {get32(z, at + 42), at};
    }
    throw std::runtime_error("no central record for " + name);
}

// A CRC that does not match the (unchanged) data, in both headers.
std::string withBadCrc(std::string z, const std::string& name) {
    auto [local, central] = records(z, name);
    // The CRC is at 14 in the local header and at 16 in the central record. Flipping the same bit
    // in both keeps the headers in agreement, so the mismatch shows only when the data is checked.
    put32(z, local + 14, get32(z, local + 14) ^ 1);
    put32(z, central + 16, get32(z, central + 16) ^ 1);
    return z;
}

// Both headers claim `size` uncompressed bytes.
std::string withDeclaredSize(std::string z, const std::string& name, std::uint32_t size) {
    auto [local, central] = records(z, name);
    // The uncompressed size is at 22 in the local header and at 24 in the central record. The
    // compressed size keeps its true value, so the entry's data can still be located.
    put32(z, local + 22, size);
    put32(z, central + 24, size);
    return z;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text cannot loop. On archive bytes both strings must have the same length, or every offset
    // after them would be wrong.
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Every path below root (links not followed) with its content or link target,
// leaving out the subtree `except`.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& except) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == except) {
            // Skipping the entry alone would still descend into it, so recursion is switched off
            // for this folder as well.
            it.disable_recursion_pending();
            continue;
        }
        const auto rel = it->path().lexically_relative(root).string();
        // The link test comes first because is_regular_file follows links; in the other order a
        // link to a file would be recorded as that file's content.
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) out[rel] = slurp(it->path());
        else out[rel] = "<dir>";
    }
    return out;
}

std::vector<std::string> filesBelow(const fs::path& root) {
    std::vector<std::string> out;
    // Links count as files even when they lead to a folder; real folders are left out. The result
    // is sorted because directory order is not defined, and tests compare it with fixed lists.
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory() || e.is_symlink()) out.push_back(e.path().lexically_relative(root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

int runTool(std::vector<std::string> args) {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, a copy owned by this call, which must not change
    // before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 stands for a tool that could not be started or was ended by a signal, so neither passes
    // for exit code 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::set<int> inheritableFds() {
    std::set<int> out;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        const int flags = fcntl(fd, F_GETFD);
        // A descriptor closed since it was listed makes fcntl return -1 and is left out; without
        // that test, -1 would look like a set of flags.
        if (flags >= 0 && !(flags & FD_CLOEXEC)) out.insert(fd);
    }
    return out;
}

// Both slashes separate components, and a letter followed by a colon at the start counts as a
// drive. Two dots are refused as a whole component, even in a/.. which stays inside; ..b, a.. and
// ... are ordinary names, and so is ab:c, where the colon comes third.
TEST(ZipSafeName, Rules) {
    for (const char* bad : {"", "/etc/passwd", "\\x", "C:", "C:/x", "c:\\x", "../x", "a/../../b", "a\\..\\..\\b",
                            "a/..", "..", "a/b/../c"})
        EXPECT_FALSE(mc::isSafeEntryPath(bad)) << bad;
    for (const char* good : {"a", "x", "a/b.txt", "..b", "a/.../b", "./a", "a/./b", "ab:c", "dir/", "a..", "b/..c"})
        EXPECT_TRUE(mc::isSafeEntryPath(good)) << good;
}

// Each row is an archive crafted to escape or fool the extraction. Nothing
// may appear or change outside the destination, no ".part" may remain, and
// the damage must be reported (open fails, or entries count as skipped or failed).
TEST(ZipReaderHostile, NothingEscapesAndFailureIsReported) {
    struct Row {
        std::string label;
        std::function<std::string(const TempDir&)> archive;
        std::function<void(const fs::path& dest, const fs::path& root)> prepare;
        int written;  // files expected in the destination; -1 when open must fail
        // When this is empty, ok.txt alone is checked. Files listed here are also exempt from the
        // checks on names ending in .part or containing evil.
        std::map<std::string, std::string> expect = {};  // files in dest and their content
    };
    const std::string ok = "ok.txt";
    // Appends an intact ok.txt after the bad members, so each row also shows that extraction goes
    // on past them. The inner lambda copies the list, since it runs long after this call has
    // returned.
    auto plain = [&](std::vector<Member> members) {
        members.push_back({ok, "fine"});
        return [members](const TempDir& t) { return buildZip(t / "scratch.zip", members); };
    };
    const std::vector<Row> rows = {
        {"parent step", plain({{"../evil.txt", "x"}}), {}, 1},
        {"parent step inside", plain({{"a/../../evil.txt", "x"}, {"a/b/../../../evil.txt", "x"}}), {}, 1},
        {"absolute path",
         [&](const TempDir& t) {
             // The name is a real absolute path inside the temporary folder, so a file written
             // there would show up in the snapshot taken around the extraction.
             return buildZip(t / "scratch.zip", {{(t / "abs-evil.txt").string(), "x"}, {ok, "fine"}});
         },
         {}, 1},
        {"backslashes", plain({{"..\\evil.txt", "x"}, {"a\\..\\..\\evil.txt", "x"}, {"\\evil.txt", "x"}}), {}, 1},
        {"drive letters", plain({{"C:/evil.txt", "x"}, {"C:\\evil.txt", "x"}, {"c:evil.txt", "x"}}), {}, 1},
        {"link entry then a file through it",
         [&](const TempDir& t) {
             // This archive has no ok.txt. Both link entries are skipped, so link becomes an
             // ordinary folder in the destination, and the one file written lies inside it instead
             // of in the folder the link names.
             return buildZip(t / "scratch.zip", {{"link", t.path().string(), 6, S_IFLNK | 0777},
                                                 {"link/evil.txt", "x"},
                                                 {"rel", "../../..", 0, S_IFLNK | 0777}});
         },
         {}, 1, {{"link/evil.txt", "x"}}},
        {"links already in the destination",
         plain({{"pre/evil.txt", "x"}, {"victim.txt", "new"}, {"x", "plain"}}),
         [](const fs::path& dest, const fs::path& root) {
             // Three cases in one: pre/evil.txt would go through a linked folder and is not
             // written; victim.txt replaces the link itself and leaves its target alone; x.part is
             // a link that extracting x must neither follow nor remove. Written are victim.txt, x
             // and ok.txt.
             fs::create_directories(root / "outside");
             writeTextFile(root / "outside.txt", "keep");
             writeTextFile(root / "outside-part.txt", "keep too");
             fs::create_directory_symlink(root / "outside", dest / "pre");
             fs::create_symlink(root / "outside.txt", dest / "victim.txt");
             fs::create_symlink(root / "outside-part.txt", dest / "x.part");
         },
         3, {{"victim.txt", "new"}, {"x", "plain"}, {ok, "fine"}, {"x.part", "keep too"}}},
        {"duplicate name",
         [&](const TempDir& t) {
             // libzip refuses to add a name twice, so the second entry is renamed in the finished
             // bytes, in the local header and the central record alike. The first entry keeps the
             // name, and with ok.txt that makes two files written.
             auto z = buildZip(t / "scratch.zip", {{"dupA.txt", "first"}, {"dupB.txt", "second"}, {ok, "fine"}});
             return replaceAll(z, "dupB.txt", "dupA.txt");
         },
         {}, 2, {{"dupA.txt", "first"}}},
        {"bad crc, stored",
         [&](const TempDir& t) {
             return withBadCrc(buildZip(t / "scratch.zip", {{"crc.txt", "some stored data", 0}, {ok, "fine"}}),
                               "crc.txt");
         },
         {}, 1},
        {"bad crc, deflated",
         [&](const TempDir& t) {
             return withBadCrc(buildZip(t / "scratch.zip", {{"crc.txt", std::string(5000, 'q')}, {ok, "fine"}}),
                               "crc.txt");
         },
         {}, 1},
        {"declared-size bomb",
         [&](const TempDir& t) {
             // Two MiB of zeros declared as 1000 bytes: output has to be held to the declared
             // size, whatever the deflate stream goes on to produce.
             return withDeclaredSize(
                 buildZip(t / "scratch.zip", {{"bomb.bin", std::string(2 << 20, '\0')}, {ok, "fine"}}), "bomb.bin",
                 1000);
         },
         {}, 1},
        {"declared size too large",
         [&](const TempDir& t) {
             // The opposite case: the data ends after three bytes where four are declared, so
             // running short counts as a failure too.
             return withDeclaredSize(buildZip(t / "scratch.zip", {{"short.bin", "abc"}, {ok, "fine"}}), "short.bin",
                                     4);
         },
         {}, 1},
        {"truncated archive",
         [&](const TempDir& t) {
             auto z = buildZip(t / "scratch.zip", {{"a.txt", std::string(3000, 'a')}, {ok, "fine"}});
             // The end record of an archive without a comment takes 22 bytes. Cutting ten leaves a
             // broken one, so opening fails; the row below loses the central directory as well.
             return z.substr(0, z.size() - 10);
         },
         {}, -1},
        {"cut in the middle",
         [&](const TempDir& t) {
             auto z = buildZip(t / "scratch.zip", {{"a.txt", std::string(3000, 'a')}, {ok, "fine"}});
             return z.substr(0, z.size() / 2);
         },
         {}, -1},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        TempDir t;
        const fs::path dest = t / "dest";
        fs::create_directories(dest);
        if (row.prepare) row.prepare(dest, t.path());
        const fs::path archive = t / "hostile.zip";
        writeTextFile(archive, row.archive(t));
        // Taken after the archive is written and prepare has run, so both belong to the expected
        // state. The destination is excluded, because it is the one place allowed to change.
        const auto before = snapshot(t.path(), dest);

        // Both passes use the same destination, so the second one extracts over the files of the
        // first and must give the same counts.
        for (bool inMemory : {false, true}) {
            SCOPED_TRACE(inMemory ? "memory" : "file");
            ZipReader zip;
            const bool opened = inMemory ? zip.openMemory(slurp(archive)) : zip.open(archive);
            if (row.written < 0) {
                EXPECT_FALSE(opened);
                EXPECT_TRUE(zip.entries().empty());
            } else {
                ASSERT_TRUE(opened);
                ZipReader::ExtractStats stats;
                std::filesystem::create_directories(dest);
                EXPECT_EQ(zip.extractPrefix(dest, "", {}, nullptr, &stats), row.written);
                EXPECT_EQ(stats.written, row.written);
                // Each row that opens holds at least one entry that must not arrive as stored, so
                // a clean report would itself be wrong.
                EXPECT_GT(stats.skipped + stats.failed, 0);
                if (row.expect.empty()) {
                    EXPECT_EQ(slurp(dest / ok), "fine");
                }
                for (const auto& [name, content] : row.expect) EXPECT_EQ(slurp(dest / name), content) << name;
            }
            EXPECT_EQ(snapshot(t.path(), dest), before);
            for (const auto& f : filesBelow(dest)) {
                // Temporaries of the extraction carry this prefix; one found here was left behind
                // by an entry that succeeded or failed.
                EXPECT_EQ(f.find(".olvane-part-"), std::string::npos) << f;
                if (!row.expect.count(f)) {
                    EXPECT_FALSE(f.ends_with(".part")) << f;
                    EXPECT_EQ(f.find("evil"), std::string::npos) << f;
                }
            }
        }
    }
}

TEST(ZipReader, ListsFindsAndReadsWithSlashNames) {
    TempDir t;
    const auto z = buildZip(t / "s.zip", {{"dir\\sub\\file.txt", "back"},
                                          {"Upper.TXT", "u"},
                                          {"folder/", ""},
                                          {"exec.sh", "#!/bin/sh\n", 6, S_IFREG | 0755}});
    writeTextFile(t / "a.zip", z);
    ZipReader zip;
    ASSERT_TRUE(zip.open(t / "a.zip"));
    ASSERT_EQ(zip.entries().size(), 4u);
    EXPECT_EQ(zip.entries()[0].name, "dir/sub/file.txt");
    EXPECT_EQ(zip.entries()[0].size, 4u);
    EXPECT_TRUE(zip.entries()[2].isDirectory);
    EXPECT_TRUE(zip.entries()[3].executable);
    EXPECT_EQ(zip.read("dir/sub/file.txt", kCap), "back");
    // Stored backslashes are turned into slashes when the archive is opened, so a lookup has to
    // use slashes, and it respects case: upper.txt does not find Upper.TXT.
    EXPECT_EQ(zip.find("dir\\sub\\file.txt"), nullptr);
    EXPECT_EQ(zip.find("upper.txt"), nullptr);
    EXPECT_EQ(zip.read("missing", kCap), std::nullopt);

    std::filesystem::create_directories(t / "out");
    // Three files are counted; the folder entry is created but adds nothing to the result.
    EXPECT_EQ(zip.extractPrefix(t / "out", "", {}, nullptr), 3);
    EXPECT_EQ(slurp(t / "out/dir/sub/file.txt"), "back");
    EXPECT_TRUE(fs::is_directory(t / "out/folder"));
    // The owner's execute bit comes from the Unix mode stored in the entry; Upper.TXT was stored
    // without one and stays a plain file.
    EXPECT_NE(fs::status(t / "out/exec.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::status(t / "out/Upper.TXT").permissions() & fs::perms::owner_exec, fs::perms::none);

    zip.close();
    // Closing drops the entry list, and the reader can then be opened again. The failing calls
    // below cover a missing file, a folder, an empty file and bytes that are no archive.
    EXPECT_TRUE(zip.entries().empty());
    EXPECT_FALSE(zip.open(t / "missing.zip"));
    EXPECT_FALSE(zip.open(t.path()));  // a folder
    writeTextFile(t / "empty", "");
    EXPECT_FALSE(zip.open(t / "empty"));
    EXPECT_FALSE(zip.openMemory("not a zip archive at all, clearly"));
}

TEST(ZipReader, NamesFromRussianWindowsArchiversBecomeUtf8) {
    TempDir t;
    // "Мир/level.dat" in code page 866, stored without the UTF-8 flag.
    const std::string cp866 = "\x8C\xA8\xE0/level.dat";
    // XXX holds the place of three code page bytes, so putting them in changes no length or
    // offset. Because the name is plain ASCII at this point, libzip has no cause to set the UTF-8
    // flag.
    auto z = buildZip(t / "s.zip", {{"XXX/level.dat", "lvl"}});
    writeTextFile(t / "a.zip", replaceAll(z, "XXX/level.dat", cp866));
    ZipReader zip;
    ASSERT_TRUE(zip.open(t / "a.zip"));
    ASSERT_EQ(zip.entries().size(), 1u);
    EXPECT_EQ(zip.entries()[0].name, "Мир/level.dat");
    EXPECT_EQ(zip.read("Мир/level.dat", kCap), "lvl");
}

TEST(ZipReader, ReadRefusesWhatExceedsTheCapOrTheDeclaredSize) {
    TempDir t;
    const std::string big(1 << 20, 'z');
    auto z = buildZip(t / "s.zip", {{"big.bin", big}, {"small.txt", "abc"}});
    ZipReader zip;
    ASSERT_TRUE(zip.openMemory(z));
    // One byte under the size is refused and the exact size passes, so the cap is inclusive.
    EXPECT_EQ(zip.read("big.bin", big.size() - 1), std::nullopt);
    EXPECT_EQ(zip.read("big.bin", big.size()), big);
    EXPECT_EQ(zip.read("small.txt", 3), "abc");

    ASSERT_TRUE(zip.openMemory(withDeclaredSize(z, "big.bin", 100)));
    // find() reports the size the archive declares, here a false 100, while read() refuses the
    // entry once the real data does not agree with it. The cap of 64 MiB plays no part in that.
    EXPECT_EQ(zip.find("big.bin")->size, 100u);
    EXPECT_EQ(zip.read("big.bin", kCap), std::nullopt);
    ASSERT_TRUE(zip.openMemory(withBadCrc(z, "small.txt")));
    EXPECT_EQ(zip.read("small.txt", kCap), std::nullopt);
}

TEST(ZipReader, ExtractReplacesTargetOnlyWhenComplete) {
    TempDir t;
    auto z = buildZip(t / "s.zip", {{"a.txt", "new content"}, {"b.txt", std::string(4000, 'b')}});
    ZipReader zip;
    // Only b.txt is spoilt, so the same reader shows one replacement that succeeds and one that
    // fails.
    ASSERT_TRUE(zip.openMemory(withBadCrc(z, "b.txt")));
    writeTextFile(t / "out/a.txt", "old");
    writeTextFile(t / "out/b.txt", "old b");
    EXPECT_TRUE(zip.extract(*zip.find("a.txt"), t / "out/a.txt"));
    EXPECT_EQ(slurp(t / "out/a.txt"), "new content");
    EXPECT_FALSE(zip.extract(*zip.find("b.txt"), t / "out/b.txt"));
    // The damage is known only after all the data has been read, so the old file must stay in
    // place until the new one is complete. The listing below also shows that no temporary is left
    // beside it.
    EXPECT_EQ(slurp(t / "out/b.txt"), "old b");
    EXPECT_EQ(filesBelow(t / "out"), (std::vector<std::string>{"a.txt", "b.txt"}));
    // extract() creates the missing parent folders of its target, unlike the prefix tests here,
    // which make their destination first.
    EXPECT_TRUE(zip.extract(*zip.find("a.txt"), t / "new/deep/x.txt"));
    EXPECT_EQ(slurp(t / "new/deep/x.txt"), "new content");
}

TEST(ZipReader, ExtractPrefixStripsPrefixSlashesAndHonoursFilter) {
    TempDir t;
    auto z = buildZip(t / "s.zip", {{"overrides/", ""},
                                    {"overrides/config/x.cfg", "cfg"},
                                    {"overrides//slashes.txt", "s"},
                                    {"overrides/..b", "dots"},
                                    {"overrides/.../c", "three"},
                                    {"overrides/skip.me", "no"},
                                    {"other/y.txt", "y"}});
    ZipReader zip;
    ASSERT_TRUE(zip.openMemory(z));
    for (std::string prefix : {"overrides/", "overrides"}) {
        SCOPED_TRACE(prefix);
        // The prefix lengths 10 and 9 give the folders d10 and d9, so the second run cannot pass
        // on the files of the first.
        const fs::path dest = t / ("d" + std::to_string(prefix.size()));
        std::vector<std::string> seen;
        std::filesystem::create_directories(dest);
        // The filter gets names with the prefix already removed and is asked only about entries
        // below it, which is why other/y.txt never reaches it. It appends to an unguarded vector,
        // so its calls must not overlap.
        const int n = zip.extractPrefix(dest, prefix,
                                        [&](const std::string& rel) {
                                            seen.push_back(rel);
                                            return rel != "skip.me";
                                        },
                                        nullptr);
        // Of the five files below the prefix skip.me is filtered out; the folder entry itself does
        // not count.
        EXPECT_EQ(n, 4);
        EXPECT_EQ(filesBelow(dest), (std::vector<std::string>{".../c", "..b", "config/x.cfg", "slashes.txt"}));
        EXPECT_EQ(slurp(dest / "config/x.cfg"), "cfg");
        EXPECT_NE(std::find(seen.begin(), seen.end(), "slashes.txt"), seen.end());
        EXPECT_EQ(std::find(seen.begin(), seen.end(), "y.txt"), seen.end());
    }
}

TEST(ZipReader, ParallelExtractionOfManyFilesMatchesTheContent) {
    TempDir t;
    std::vector<Member> members;
    for (int i = 0; i < 300; ++i) {
        std::string data = "file " + std::to_string(i) + "\n";
        // Sizes wrap at 9000: entry 243 gets 8991 filler bytes and entry 244 only 28. Together
        // with the letter and the number in the first line, a file written under another entry's
        // name is noticed.
        data += std::string(static_cast<std::size_t>(i * 37 % 9000), char('a' + i % 26));
        // Mostly stored: building deflated entries is what costs here, not reading them.
        members.push_back({"d" + std::to_string(i % 13) + "/s" + std::to_string(i % 5) + "/f" + std::to_string(i),
                           data, i % 8 == 0 ? 6 : 0});
    }
    writeTextFile(t / "many.zip", buildZip(t / "s.zip", members));
    for (bool inMemory : {false, true}) {
        const fs::path dest = t / (inMemory ? "mem" : "file");
        ZipReader zip;
        ASSERT_TRUE(inMemory ? zip.openMemory(slurp(t / "many.zip")) : zip.open(t / "many.zip"));
        ZipReader::ExtractStats stats;
        std::filesystem::create_directories(dest);
        EXPECT_EQ(zip.extractPrefix(dest, "", {}, nullptr, &stats), 300);
        // A nonzero count would mean that entries got in each other's way while folders were
        // shared: 300 files fall into only 65 of them, 13 times 5.
        EXPECT_EQ(stats.failed + stats.skipped, 0);
        for (const auto& m : members) ASSERT_EQ(slurp(dest / m.name), m.data) << m.name;
        EXPECT_EQ(filesBelow(dest).size(), 300u);
    }
}

TEST(ZipReader, CancelledExtractionThrowsAndReaderStaysUsable) {
    TempDir t;
    std::vector<Member> members;
    for (int i = 0; i < 200; ++i) members.push_back({"f" + std::to_string(i), "x", 0});
    ZipReader zip;
    ASSERT_TRUE(zip.openMemory(buildZip(t / "s.zip", members)));
    mc::CancelToken cancel;
    // Set before the call, so the exception does not depend on how fast the extraction runs.
    cancel.cancelled = true;
    std::filesystem::create_directories(t / "out");
    EXPECT_THROW(zip.extractPrefix(t / "out", "", {}, &cancel), mc::CancelledError);
    std::filesystem::create_directories(t / "out");
    // The same reader without the token must deliver all 200 files, so a cancelled run leaves no
    // state in it that blocks the next one.
    EXPECT_EQ(zip.extractPrefix(t / "out", "", {}, nullptr), 200);
}

TEST(ZipReader, EveryDescriptorIsCloseOnExec) {
    TempDir t;
    std::vector<Member> members;
    for (int i = 0; i < 100; ++i) members.push_back({"d/f" + std::to_string(i), "x", 0});
    writeTextFile(t / "a.zip", buildZip(t / "s.zip", members));
    // Taken before anything is opened. Descriptors the process already had may be inheritable, so
    // only a difference from this set matters.
    const auto before = inheritableFds();
    ZipReader zip;
    ASSERT_TRUE(zip.open(t / "a.zip"));
    EXPECT_EQ(inheritableFds(), before);
    std::filesystem::create_directories(t / "out");
    // The filter is used as a probe: it runs while the extraction is under way, when a descriptor
    // open only for that time could be seen.
    EXPECT_EQ(zip.extractPrefix(t / "out", "", [&](const std::string&) {
        EXPECT_EQ(inheritableFds(), before);
        return true;
    }, nullptr), 100);
    ZipWriter w;
    ASSERT_TRUE(w.open(t / "w.zip"));
    EXPECT_TRUE(w.addBytes("x", "y"));
    // Checked while the writer still has its target open and an entry waiting, before finish()
    // closes anything.
    EXPECT_EQ(inheritableFds(), before);
    EXPECT_TRUE(w.finish());
}

TEST(ZipWriter, RoundTripPassesUnzipTest) {
    TempDir t;
    const fs::path world = t / "world";
    writeTextFile(world / "level.dat", "level");
    writeTextFile(world / "region/r.0.0.mca", std::string(200000, 'r'));
    writeTextFile(world / "session.lock", "lock");
    writeTextFile(world / "skipped/inner.txt", "never");
    writeTextFile(world / "Папка/файл.txt", "кириллица");
    fs::create_directories(world / "empty");
    writeTextFile(t / "secret.txt", "secret");
    fs::create_symlink(t / "secret.txt", world / "link.txt");
    // This link leads to the folder that holds world itself, so a walk that followed it would come
    // round to world again.
    fs::create_directory_symlink(t.path(), world / "linkdir");

    const fs::path out = t / "exports/deep/world.zip";
    ZipWriter w;
    ASSERT_TRUE(w.open(out));
    std::vector<fs::path> offered;
    const int n = w.addDirectory(world, "World", [&](const fs::path& rel) {
        offered.push_back(rel);
        return rel.filename() != "session.lock" && rel != "skipped";
    }, nullptr);
    // The three files are level.dat, the region file and the one with the Cyrillic name.
    // session.lock and skipped are filtered out, and the two links are counted in the report
    // instead.
    EXPECT_EQ(n, 3);  // links are left out, wherever they lead
    EXPECT_EQ(w.report().linksLeftOut, 2);
    EXPECT_EQ(std::count(offered.begin(), offered.end(), fs::path("skipped/inner.txt")), 0);
    EXPECT_TRUE(w.addBytes("meta/info.json", "{}", 0));
    EXPECT_FALSE(w.addBytes("meta/info.json", "again"));  // no duplicates
    EXPECT_FALSE(w.addBytes("../escape.txt", "x"));
    // A source that is missing when addFile is called is refused at once; one that vanishes after
    // being accepted is dealt with in finish().
    EXPECT_FALSE(w.addFile("missing.txt", t / "nope"));
    EXPECT_TRUE(w.addFile("stored.txt", t / "secret.txt", 0));
    ASSERT_TRUE(w.finish());
    // The first finish() ends the archive, and a second has nothing left to write and reports
    // failure.
    EXPECT_FALSE(w.finish());

    // unzip checks every entry's CRC, so the archive is judged by a reader other than our own.
    // Where the tool cannot be started, runTool gives -1 and the test fails.
    EXPECT_EQ(runTool({"unzip", "-tq", out.string()}), 0);
    ZipReader zip;
    ASSERT_TRUE(zip.open(out));
    std::vector<std::string> names;
    for (const auto& e : zip.entries()) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    // The folder empty does not appear: addDirectory adds entries for files, and a folder is
    // present only through the names below it.
    EXPECT_EQ(names, (std::vector<std::string>{"World/level.dat", "World/region/r.0.0.mca", "World/Папка/файл.txt",
                                               "meta/info.json", "stored.txt"}));
    EXPECT_EQ(zip.read("World/region/r.0.0.mca", kCap), std::string(200000, 'r'));
    EXPECT_EQ(zip.read("World/Папка/файл.txt", kCap), "кириллица");
}

TEST(ZipWriter, EmptyUnfinishedAndCancelledArchives) {
    TempDir t;
    {
        ZipWriter w;
        ASSERT_TRUE(w.open(t / "empty.zip"));
        // An archive without entries is a valid result, unlike one whose files all vanished after
        // being added.
        EXPECT_TRUE(w.finish());
        ZipReader zip;
        EXPECT_TRUE(zip.open(t / "empty.zip"));
        EXPECT_TRUE(zip.entries().empty());
    }
    {
        ZipWriter w;
        ASSERT_TRUE(w.open(t / "partial.zip"));
        // The writer goes out of scope without finish(), so nothing readable may exist at the
        // target.
        EXPECT_TRUE(w.addBytes("a.txt", "a"));
    }
    ZipReader zip;
    EXPECT_FALSE(zip.open(t / "partial.zip"));

    for (int i = 0; i < 50; ++i) writeTextFile(t / "tree" / std::to_string(i), std::string(1000, 'x'));
    mc::CancelToken cancel;
    {
        ZipWriter w;
        ASSERT_TRUE(w.open(t / "cancel.zip"));
        cancel.cancelled = true;
        // The walk stops with an exception, but the writer stays open and accepts further entries.
        EXPECT_THROW(w.addDirectory(t / "tree", "", {}, &cancel), mc::CancelledError);
        EXPECT_TRUE(w.addBytes("still.txt", "usable"));
    }
    {
        // Set while finish() compresses.
        mc::CancelToken late;
        ZipWriter w;
        ASSERT_TRUE(w.open(t / "late.zip"));
        // The walk finishes before the token is set, so all 50 files are accepted. The writer
        // still looks at the token in finish(), so a token given here has to live until then; late
        // is declared ahead of w for that.
        EXPECT_EQ(w.addDirectory(t / "tree", "", {}, &late), 50);
        late.cancelled = true;
        EXPECT_THROW(w.finish(), mc::CancelledError);
        EXPECT_FALSE(zip.open(t / "late.zip"));
    }
    ZipWriter w;
    // A writer that was never opened refuses both calls instead of failing later.
    EXPECT_FALSE(w.finish());
    EXPECT_FALSE(w.addBytes("a", "b"));
    fs::create_directories(t / "adir");
    EXPECT_FALSE(w.open(t / "adir"));
}

} // namespace

namespace {

// One local entry of `size` zero bytes and n central records all pointing at
// it, named f00000, f00001, ...: a few kilobytes that declare n * size bytes.
std::string overlappingArchive(const TempDir& t, int n, std::size_t size) {
    const std::string z = buildZip(t / "scratch.zip", {{"f00000", std::string(size, '\0')}});
    // The end record is searched from the back. At 12 it holds the size of the central directory
    // and at 16 its offset; with a single entry, that directory is exactly the one record to be
    // copied.
    const std::size_t eocd = z.rfind("PK\5\6");
    const std::size_t cdOffset = get32(z, eocd + 16);
    const std::size_t cdSize = get32(z, eocd + 12);
    const std::string record = z.substr(cdOffset, cdSize);
    std::string out = z.substr(0, cdOffset);
    for (int i = 0; i < n; ++i) {
        std::string r = record;
        char name[16];
        std::snprintf(name, sizeof name, "f%05d", i);
        // The name starts at 46 and must stay six characters long, since the copied length field
        // still says six. Each copy also keeps the original local offset, which makes all of them
        // share one entry's data.
        r.replace(46, 6, name, 6);
        out += r;
    }
    std::string end = z.substr(eocd, 22);
    // Both entry counts, for this disk and in total, are two bytes wide with the low byte first: n
    // = 1000 is 0x3E8, stored as E8 03. n must not exceed 65535.
    end[8] = end[10] = char(n & 0xFF);
    end[9] = end[11] = char(n >> 8);
    put32(end, 12, static_cast<std::uint32_t>(record.size() * n));
    put32(end, 16, static_cast<std::uint32_t>(cdOffset));
    return out + end;
}

} // namespace

// Central records sharing one local entry would write gigabytes from a few
// kilobytes: the archive is refused whole before anything is written. The
// caller's limits on bytes and entries refuse archives the same way.
TEST(ZipReaderHostile, ExtractionIsBoundedAndOverlapRefused) {
    TempDir t;
    const std::string bomb = overlappingArchive(t, 1000, 4 << 20);
    // The records declare 1000 * 4 MiB, nearly 4 GiB, while the archive itself stays below 200
    // KiB.
    ASSERT_LT(bomb.size(), 200u * 1024);
    mc::test::writeTextFile(t / "bomb.zip", bomb);
    // refused as it is opened, from memory or from a file, before any work
    const auto start = std::chrono::steady_clock::now();
    ZipReader zip;
    EXPECT_FALSE(zip.openMemory(bomb));
    EXPECT_FALSE(zip.open(t / "bomb.zip"));
    EXPECT_FALSE(zip.isOpen());
    EXPECT_TRUE(zip.entries().empty());
    // a few milliseconds when idle; ten times a loaded machine's worst
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // two entries are enough
    EXPECT_FALSE(zip.openMemory(overlappingArchive(t, 2, 10)));
    // The same construction with one record opens, so it is the sharing that is refused and not
    // the way the archive was assembled.
    EXPECT_TRUE(zip.openMemory(overlappingArchive(t, 1, 10)));

    const std::string plain = buildZip(t / "scratch.zip", {{"a.txt", std::string(1000, 'a')}, {"b/c.txt", "c"}, {"d/", ""}});
    struct Case {
        ZipReader::Limits limits;
        // The archive holds 1000 + 1 bytes in three entries, the folder included. The first limits
        // fit exactly, the second are one byte short and the third one entry short; the last two
        // must write nothing at all.
        int written;
    } cases[] = {{{1001, 3}, 2}, {{1000, 3}, 0}, {{1 << 20, 2}, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.limits.maxBytes) + " bytes, " + std::to_string(c.limits.maxEntries) + " entries");
        const fs::path dest = t / ("plain" + std::to_string(c.limits.maxBytes) + "-" + std::to_string(c.limits.maxEntries));
        ZipReader z;
        ASSERT_TRUE(z.openMemory(plain));
        z.setLimits(c.limits);
        ZipReader::ExtractStats st;
        std::filesystem::create_directories(dest);
        EXPECT_EQ(z.extractPrefix(dest, "", {}, nullptr, &st), c.written);
        // Exceeding a limit is reported as a failure, not as an empty success, so a caller can
        // tell it from a prefix that matched nothing.
        EXPECT_EQ(st.failed > 0, c.written == 0);
        EXPECT_EQ(filesBelow(dest).size(), static_cast<std::size_t>(c.written));
    }
}

// Stored empty entries in a plain archive, written directly: libzip would
// take longer to write them than the test to read them.
std::string manyEntries(std::size_t n) {
    std::string local, central;
    // A local header takes 30 bytes and a central record 46, each followed by a nine-byte name: 39
    // and 55 bytes per entry.
    local.reserve(n * 39);
    central.reserve(n * 55);
    auto u16 = [](std::string& s, std::uint32_t v) { s += char(v & 0xFF); s += char(v >> 8); };
    auto u32 = [&](std::string& s, std::uint32_t v) { u16(s, v & 0xFFFF); u16(s, v >> 16); };
    char name[32];
    for (std::size_t i = 0; i < n; ++i) {
        // Seven digits after d/ make each name nine characters, the length written into both
        // headers below. That holds up to ten million entries; beyond it the append would cut
        // names short.
        std::snprintf(name, sizeof name, "d/%07zu", i);
        // The offset is taken before this entry's header is added, because the central record has
        // to point at the header's first byte.
        const auto offset = static_cast<std::uint32_t>(local.size());
        u32(local, 0x04034b50);
        u16(local, 10); u16(local, 0); u16(local, 0); u16(local, 0); u16(local, 0);
        // CRC, compressed size and uncompressed size are all 0, which is correct for an empty
        // stored entry: the CRC-32 of no data is 0.
        u32(local, 0); u32(local, 0); u32(local, 0);
        u16(local, 9); u16(local, 0);
        local.append(name, 9);
        u32(central, 0x02014b50);
        u16(central, 20); u16(central, 10); u16(central, 0); u16(central, 0); u16(central, 0); u16(central, 0);
        u32(central, 0); u32(central, 0); u32(central, 0);
        u16(central, 9); u16(central, 0); u16(central, 0); u16(central, 0); u16(central, 0);
        u32(central, 0); u32(central, offset);
        central.append(name, 9);
    }
    std::string end;
    u32(end, 0x06054b50);
    u16(end, 0); u16(end, 0);
    // The classic count has 16 bits. A larger n is written as 0xFFFF, which sends the reader to
    // the zip64 record, while sizes and offsets still fit their 32-bit fields and stay real.
    u16(end, n > 0xFFFF ? 0xFFFF : std::uint32_t(n)); u16(end, n > 0xFFFF ? 0xFFFF : std::uint32_t(n));
    u32(end, static_cast<std::uint32_t>(central.size()));
    u32(end, static_cast<std::uint32_t>(local.size()));
    u16(end, 0);
    if (n > 0xFFFF) {
        // zip64 end record and its locator carry the real count
        std::string rec;
        u32(rec, 0x06064b50);
        // This field counts the bytes after itself: the whole record has 56, less four of
        // signature and eight of this size. Each 64-bit value is written as a low and a high half,
        // and the high halves are 0 here.
        u32(rec, 44); u32(rec, 0);
        u16(rec, 45); u16(rec, 45); u32(rec, 0); u32(rec, 0);
        u32(rec, std::uint32_t(n)); u32(rec, 0); u32(rec, std::uint32_t(n)); u32(rec, 0);
        u32(rec, static_cast<std::uint32_t>(central.size())); u32(rec, 0);
        u32(rec, static_cast<std::uint32_t>(local.size())); u32(rec, 0);
        std::string loc;
        u32(loc, 0x07064b50);
        u32(loc, 0);
        // The locator gives the position of the zip64 record, which follows directly after the
        // local entries and the central directory.
        u32(loc, static_cast<std::uint32_t>(local.size() + central.size())); u32(loc, 0);
        u32(loc, 1);
        // The order is fixed: a reader finds the classic end record last, the locator just before
        // it and the zip64 record through the locator.
        end = rec + loc + end;
    }
    return local + central + end;
}

long peakRssKb() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // On Linux this is in kilobytes and is the highest use so far, which never falls. A difference
    // therefore shows only growth beyond the earlier peak, not memory used and freed below it.
    return ru.ru_maxrss;
}

// A table of a million tiny entries once cost about a gigabyte to read: an
// archive past the entry limit is refused from its end record, before libzip
// builds its table; one within it is read at a small cost per entry.
TEST(ZipReaderHostile, EntryCountIsBoundedBeforeTheTableIsRead) {
    TempDir t;
    const std::string huge = manyEntries(mc::kMaxArchiveEntries + 1);
    mc::test::writeTextFile(t / "huge.zip", huge);
    // Read after huge has been built, so the archive's own bytes are already part of the starting
    // value.
    const long before = peakRssKb();
    const auto start = std::chrono::steady_clock::now();
    ZipReader zip;
    EXPECT_FALSE(zip.open(t / "huge.zip"));
    EXPECT_FALSE(zip.openMemory(huge));
    // a few milliseconds when idle, besides copying the bytes
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_LT(peakRssKb() - before, 64 * 1024);  // kilobytes: nothing like a table's worth

    // 100000 is above 65535, so this archive also shows that the count is taken from the zip64
    // record.
    const std::string many = manyEntries(100000);
    mc::test::writeTextFile(t / "many.zip", many);
    ASSERT_TRUE(zip.open(t / "many.zip"));
    EXPECT_EQ(zip.entries().size(), 100000u);
    EXPECT_EQ(zip.entries().back().name, "d/0099999");

    // Extraction threads each read through their own handle, which holds
    // libzip's whole table again: a huge table must not be copied per thread.
    const long beforeExtract = peakRssKb();
    std::filesystem::create_directories(t / "out");
    // Names have seven digits, so five leading zeros leave two digits free: d/0000000 to
    // d/0000099, one hundred entries. The prefix ends in the middle of a name and still matches.
    EXPECT_EQ(zip.extractPrefix(t / "out", "d/00000", nullptr, nullptr), 100);
    EXPECT_LT(peakRssKb() - beforeExtract, 100 * 1024);
}

// A 65,535-byte name of 32,767 folders is a bad entry, refused without
// recursion or a folder per level; deep names within the limit still work.
TEST(ZipReaderHostile, OverlongAndOverdeepNamesAreBadEntries) {
    TempDir t;
    std::string longName;
    for (int i = 0; i < 32767; ++i) longName += "a/";
    longName += "x";
    // 32767 * 2 + 1 = 65535, the most a 16-bit name length can express.
    ASSERT_EQ(longName.size(), 65535u);
    std::string deep, tooDeep;
    // 255 folders and the file name make 256 components, the deepest path accepted. tooDeep has
    // one folder more, 257, and is refused although its length is far below the limit of 4096
    // bytes.
    for (int i = 0; i < 255; ++i) deep += "d/";
    tooDeep = deep + "e/f.txt";
    deep += "f.txt";  // 256 levels
    const std::string z = buildZip(t / "scratch.zip",
                                   {{longName, "long"}, {deep, "deep"}, {tooDeep, "too deep"}, {"ok.txt", "fine"}});
    EXPECT_FALSE(mc::isSafeEntryPath(longName));
    EXPECT_TRUE(mc::isSafeEntryPath(deep));
    EXPECT_FALSE(mc::isSafeEntryPath(tooDeep));
    EXPECT_FALSE(mc::isSafeEntryPath(std::string(4097, 'n')));
    EXPECT_TRUE(mc::isSafeEntryPath(std::string(4096, 'n')));

    ZipReader zip;
    ASSERT_TRUE(zip.openMemory(z));
    ZipReader::ExtractStats stats;
    const auto start = std::chrono::steady_clock::now();
    std::filesystem::create_directories(t / "out");
    EXPECT_EQ(zip.extractPrefix(t / "out", "", {}, nullptr, &stats), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // longName and tooDeep are counted as skipped, not failed, and the other two entries still
    // arrive.
    EXPECT_EQ(stats.skipped, 2);
    EXPECT_EQ(slurp(t / "out" / deep), "deep");
    EXPECT_EQ(slurp(t / "out" / "ok.txt"), "fine");
    // The first folder of the long name is missing as well, so the name was refused before any
    // part of it was created.
    EXPECT_FALSE(fs::exists(t / "out" / "a"));
}

// Staging an entry never touches another entry's file: "a" and "a.part"
// both arrive whole, in either order.
TEST(ZipReader, StagingNamesNeverMeetEntryNames) {
    TempDir t;
    for (bool partFirst : {false, true}) {
        SCOPED_TRACE(partFirst ? "a.part first" : "a first");
        // the names our own staging uses (entry 0's, entry 2's) are no entry's
        std::vector<Member> members = {{"a", "real a"},           {"a.part", "real a.part"}, {"d/b.part", "bp"},
                                       {"d/b", "b"},              {".olvane-part-0", "evil"}, {"d/.olvane-part-2", "evil"},
                                       {".olvane-part-1/x", "evil"}};
        // Swapping puts a.part ahead of a, so each of the two is once extracted while the other is
        // already in place.
        if (partFirst) std::swap(members[0], members[1]);
        ZipReader zip;
        ASSERT_TRUE(zip.openMemory(buildZip(t / "scratch.zip", members)));
        const fs::path dest = t / (partFirst ? "two" : "one");
        ZipReader::ExtractStats stats;
        std::filesystem::create_directories(dest);
        EXPECT_EQ(zip.extractPrefix(dest, "", {}, nullptr, &stats), 4);
        // Skipped are the three names that have the staging prefix in a component, whether that is
        // the file itself, a file in a folder or the folder above it.
        EXPECT_EQ(stats.skipped, 3);
        EXPECT_EQ(stats.failed, 0);
        EXPECT_EQ(slurp(dest / "a"), "real a");
        EXPECT_EQ(slurp(dest / "a.part"), "real a.part");
        EXPECT_EQ(slurp(dest / "d" / "b.part"), "bp");
        EXPECT_EQ(slurp(dest / "d" / "b"), "b");
        EXPECT_EQ(filesBelow(dest), (std::vector<std::string>{"a", "a.part", "d/b", "d/b.part"}));
    }
}

// Two extractions into one folder at once (two installers into the shared
// libraries folder, two preparations of one version): every entry is staged
// under its own extraction's name, so neither takes or removes the other's.
TEST(ZipReader, TwoExtractionsIntoOneFolderKeepTheirOwnTemporaries) {
    mc::test::TempDataDir data;  // where the records of held temporaries live
    std::vector<Member> members[2];
    // Two sets of 16 stored files with different names in one folder lib. Sizes run from 1500 to
    // 2055 bytes, and the fill letter differs by 13 between the sets, so content from the other
    // archive would be recognised.
    for (int i = 0; i < 16; ++i)
        for (int k = 0; k < 2; ++k)
            members[k].push_back({"lib/" + std::string(1, char('a' + k)) + std::to_string(i),
                                  std::string(static_cast<std::size_t>(1500 + 37 * i), char('a' + (i + 13 * k) % 26)),
                                  0});
    const fs::path archives[2] = {data / "a.zip", data / "b.zip"};
    for (int k = 0; k < 2; ++k) writeTextFile(archives[k], buildZip(data / "scratch.zip", members[k]));

    using Run = std::function<std::string(ZipReader&, const fs::path&)>;  // the first failure, or ""
    const std::pair<const char*, Run> rows[] = {
        {"entry by entry",
         [](ZipReader& zip, const fs::path& dest) -> std::string {
             for (const auto& e : zip.entries())
                 if (!zip.extract(e, dest / e.name)) return e.name;
             return "";
         }},
        {"a whole prefix",
         [](ZipReader& zip, const fs::path& dest) -> std::string {
             ZipReader::ExtractStats st;
             zip.extractPrefix(dest, "", {}, nullptr, &st);
             return st.failed > 0 ? st.firstFailed : "";
         }},
    };
    for (const auto& [label, run] : rows) {
        SCOPED_TRACE(label);
        const fs::path dest = data / "shared";
        // Whether two extractions really overlap depends on timing, so each way of extracting gets
        // ten rounds with an emptied destination.
        for (int round = 0; round < 10; ++round) {
            fs::remove_all(dest);
            fs::create_directories(dest);  // the destination is the caller's
            std::atomic<int> ready{0};
            std::string failed[2];
            std::vector<std::thread> extractions;
            for (int k = 0; k < 2; ++k)
                extractions.emplace_back([&, k] {
                    ZipReader zip;
                    if (!zip.open(archives[k])) {
                        failed[k] = "cannot open";
                        return;
                    }
                    // Each thread reports that its archive is open and waits for the other, so
                    // both begin to write at nearly the same time. A thread writes only its own
                    // element of failed, which is read after the join, so no lock is needed.
                    ready.fetch_add(1);
                    while (ready.load() < 2) std::this_thread::yield();
                    failed[k] = run(zip, dest);
                });
            for (auto& t : extractions) t.join();
            ASSERT_EQ(failed[0], "") << "round " << round;
            ASSERT_EQ(failed[1], "") << "round " << round;
            for (int k = 0; k < 2; ++k)
                for (const auto& m : members[k]) ASSERT_EQ(slurp(dest / m.name), m.data) << m.name;
            // Two times 16 entries; a temporary left by either side would raise the count.
            ASSERT_EQ(filesBelow(dest).size(), 32u);  // no temporary left behind
        }
        EXPECT_FALSE(fs::exists(mc::util::heldRecordsDir()));  // every record gone with its extraction
    }
}

namespace {

// Bytes deflate cannot shrink.
std::string noise(std::size_t n) {
    std::string out(n, '\0');
    // The state of this shift-and-xor generator must not be 0, since 0 would produce only zeros.
    // The fixed start value makes the bytes the same on every run.
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

} // namespace

TEST(ZipReader, FailedEntriesAreNamedWithTheirReason) {
    // Enough small files that the extraction runs on several threads; on the
    // small disk they would race the big one for the room, so there it is alone.
    std::vector<Member> many;
    for (int i = 0; i < 100; ++i) many.push_back({"small/" + std::to_string(i) + ".txt", "x"});
    auto with = [](std::vector<Member> m, const Member& extra) {
        m.push_back(extra);
        return m;
    };
    // Zeros compress to a few kilobytes, so the archive is small while the extracted file needs 4
    // MiB, four times what the disk or the file-size limit of 1 MiB allows.
    const Member big{"world/region.mca", std::string(4 << 20, '\0')};
    struct Row {
        std::string label;
        std::vector<Member> members;
        std::string damage;  // entry whose CRC is spoilt; "" for none
        int disk;            // 0 the plain temp folder, 1 a 1 MiB tmpfs, 2 a 1 MiB file-size limit
        int failed;
        std::string firstFailed;
        bool noSpace;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"bad crc", with(many, {"crc.txt", "some stored data", 0}), "crc.txt", 0, 1, "crc.txt", false,
         "Данные в архиве повреждены"},
        {"full tmpfs", {{"ok.txt", "fine"}, big}, "", 1, 1, "world/region.mca", true, "Недостаточно места на диске"},
        {"file-size limit", with(many, big), "", 2, 1, "world/region.mca", true, "Недостаточно места на диске"},
        // the disk's refusal is named before damage found earlier: it must not pass for damage
        {"bad crc, then no room", {{"ok.txt", "fine"}, {"crc.txt", "some stored data", 0}, big}, "crc.txt", 1, 2,
         "world/region.mca", true, "Недостаточно места на диске"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        TempDir t;
        std::string bytes = buildZip(t / "scratch.zip", row.members);
        if (!row.damage.empty()) bytes = withBadCrc(bytes, row.damage);
        writeTextFile(t / "a.zip", bytes);
        const fs::path dest = t / "dest";
        std::optional<mc::test::SmallDisk> disk;
        if (row.disk == 1) {
            disk.emplace(dest, 1 << 20);
            if (!disk->ok()) {
                // Where the small disk cannot be set up, only this row is left out and the reason
                // printed; the rows that do not need it still count.
                std::fprintf(stderr, "row \"%s\" skipped: %s\n", row.label.c_str(), disk->why().c_str());
                continue;
            }
        }
        ZipReader zip;
        ASSERT_TRUE(zip.open(t / "a.zip"));
        ZipReader::ExtractStats st;
        {
            // The limit lasts for this block only and is lifted before the results are checked.
            std::optional<mc::test::FileSizeLimit> limit;
            if (row.disk == 2) limit.emplace(1 << 20);
            std::filesystem::create_directories(dest);
            zip.extractPrefix(dest, "", {}, nullptr, &st);
        }
        EXPECT_EQ(st.failed, row.failed);
        // All other entries must arrive, so one failure does not stop the rest of the extraction.
        EXPECT_EQ(st.written, static_cast<int>(row.members.size()) - row.failed);
        EXPECT_EQ(st.firstFailed, row.firstFailed);
        EXPECT_EQ(st.noSpace > 0, row.noSpace);
        // Damaged data is reported as EBADMSG. Rows without room assert no error number, only the
        // noSpace count and the text built from it.
        if (!row.noSpace) {
            EXPECT_EQ(st.firstError, EBADMSG);
        }
        EXPECT_EQ(mc::extractFailureText(st), row.text);
        for (const auto& f : filesBelow(dest)) EXPECT_EQ(f.find(".olvane-part-"), std::string::npos) << f;
        // The failed entry must not exist under its own name either, not even with part of its
        // data.
        EXPECT_FALSE(fs::exists(dest / row.firstFailed));
    }
}

TEST(ZipWriter, FilesGoneBeforeFinishArePassedOverReadErrorsFail) {
    mc::test::TempDataDir t;
    const fs::path world = t / "world";
    writeTextFile(world / "level.dat", "level");
    writeTextFile(world / "region/r.0.0.mca", std::string(100000, 'r'));
    // The game's autosave temporaries: there at the walk, gone when the archive is written.
    writeTextFile(world / "level.dat_new", "tmp");
    writeTextFile(world / "playerdata/p.dat_tmp", "tmp");
    {
        ZipWriter w;
        ASSERT_TRUE(w.open(t / "backup.zip"));
        // The walk counts four files but does not read them, so those removed on the next lines
        // are missed only when finish() comes to them.
        EXPECT_EQ(w.addDirectory(world, "World", {}, nullptr), 4);
        fs::remove(world / "level.dat_new");
        fs::remove(world / "playerdata/p.dat_tmp");
        ASSERT_TRUE(w.finish());
        EXPECT_FALSE(w.error());
        ZipReader zip;
        ASSERT_TRUE(zip.open(t / "backup.zip"));
        std::vector<std::string> names;
        for (const auto& e : zip.entries()) names.push_back(e.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"World/level.dat", "World/region/r.0.0.mca"}));
        EXPECT_EQ(zip.read("World/region/r.0.0.mca", kCap), std::string(100000, 'r'));
        // Files that vanished do not fail the archive, but they are counted here and mentioned in
        // the log, so the gap can be seen.
        EXPECT_EQ(w.report().passedOver, 2);
        const std::string log = t.readLog();
        EXPECT_NE(log.find("Passed over 2 files that vanished"), std::string::npos) << log;
    }
    {
        // Every file gone: no copy of what was there, a failure.
        ZipWriter w;
        ASSERT_TRUE(w.open(t / "none.zip"));
        writeTextFile(t / "only/a.txt", "a");
        EXPECT_EQ(w.addDirectory(t / "only", "", {}, nullptr), 1);
        fs::remove(t / "only/a.txt");
        // With its only file gone the archive would be empty, which must not pass for a backup:
        // finish() fails and leaves nothing at the target.
        EXPECT_FALSE(w.finish());
        EXPECT_FALSE(fs::exists(t / "none.zip"));
    }
    {
        // A file that is there but cannot be read fails the archive.
        ZipWriter w;
        ASSERT_TRUE(w.open(t / "bad.zip"));
        writeTextFile(t / "odd/a.txt", "a");
        EXPECT_EQ(w.addDirectory(t / "odd", "", {}, nullptr), 1);
        fs::remove(t / "odd/a.txt");
        // A folder now stands under the file's name. The path still exists, so this is not a
        // vanished file to pass over but one that cannot be read.
        fs::create_directory(t / "odd/a.txt");
        EXPECT_FALSE(w.finish());
        // With no reason from the disk to add, the text is just the caller's own words.
        EXPECT_EQ(mc::writeFailureText(w, "Ошибка записи архива"), "Ошибка записи архива");
    }
    {
        // No room for the archive: said as such.
        writeTextFile(t / "big/noise.bin", noise(2 << 20));
        ZipWriter w;
        ASSERT_TRUE(w.open(t / "full.zip"));
        EXPECT_EQ(w.addDirectory(t / "big", "", {}, nullptr), 1);
        bool ok = true;
        {
            // The noise does not shrink, so the 2 MiB are bound to exceed 256 KiB. The limit
            // covers finish() alone, and the result is kept in ok so that it can be checked
            // afterwards.
            mc::test::FileSizeLimit limit(256 << 10);
            ok = w.finish();
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(mc::writeFailureText(w, "Ошибка записи архива"), "Недостаточно места на диске");
    }
}

namespace {

// Every byte of every entry, for a look at what an archive carries.
std::string everyByte(const fs::path& archive) {
    ZipReader zip;
    if (!zip.open(archive)) return "<unreadable>";
    std::string all;
    // An entry that cannot be read still adds its name and a marker, so searches in the result see
    // every entry.
    for (const auto& e : zip.entries()) all += e.name + "\n" + zip.readEntry(e, kCap).value_or("<bad>") + "\n";
    return all;
}

// Sets the writer's entry hook for one scope.
struct EntryHook {
    // The hook is set through a free function and not on one writer, so the destructor has to
    // clear it, also when a check leaves the scope early; otherwise it would run in later tests.
    explicit EntryHook(std::function<void(const fs::path&)> f) { mc::setEntryOpenHookForTesting(std::move(f)); }
    ~EntryHook() { mc::setEntryOpenHookForTesting({}); }
};

} // namespace

// A link below the folder may name anything on the disk: it is left out and
// counted, whether it was there at the walk or swapped in before the bytes
// were read.
TEST(ZipWriter, LinksAreLeftOutAndNeverReadThrough) {
    struct Row {
        const char* what;
        std::function<void(const fs::path& world, const fs::path& outside)> before;  // ahead of the walk
        std::function<void(const fs::path& world, const fs::path& outside)> after;   // between walk and finish
        // Two files are always there, level.dat and the region file. The count is 3 where a third
        // was a real file at the walk and became a link afterwards, and 2 where the link was there
        // from the start.
        int added;
        const char* named;   // the link's name in the archive
        const char* target;  // below outside, "" for outside itself
    };
    const std::vector<Row> rows = {
        {"link to a file outside",
         [](const fs::path& w, const fs::path& o) { fs::create_symlink(o / "id_rsa", w / "key"); }, {}, 2,
         "World/key", "id_rsa"},
        {"link to a folder outside",
         [](const fs::path& w, const fs::path& o) { fs::create_directory_symlink(o, w / "linked"); }, {}, 2,
         "World/linked", ""},
        {"file swapped for a link",
         [](const fs::path& w, const fs::path&) { writeTextFile(w / "data/a.txt", "mine"); },
         [](const fs::path& w, const fs::path& o) {
             fs::remove(w / "data/a.txt");
             fs::create_symlink(o / "id_rsa", w / "data/a.txt");
         }, 3, "World/data/a.txt", "id_rsa"},
        {"folder swapped for a link",
         [](const fs::path& w, const fs::path&) { writeTextFile(w / "data/id_rsa", "mine"); },
         [](const fs::path& w, const fs::path& o) {
             // The folder the link leads to holds a file of the same name, id_rsa. Opening the
             // remembered path would therefore succeed and read the outside file, which is what
             // the search for its content rules out.
             fs::rename(w / "data", w.parent_path() / "moved");
             fs::create_directory_symlink(o, w / "data");
         }, 3, "World/data", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir t;
        const fs::path world = t / "world", outside = t / "outside";
        writeTextFile(outside / "id_rsa", "PRIVATE KEY");
        writeTextFile(world / "level.dat", "level");
        writeTextFile(world / "region/r.0.0.mca", "region");
        row.before(world, outside);
        ZipWriter w;
        ASSERT_TRUE(w.open(t / "out.zip"));
        EXPECT_EQ(w.addDirectory(world, "World", {}, nullptr), row.added);
        // Runs after the files have been accepted and before their bytes are read. finish() must
        // still succeed, leaving the swapped entry out.
        if (row.after) row.after(world, outside);
        ASSERT_TRUE(w.finish()) << mc::writeFailureText(w, "?");
        const std::string all = everyByte(t / "out.zip");
        EXPECT_EQ(all.find("PRIVATE KEY"), std::string::npos) << all;
        EXPECT_NE(all.find("World/level.dat"), std::string::npos) << all;
        // One link is counted in every row, whether the walk met it or finish() did. For the
        // swapped folder the report names the folder, World/data, and not the file below it.
        EXPECT_EQ(w.report().linksLeftOut, 1);
        // named, with where it points
        const fs::path to = *row.target ? outside / row.target : outside;
        EXPECT_EQ(mc::archiveReportText(w.report()),
                  std::string("Ссылки не включены в архив: 1 (") + row.named + " \u2192 " + to.string() + ")");
    }
}

// A folder removed, renamed or emptied while its archive is written leaves
// the archive short: it fails, names the folder, and an earlier archive at
// the target stays as it was. A file the game removes meanwhile is passed
// over.
TEST(ZipWriter, SourceGoneWhileWrittenFailsAndKeepsTheEarlierArchive) {
    struct Row {
        const char* what;
        std::function<void(const fs::path& world)> during;
        bool fails;
        // Passed to addDirectory as the file without which the copy is worthless: if it is gone at
        // finish(), the archive fails. An empty path names no such file.
        fs::path record = "level.dat";
    };
    // Used with an empty record, so it is the loss of every file that makes the archive fail
    // there, not the missing level.dat.
    const auto emptied = [](const fs::path& w) {
        for (const char* f : {"level.dat", "region/r.0.0.mca", "region/r.0.1.mca"}) fs::remove(w / f);
    };
    const std::vector<Row> rows = {
        {"folder removed", [](const fs::path& w) { fs::remove_all(w); }, true},
        {"folder renamed", [](const fs::path& w) { fs::rename(w, w.parent_path() / "renamed"); }, true},
        {"folder replaced by another",
         [](const fs::path& w) {
             // The new folder has the same path and a level.dat of its own, so checking that the
             // path exists is not enough: the writer has to notice that it is another folder than
             // the one it walked.
             fs::rename(w, w.parent_path() / "renamed");
             writeTextFile(w / "level.dat", "another");
         }, true},
        {"every file removed, the folder left", emptied, true, {}},
        {"its record removed", [](const fs::path& w) { fs::remove(w / "level.dat"); }, true},
        {"one file removed", [](const fs::path& w) { fs::remove(w / "region/r.0.1.mca"); }, false},
        {"one file removed, no record named", [](const fs::path& w) { fs::remove(w / "level.dat"); }, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir t;
        const fs::path world = t / "world";
        writeTextFile(world / "level.dat", "level");
        writeTextFile(world / "region/r.0.0.mca", std::string(50000, 'r'));
        writeTextFile(world / "region/r.0.1.mca", std::string(50000, 's'));
        writeTextFile(t / "export.zip", "the user's earlier archive");
        ZipWriter w;
        ASSERT_TRUE(w.open(t / "export.zip"));
        EXPECT_EQ(w.addDirectory(world, "World", {}, nullptr, row.record), 3);
        bool done = false;
        bool ok = false;
        {
            EntryHook hook([&](const fs::path&) {
                // The hook may be called for several entries, but exchange lets the change happen
                // at the first call only. done is checked afterwards, since a hook that never ran
                // would make the row meaningless.
                if (!std::exchange(done, true)) row.during(world);
            });
            ok = w.finish();
        }
        EXPECT_TRUE(done);
        EXPECT_EQ(ok, !row.fails);
        if (row.fails) {
            EXPECT_EQ(mc::writeFailureText(w, "Ошибка записи архива"),
                      "Папка «world» удалена или переименована во время записи. Архив не создан");
            // The target already held a file when the writer was opened, and a failed finish()
            // must not have touched it.
            EXPECT_EQ(slurp(t / "export.zip"), "the user's earlier archive");
        } else {
            EXPECT_EQ(w.report().passedOver, 1);
            EXPECT_EQ(mc::archiveReportText(w.report()), "Пропущены файлы, удалённые во время записи: 1");
            EXPECT_NE(everyByte(t / "export.zip").find("World/region/r.0.0.mca"), std::string::npos);
            ZipReader made;
            ASSERT_TRUE(made.open(t / "export.zip"));
            // Three files were accepted and one was passed over, so two entries remain.
            EXPECT_EQ(made.entries().size(), 2u);
        }
        std::vector<std::string> left;
        // Looks for names starting with a dot beside the archive, where a temporary of the writer
        // would remain. It runs for failed and successful rows alike.
        for (const auto& e : fs::directory_iterator(t.path()))
            if (e.path().filename().native().front() == '.') left.push_back(e.path().filename().string());
        // The text after the check is evaluated only when it fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(left.empty()) << left.front();
    }
}
