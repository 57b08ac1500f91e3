/*
 * Checks compress, decompress and inflateRaw by round trips, against the gzip tool and on streams
 * altered byte by byte. Most inputs start as repeatable sample text; the tests then change header
 * flags, checksums, lengths or the end of the data and expect either the exact text or no result
 * at all. Strict reading, the default, and lenient reading, with false as the third argument, are
 * compared on the same bytes to show which damage each accepts.
 */
#include "core/archive/gzip.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include "support/test_env.h"

extern char** environ;

namespace {

using mc::gzip::compress;
using mc::gzip::decompress;
using mc::gzip::inflateRaw;

std::string sample(std::size_t n) {
    // The fixed seed makes a shorter sample a prefix of a longer one. About one piece in seven is
    // a random byte and the rest are words, so the text compresses without being uniform.
    std::mt19937 rng(42);
    std::string s;
    const char* words[] = {"Level", "Data", "spawn ", "minecraft:", "0123", "\n"};
    while (s.size() < n) s += (rng() % 7 == 0) ? std::string(1, char(rng())) : words[rng() % 6];
    s.resize(n);
    return s;
}

std::string rawDeflate(const std::string& data) {
    z_stream zs{};
    // Negative window bits give a bare deflate stream without header or trailer, the form
    // inflateRaw takes. deflateBound covers the worst case, so a single call with Z_FINISH
    // completes the stream and total_out then trims the buffer.
    deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(Gzip, RoundTripAndTheRealGzipTool) {
    for (std::size_t n : {0u, 1u, 1000u, 300000u}) {
        const std::string data = sample(n);
        const std::string gz = compress(data);
        EXPECT_TRUE(mc::gzip::looksLikeGzip(gz));
        // The cap equals the exact size, so data that just reaches it must pass; n = 0 also covers
        // an empty member.
        EXPECT_EQ(decompress(gz, n), data) << n;
        EXPECT_EQ(decompress(gz, n, false), data) << n;
    }

    // gzip stores the file name (flag 0x08) in the header.
    mc::test::TempDir t;
    const auto file = t / "level.dat";
    mc::test::writeTextFile(file, sample(5000));
    std::string gzipArg = "gzip", keepArg = "-k", fileArg = file.string();
    char* argv[] = {gzipArg.data(), keepArg.data(), fileArg.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "gzip", nullptr, nullptr, argv, environ), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(t / "level.dat.gz", std::ios::binary);
    const std::string gz((std::istreambuf_iterator<char>(in)), {});
    // Confirms the premise: without a stored name the read below would not show that the name
    // field is skipped.
    ASSERT_EQ(gz[3] & 0x08, 0x08);
    EXPECT_EQ(decompress(gz, 1 << 20), sample(5000));
}

TEST(Gzip, HeaderFieldsAndTrailerChecks) {
    const std::string data = sample(2000);
    const std::string plain = compress(data);
    // compress writes the plain ten-byte header, so everything after it can be joined to another
    // header.
    const std::string body = plain.substr(10);  // deflate data + trailer

    // Extra field, comment and header CRC in front of the same body.
    std::string fancy = plain.substr(0, 10);
    fancy[3] = 0x04 | 0x10 | 0x02;
    // Explicit lengths keep the zero bytes: a two-byte field length of 3, the bytes xyz, then nine
    // characters of comment and the zero that ends them.
    fancy += std::string("\x03\x00xyz", 5) + std::string("a comment\0", 10);
    const auto headerCrc = crc32(0, reinterpret_cast<const Bytef*>(fancy.data()), static_cast<uInt>(fancy.size()));
    // The header CRC is the low half of the CRC-32 over all header bytes before it, low byte
    // first.
    const std::string crc16{static_cast<char>(headerCrc & 0xFF), static_cast<char>((headerCrc >> 8) & 0xFF)};
    EXPECT_EQ(decompress(fancy + crc16 + body, 1 << 20), data);
    // a header CRC that does not match is refused, as Java's reader refuses it
    EXPECT_EQ(decompress(fancy + "hc" + body, 1 << 20), std::nullopt);
    EXPECT_EQ(decompress(fancy + "hc" + body, 1 << 20, false), data);

    std::string badCrc = plain;
    // The trailer is eight bytes, the CRC and then the length, so size - 8 hits the CRC and size -
    // 1 the length.
    badCrc[badCrc.size() - 8] ^= 1;
    EXPECT_EQ(decompress(badCrc, 1 << 20), std::nullopt);
    EXPECT_EQ(decompress(badCrc, 1 << 20, false), data);  // the game's own lenience
    std::string badLength = plain;
    badLength[badLength.size() - 1] ^= 1;
    EXPECT_EQ(decompress(badLength, 1 << 20), std::nullopt);

    std::string corrupt = plain;
    corrupt[10] = '\xff';  // reserved block type
    EXPECT_EQ(decompress(corrupt, 1 << 20, false), std::nullopt);
    // Twenty bytes are the trailer and the last twelve of the deflate data: the stream never
    // reaches its end, which lenient reading does not excuse either.
    EXPECT_EQ(decompress(plain.substr(0, plain.size() - 20), 1 << 20, false), std::nullopt);
    // The flag promises a name, but no zero byte ends it.
    std::string nameRunsOut = plain.substr(0, 10) + std::string(30, 'n');
    nameRunsOut[3] = 0x08;
    EXPECT_EQ(decompress(nameRunsOut, 1 << 20, false), std::nullopt);
    EXPECT_EQ(decompress("\x1f\x8b not gzip", 1 << 20), std::nullopt);
    EXPECT_EQ(decompress(data, 1 << 20), std::nullopt);
}

TEST(Gzip, CapRefusesBombs) {
    // A thousandfold inflation, as a crafted level.dat would try.
    const std::string zeros(4 << 20, '\0');
    const std::string gz = compress(zeros, 1);
    ASSERT_LT(gz.size(), 64u << 10);
    EXPECT_EQ(decompress(gz, 256 << 10), std::nullopt);
    // One byte below the real size is refused and the exact size passes; lenient reading does not
    // lift the cap.
    EXPECT_EQ(decompress(gz, zeros.size() - 1, false), std::nullopt);
    EXPECT_EQ(decompress(gz, zeros.size())->size(), zeros.size());

    const std::string raw = rawDeflate(zeros);
    EXPECT_EQ(inflateRaw(raw, 256 << 10), std::nullopt);
    EXPECT_EQ(inflateRaw(raw, zeros.size())->size(), zeros.size());
}

// Files of several members, as `cat a.gz b.gz`, pigz's blocks or a writer
// that appends make them: Java's GZIPInputStream reads them all.
TEST(Gzip, EveryMemberIsRead) {
    // b is the second half of its sample: sample(500) would repeat the start of a, and mixed-up
    // members could go unnoticed.
    const std::string a = sample(70000), b = sample(1000).substr(500), c = "tail";
    const std::string two = compress(a) + compress(b, 1);
    struct Case {
        const char* what;
        std::string file;
        std::optional<std::string> want;
    };
    std::string badSecondCrc = compress(a) + compress(b);
    badSecondCrc[badSecondCrc.size() - 8] ^= 1;
    const std::vector<Case> cases = {
        {"two members", two, a + b},
        {"three, one empty", compress(a) + compress("") + compress(c), a + c},
        {"padding after the last", two + std::string(512, '\0'), a + b},
        {"second member cut short", two.substr(0, two.size() - 5), std::nullopt},
        {"a second header alone", compress(a) + "\x1f\x8b", std::nullopt},
        {"second member's trailer wrong", badSecondCrc, std::nullopt},
        {"the cap counts every member", compress(a) + compress(a), std::nullopt},
    };
    for (const Case& k : cases) {
        // The cap is 2 * 70000 - 1 = 139999 bytes: a + b with 70500 fits, while a twice needs
        // 140000 and fails by one byte, though each member alone would fit.
        EXPECT_EQ(decompress(k.file, 2 * a.size() - 1), k.want) << k.what;
    }
    EXPECT_EQ(decompress(badSecondCrc, 1 << 20, false), a + b);  // the game's lenience holds in every member

    // The gzip tool reads our two-member file as the same bytes.
    mc::test::TempDir t;
    mc::test::writeTextFile(t / "two.gz", two);
    std::string gzipArg = "gzip", dArg = "-dk", fileArg = (t / "two.gz").string();
    char* argv[] = {gzipArg.data(), dArg.data(), fileArg.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "gzip", nullptr, nullptr, argv, environ), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(t / "two", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), a + b);
}

TEST(Gzip, RawInflate) {
    const std::string data = sample(100000);
    const std::string raw = rawDeflate(data);
    EXPECT_EQ(inflateRaw(raw, data.size()), data);
    // Inflating stops where the deflate stream ends, so bytes after it do no harm.
    EXPECT_EQ(inflateRaw(raw + "trailing bytes", data.size()), data);
    EXPECT_EQ(inflateRaw(raw.substr(0, raw.size() / 2), data.size()), std::nullopt);
    // No input is not an empty stream: this fails, while a real stream of nothing, in the last
    // line, fits even a cap of 0.
    EXPECT_EQ(inflateRaw("", 100), std::nullopt);
    EXPECT_EQ(inflateRaw(std::string(50, '\xff'), 100), std::nullopt);
    EXPECT_EQ(inflateRaw(rawDeflate(""), 0), "");
}

} // namespace
