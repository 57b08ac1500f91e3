/*
 * Checks the checksum functions three ways: against fixed digests, against the system's
 * command-line tools, and against one another on the same bytes. Seeded pseudo-random content
 * feeds both the in-memory functions and, through a temporary folder, the file functions, so the
 * two paths must agree. Other cases cover incremental hashing, files that give no digest, and a
 * fingerprint that ignores some whitespace. The tool comparison needs sha1sum, sha256sum and
 * md5sum on the path.
 */
#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/files/hash.h"
#include "support/test_env.h"

namespace {

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
// run. Keeping the low eight bits lets zeros, newlines and bytes above 127 occur.
std::string pseudoRandom(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// First word printed by a checksum tool run on the file.
std::string runTool(const std::string& tool, const std::filesystem::path& file) {
    const std::string cmd = tool + " '" + file.string() + "'";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    char buf[256] = {};
    // A tool that prints nothing yields an empty string, which matches no digest, so the
    // comparison fails instead of passing unnoticed.
    std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
    ::pclose(p);
    return out.substr(0, out.find(' '));
}

TEST(Hash, StandardVectors) {
    const std::string million(1000000, 'a');
    struct Case { std::string input, sha1, sha256, md5; };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "900150983cd24fb0d6963f7d28e17f72"},
        {million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto& c : cases) {
        // Traces the length, since printing the million-letter input would swamp a failure
        // message.
        SCOPED_TRACE(c.input.size());
        EXPECT_EQ(mc::hash::sha1Hex(c.input), c.sha1);
        EXPECT_EQ(mc::hash::sha256Hex(c.input), c.sha256);
        EXPECT_EQ(mc::hash::md5Hex(c.input), c.md5);
        auto raw = mc::hash::md5(c.input);
        EXPECT_EQ(mc::hash::toHex(raw.data(), raw.size()), c.md5);
        mc::hash::Sha1 h;
        h.update(c.input.data(), c.input.size());
        EXPECT_EQ(h.hexDigest(), c.sha1);
    }
    // The explicit length is needed because the literal begins with a zero byte. The bytes cover a
    // kept leading zero (0x0f gives "0f") and values above 127.
    EXPECT_EQ(mc::hash::toHex(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(Hash, FilesAgreeWithTheSystemTools) {
    mc::test::TempDir dir;
    const auto file = dir / "data.bin";
    // 1048583 bytes: a multiple of 64 plus 7, so hashing ends on a partial block.
    const std::string content = pseudoRandom((1 << 20) + 7, 42);
    mc::test::writeTextFile(file, content);

    EXPECT_EQ(mc::hash::sha1File(file), runTool("sha1sum", file));
    EXPECT_EQ(mc::hash::sha256File(file), runTool("sha256sum", file));
    // Hashes the content in memory while the tool reads the disk, so this also shows the file
    // holds exactly those bytes.
    EXPECT_EQ(mc::hash::md5Hex(content), runTool("md5sum", file));
    EXPECT_EQ(mc::hash::sha1Hex(content), runTool("sha1sum", file));
}

TEST(Hash, ChunkedUpdateEqualsOneShot) {
    const std::string content = pseudoRandom(100000, 7);
    const std::string expected = mc::hash::sha1Hex(content);
    // Sizes on, just under and just over the 64-byte hash block. With 63, the last of the 1588
    // updates carries only 19 bytes.
    for (std::size_t chunk : {1, 63, 64, 65, 16384}) {
        mc::hash::Sha1 h;
        for (std::size_t off = 0; off < content.size(); off += chunk)
            h.update(content.data() + off, std::min(chunk, content.size() - off));
        h.update(nullptr, 0);
        EXPECT_EQ(h.hexDigest(), expected) << "chunk " << chunk;
    }
    // init() starts afresh after use.
    mc::hash::Sha1 h;
    // Four bytes don't fill a block, so init() must discard buffered input as well as the running
    // state.
    h.update("junk", 4);
    h.init();
    h.update("abc", 3);
    EXPECT_EQ(h.hexDigest(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Hash, FileEdgeCases) {
    mc::test::TempDir dir;
    EXPECT_EQ(mc::hash::sha1File(dir / "missing"), std::nullopt);
    EXPECT_EQ(mc::hash::sha256File(dir / "missing"), std::nullopt);
    // A directory opens but cannot be read: no digest rather than the digest of nothing.
    EXPECT_EQ(mc::hash::sha1File(dir.path()), std::nullopt);

    mc::test::writeTextFile(dir / "empty", "");
    EXPECT_EQ(mc::hash::sha1File(dir / "empty"), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(mc::hash::sha256File(dir / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Exactly two read blocks: the end must be seen after the last full block.
    const std::string two = pseudoRandom(2 * 262144, 3);
    mc::test::writeTextFile(dir / "two_blocks", two);
    EXPECT_EQ(mc::hash::sha1File(dir / "two_blocks"), mc::hash::sha1Hex(two));
    EXPECT_EQ(mc::hash::sha256File(dir / "two_blocks"), mc::hash::sha256Hex(two));
}

TEST(Hash, CurseFingerprint) {
    struct Case { std::string input; std::uint32_t value; };
    // The second input reduces to "abc" and the fourth to nothing, hence the repeated values.
    // Without whitespace, "abcd", "abcde" and "abcdef" leave 0, 1 and 2 bytes after four-byte
    // words; "abc" leaves 3.
    const Case cases[] = {
        {"abc", 1621425345u},
        {"a b\tc\r\n", 1621425345u},
        {"", 1540447798u},
        {" \t\r\n\n  ", 1540447798u},
        // block path and the other tail lengths, cross-checked with a separate implementation
        {"abcd", 3376380438u},
        {"ab cde", 3469237630u},
        {"abcdef", 455443312u},
        {"Hello, World!\r\n", 1961219979u},
        {"ab\vc", 3457771807u},  // a vertical tab is kept
    };
    for (const auto& c : cases)
        EXPECT_EQ(mc::hash::curseFingerprint(c.input), c.value) << '"' << c.input << '"';

    EXPECT_NE(mc::hash::curseFingerprint(std::string("abc\0", 4)), 1621425345u);  // a zero is kept

    mc::test::TempDir dir;
    const std::string unixText = "line one\nline two\n\tindented = 1\n";
    std::string dosText;
    for (char c : unixText) {
        if (c == '\n') dosText += '\r';
        dosText += c;
    }
    mc::test::writeTextFile(dir / "unix.cfg", unixText);
    mc::test::writeTextFile(dir / "dos.cfg", dosText);
    EXPECT_EQ(mc::hash::curseFingerprintFile(dir / "unix.cfg"), mc::hash::curseFingerprint(unixText));
    // Two failed reads would also compare equal; the check before this one rules that out.
    EXPECT_EQ(mc::hash::curseFingerprintFile(dir / "dos.cfg"), mc::hash::curseFingerprintFile(dir / "unix.cfg"));
    EXPECT_EQ(mc::hash::curseFingerprintFile(dir / "missing.jar"), std::nullopt);
}

} // namespace
