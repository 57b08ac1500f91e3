/*
 * Checks that adding a server to a game folder's servers.dat changes just what it should, and that
 * damaged or unreadable files are never lost. Tests put a file in place, through writeDat, as raw
 * bytes or by an earlier add, then call addServerToServersDat and look at the result through
 * readServersDat, nbt::parse or the raw bytes on disk. Each test works in its own temporary
 * folder, so steps inside a test build on each other but tests do not. The last test hands the
 * same file to a small Java program to prove that both sides read each other's strings.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/process.h"
#include "instances/nbt.h"
#include "instances/servers_dat.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
namespace nbt = mc::nbt;

namespace {

// Two bytes, high byte first, as NBT stores string lengths: 300 is 0x012C and gives 01 2C. The
// braces build the string from a list of characters, so a zero byte is kept: 7 gives 00 07.
std::string u16(size_t n) { return {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}; }
// A named String tag spelled out by hand: type 8, name length, name, value length, value. The
// expected bytes thus do not depend on the serializer under test. The text goes in unencoded, so
// it suits plain ASCII without NUL.
std::string str(const std::string& name, const std::string& value) {
    return "\x08" + u16(name.size()) + name + u16(value.size()) + value;
}

// The smallest entry the tests need. Callers set further tags on the result to see whether an
// update keeps them.
nbt::Tag server(const std::string& name, const std::string& ip) {
    nbt::Tag s(nbt::Compound);
    s.set("name", nbt::Tag::makeString(name));
    s.set("ip", nbt::Tag::makeString(ip));
    return s;
}

// `dir` stands for the game folder itself: servers.dat lies directly in it, where
// addServerToServersDat and readServersDat look.
void writeDat(const fs::path& dir, const nbt::NamedTag& root) {
    mc::test::writeTextFile(dir / "servers.dat", nbt::serialize(root));
}

} // namespace

TEST(ServersDat, WrittenFileHasTheExactExpectedBytes) {
    mc::test::TempDir dir;
    const fs::path game = dir / "game";
    // The game folder does not exist yet, so this first add has to create both the folder and the
    // file. The empty icon must leave no icon tag at all, as the expected bytes show.
    ASSERT_TRUE(mc::addServerToServersDat(game, "Hypixel", "mc.hypixel.net", ""));
    // An icon given as a data URL is stored without its prefix, as the bare base64 after the
    // comma: "QUJD".
    ASSERT_TRUE(mc::addServerToServersDat(game, "Local", "127.0.0.1:25565", "data:image/png;base64,QUJD"));
    // Literals holding zero bytes need an explicit length, or they would end at the first zero.
    // The root is an unnamed Compound holding a List of Compounds with a count of 2. List items
    // carry no type or name of their own, so each server is just its strings and one zero byte;
    // the final two zeros close the second server and the root.
    const std::string expected = std::string("\x0A\x00\x00", 3) + "\x09" + u16(7) + "servers" + "\x0A" +
                                 std::string("\x00\x00\x00\x02", 4) +
                                 str("name", "Hypixel") + str("ip", "mc.hypixel.net") + std::string(1, '\0') +
                                 str("name", "Local") + str("ip", "127.0.0.1:25565") + str("icon", "QUJD") +
                                 std::string(2, '\0');
    EXPECT_EQ(mc::util::readFile(game / "servers.dat"), expected);

    auto list = mc::readServersDat(game);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].name, "Local");
    EXPECT_EQ(list[1].icon, "QUJD");
    // Addresses are matched without regard to case: the file holds "mc.hypixel.net".
    EXPECT_TRUE(mc::serversDatContains(game, "MC.Hypixel.NET"));
    EXPECT_FALSE(mc::serversDatContains(game, "other"));
}

TEST(ServersDat, AddUpdatesTheFirstMatchAndKeepsEverythingElse) {
    mc::test::TempDir dir;
    nbt::Tag root(nbt::Compound);
    root.set("before", nbt::Tag::makeInt(nbt::Int, 42));
    nbt::Tag list(nbt::List);
    list.listType = nbt::Compound;
    // Both servers have the same address apart from case, so an add for it matches either one.
    // Just the first may change.
    nbt::Tag first = server("Old", "Play.Example.COM");
    first.set("acceptTextures", nbt::Tag::makeInt(nbt::Byte, 1));
    first.set("icon", nbt::Tag::makeString("OLDICON"));
    list.list = {first, server("Second", "play.example.com")};
    root.set("servers", list);
    root.set("after", nbt::Tag::makeString("x"));
    writeDat(dir.path(), nbt::NamedTag{"kept root", root});

    // The match renames the entry but keeps the address as the file spells it, along with the tags
    // the add knows nothing of.
    ASSERT_TRUE(mc::addServerToServersDat(dir.path(), "New", "play.example.com", ""));
    auto back = nbt::parse(*mc::util::readFile(dir / "servers.dat"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, "kept root");
    // Three children, with "servers" still between "before" and "after": the list was changed in
    // place, not removed and appended again.
    ASSERT_EQ(back->tag.compound.size(), 3u);
    EXPECT_EQ(back->tag.compound[0].name, "before");
    EXPECT_EQ(back->tag.compound[2].name, "after");
    const auto& items = back->tag.find("servers")->list;
    EXPECT_EQ(items[0].find("name")->stringValue, "New");
    EXPECT_EQ(items[0].find("ip")->stringValue, "Play.Example.COM");
    EXPECT_EQ(items[0].find("icon")->stringValue, "OLDICON");  // empty icon leaves it
    EXPECT_EQ(items[0].find("acceptTextures")->intValue, 1);
    EXPECT_EQ(items[1].find("name")->stringValue, "Second");

    // The second server was neither merged into the first nor duplicated, and the add appended
    // nothing.
    ASSERT_EQ(items.size(), 2u);

    // Bare base64 replaces the icon unchanged.
    ASSERT_TRUE(mc::addServerToServersDat(dir.path(), "New", "PLAY.example.com", "QkFTRQ=="));
    auto entries = mc::readServersDat(dir.path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].icon, "QkFTRQ==");

    // An icon past the format's string limit is left out, the server still added.
    ASSERT_TRUE(mc::addServerToServersDat(dir.path(), "Big", "big.example", std::string(70000, 'A')));
    entries = mc::readServersDat(dir.path());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].ip, "big.example");
    // 70000 characters do not fit the two-byte length, which ends at 65535. A missing icon reads
    // back as an empty string.
    EXPECT_EQ(entries[2].icon, "");
}

TEST(ServersDat, ServersThatIsNotAListIsReplacedInPlace) {
    mc::test::TempDir dir;
    nbt::Tag root(nbt::Compound);
    root.set("a", nbt::Tag::makeInt(nbt::Byte, 1));
    root.set("servers", nbt::Tag::makeInt(nbt::Int, 5));
    root.set("z", nbt::Tag::makeInt(nbt::Byte, 2));
    writeDat(dir.path(), nbt::NamedTag{"", root});
    const std::string before = *mc::util::readFile(dir / "servers.dat");
    // A "servers" tag of the wrong type reads as no servers, without an error.
    EXPECT_TRUE(mc::readServersDat(dir.path()).empty());
    ASSERT_TRUE(mc::addServerToServersDat(dir.path(), "S", "s.example", ""));
    // what is dropped is kept beside the file first
    EXPECT_EQ(mc::util::readFile(dir / "servers.dat.damaged"), before);
    auto back = nbt::parse(*mc::util::readFile(dir / "servers.dat"));
    ASSERT_EQ(back->tag.compound.size(), 3u);
    // Index 1 is where the Int stood between "a" and "z", so replacing the value must not move the
    // tag.
    EXPECT_EQ(back->tag.compound[1].name, "servers");
    EXPECT_EQ(back->tag.compound[1].tag.type, nbt::List);
    EXPECT_EQ(back->tag.compound[1].tag.list.size(), 1u);
}

TEST(ServersDat, ListOfNonCompoundsReadsAsEmptyEntriesAndIsReplacedCleanly) {
    mc::test::TempDir dir;
    nbt::Tag root(nbt::Compound);
    nbt::Tag ints(nbt::List);
    ints.listType = nbt::Int;
    ints.list = {nbt::Tag::makeInt(nbt::Int, 3)};
    root.set("servers", ints);
    writeDat(dir.path(), nbt::NamedTag{"", root});
    const std::string before = *mc::util::readFile(dir / "servers.dat");
    auto entries = mc::readServersDat(dir.path());
    // The one Int item still counts as an entry. It has no children to look up, so its name,
    // address and icon all come back empty.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "");
    EXPECT_EQ(entries[0].ip, "");
    EXPECT_EQ(entries[0].icon, "");

    ASSERT_TRUE(mc::addServerToServersDat(dir.path(), "S", "", ""));
    entries = mc::readServersDat(dir.path());
    // One entry, not two: the Int item is gone, since a list of Compounds cannot hold it.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "S");
    EXPECT_EQ(mc::util::readFile(dir / "servers.dat.damaged"), before);
    // a sound list is rewritten with nothing set aside
    ASSERT_TRUE(mc::addServerToServersDat(dir.path(), "T", "t.example", ""));
    // "servers.dat.damaged" is already taken by the earlier add, so another copy would have gone
    // to the numbered name. Its absence shows that none was made.
    EXPECT_FALSE(fs::exists(dir / "servers.dat.damaged.2"));

    // The writer refuses to mix item types rather than write a broken list.
    ints.list.push_back(nbt::Tag::makeString("x"));
    EXPECT_THROW(nbt::serialize(nbt::NamedTag{"", ints}), std::invalid_argument);
}

TEST(ServersDat, DamagedListIsMovedAsideNotLost) {
    mc::test::TempDir dir;
    // The header promises five servers, but the text that follows is no valid entry, so parsing
    // fails partway through the list.
    const char raw[] = "\x0A\x00\x00\x09\x00\x07servers\x0A\x00\x00\x00\x05 truncated";
    // The length drops the terminator and keeps the zero bytes inside; built from the pointer
    // alone, the string would end after its first byte.
    const std::string damaged(raw, sizeof raw - 1);
    mc::test::writeTextFile(dir / "servers.dat", damaged);
    EXPECT_TRUE(mc::readServersDat(dir.path()).empty());
    ASSERT_TRUE(mc::addServerToServersDat(dir.path(), "New", "new.example", ""));
    EXPECT_EQ(mc::util::readFile(dir / "servers.dat.damaged"), damaged);
    ASSERT_EQ(mc::readServersDat(dir.path()).size(), 1u);

    // A second damaged file does not overwrite the first one kept.
    mc::test::writeTextFile(dir / "servers.dat", "garbage");
    ASSERT_TRUE(mc::addServerToServersDat(dir.path(), "New", "new.example", ""));
    EXPECT_EQ(mc::util::readFile(dir / "servers.dat.damaged"), damaged);
    // The numbered name is used because the first is taken, so each damaged file keeps its own
    // copy.
    EXPECT_EQ(mc::util::readFile(dir / "servers.dat.damaged.2"), "garbage");
}

TEST(ServersDat, UnreadableListIsLeftAlone) {
    mc::test::TempDir dir;
    // Something that exists but cannot be read as a file is never replaced.
    mc::test::writeTextFile(dir / "odd" / "servers.dat" / "inside", "x");
    // Writing "inside" made servers.dat a folder. The add must fail here, not move the folder
    // aside as it does with a damaged file.
    EXPECT_FALSE(mc::addServerToServersDat(dir / "odd", "New", "new.example", ""));
    EXPECT_EQ(mc::util::readFile(dir / "odd" / "servers.dat" / "inside"), "x");

    // Permission bits do not stop root, so the rest would prove nothing. The folder case above
    // comes first and runs for every user.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    mc::test::writeTextFile(dir / "servers.dat", "secret list");
    ::chmod((dir / "servers.dat").c_str(), 0);
    EXPECT_FALSE(mc::addServerToServersDat(dir.path(), "New", "new.example", ""));
    ::chmod((dir / "servers.dat").c_str(), 0644);
    // The text is no NBT, so an add that could read it would have moved it aside as damaged.
    // Finding it unchanged shows that a failed read is not taken for damage. The mode has to be
    // restored before this read.
    EXPECT_EQ(mc::util::readFile(dir / "servers.dat"), "secret list");
}

// servers.dat is read only when it is a regular file within the size cap: a
// FIFO in its place does not block, an oversized one is neither read nor
// overwritten.
TEST(ServersDat, FifoAndOversizedFilesAreNotRead) {
    mc::test::TempDir dir;
    const fs::path game = dir / "game";
    fs::create_directories(game);
    // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo((game / "servers.dat").c_str(), 0600), 0);
    EXPECT_TRUE(mc::readServersDat(game).empty());
    EXPECT_FALSE(mc::addServerToServersDat(game, "A", "a.example", ""));
    // The FIFO must go before the next step, or opening the same path for writing would wait for a
    // reader.
    fs::remove(game / "servers.dat");

    {
        // The inner scope closes the file before the calls below look at it.
        mc::util::FilePtr f = mc::util::openFile(game / "servers.dat", "wb");
        ASSERT_TRUE(f);
        // Growing the file by ftruncate sets its size without writing the data. One byte past the
        // cap is enough to be refused.
        ASSERT_EQ(::ftruncate(::fileno(f.get()), static_cast<off_t>(nbt::kMaxInflatedBytes) + 1), 0);
    }
    EXPECT_TRUE(mc::readServersDat(game).empty());
    EXPECT_FALSE(mc::addServerToServersDat(game, "A", "a.example", ""));
    EXPECT_EQ(fs::file_size(game / "servers.dat"), nbt::kMaxInflatedBytes + 1);
}

namespace {

// The game's side of servers.dat: Java's own DataOutputStream.writeUTF and
// DataInputStream.readUTF, run by the JDK's source launcher.
constexpr const char* kJavaSide = R"(import java.io.*;
public class ServersDatJava {
    public static void main(String[] a) throws Exception {
        if (a[0].equals("write")) {
            try (DataOutputStream out = new DataOutputStream(new FileOutputStream(a[1]))) {
                out.writeByte(10); out.writeUTF("");
                out.writeByte(9); out.writeUTF("servers"); out.writeByte(10); out.writeInt(1);
                out.writeByte(8); out.writeUTF("name"); out.writeUTF("\u00a76\u041b\u043e\u0431\u0431\u0438 \ud83d\udc09 \0 \u21161");
                out.writeByte(8); out.writeUTF("ip"); out.writeUTF("mc.example.org");
                out.writeByte(0);
                out.writeByte(0);
            }
            return;
        }
        // read: every string of every server, as UTF-16 code units in hex
        try (DataInputStream in = new DataInputStream(new FileInputStream(a[1]))) {
            in.readByte(); in.readUTF(); in.readByte(); in.readUTF(); in.readByte();
            int n = in.readInt();
            for (int i = 0; i < n; ++i) {
                for (int type = in.readByte(); type != 0; type = in.readByte()) {
                    String key = in.readUTF();
                    StringBuilder units = new StringBuilder();
                    for (char c : in.readUTF().toCharArray()) units.append(String.format("%04x ", (int) c));
                    System.out.println(key + ": " + units.toString().trim());
                }
            }
        }
    }
}
)";

// Turns text into the form the Java reader prints: four hex digits for each UTF-16 unit, parted by
// spaces. "A" gives "0041" and 😀 gives "d83d de00". Comparing units avoids depending on the
// console encoding of the Java process.
std::string javaUnits(const std::string& utf8) {
    std::string out;
    char buf[8];
    for (char16_t u : mc::util::utf8ToWide(utf8)) {
        std::snprintf(buf, sizeof buf, "%04x ", static_cast<unsigned>(u));
        out += buf;
    }
    // Drops the space after the last unit, as trim() does on the Java side. The check is needed
    // because pop_back on an empty string is undefined.
    if (!out.empty()) out.pop_back();
    return out;
}

} // namespace

TEST(ServersDat, TheGamesOwnReaderAndWriterAgree) {
    if (::access("/usr/bin/java", X_OK) != 0) GTEST_SKIP() << "no Java";
    mc::test::TempDir dir;
    // Given a .java file, the java command compiles and runs it in one go, so no separate compile
    // step is needed.
    const fs::path source = dir / "ServersDatJava.java";
    mc::test::writeTextFile(source, kJavaSide);

    // A name past the Basic Multilingual Plane and with a NUL, written by the game.
    const fs::path fromGame = dir / "from-game";
    // FileOutputStream does not create missing folders, so this one has to exist before the Java
    // writer runs.
    fs::create_directories(fromGame);
    auto wrote = mc::runCapture("/usr/bin/java", {source.string(), "write", (fromGame / "servers.dat").string()},
                                dir.path(), 120);
    ASSERT_EQ(wrote.exitCode, 0) << wrote.output;
    // The NUL is added as a character because a literal with a zero inside would be cut short
    // there. The rest matches the escapes in the Java source.
    const std::string gameName = std::string("§6Лобби 🐉 ") + '\0' + " №1";
    auto list = mc::readServersDat(fromGame);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, gameName);
    // Java writes the dragon as two three-byte surrogates, which are not valid UTF-8. The reader
    // has to join them into one character.
    EXPECT_TRUE(mc::util::isValidUtf8(list[0].name));

    // Ours, read by the game: every character arrives, the file is not refused.
    const fs::path ours = dir / "ours";
    const std::string name = "Сервер 😀 §aΩ";
    ASSERT_TRUE(mc::addServerToServersDat(ours, name, "play.example.org", ""));
    // A different address, so this add appends a second server instead of renaming the first.
    ASSERT_TRUE(mc::addServerToServersDat(ours, gameName, "mc.example.org", ""));
    auto read = mc::runCapture("/usr/bin/java", {source.string(), "read", (ours / "servers.dat").string()},
                               dir.path(), 120);
    ASSERT_EQ(read.exitCode, 0) << read.output;
    // The reader prints a line for each tag in file order, so this also fixes name before ip and
    // shows that an empty icon writes no tag.
    EXPECT_EQ(read.output, "name: " + javaUnits(name) + "\nip: " + javaUnits("play.example.org") + "\nname: " +
                               javaUnits(gameName) + "\nip: " + javaUnits("mc.example.org") + "\n");
}
