/*
 * Computes SHA-1, SHA-256 and MD5 through OpenSSL, as raw bytes or lower-case hex, and a
 * MurmurHash2 fingerprint that ignores some whitespace. The SHA file digests pass through
 * readBlocks, which hands each block to a callback that updates a running context, so memory use
 * does not grow with the file. The fingerprint loads its file whole, because the length left after
 * filtering is needed before the first byte is mixed.
 */
#include "core/files/hash.h"

#include <cerrno>
#include <memory>

#include <fcntl.h>

#include <openssl/md5.h>

#include "core/files/files.h"

namespace mc::hash {

void Sha1::init() { SHA1_Init(&ctx); }

void Sha1::update(const void* data, std::size_t len) {
    // An empty view may carry a null pointer, so nothing is passed on for zero bytes.
    if (len) SHA1_Update(&ctx, data, len);
}

// Mixes exactly 64 bytes into the chaining state alone: the length count and the pending bytes
// that finish() pads with stay as they were.
void Sha1::transform(const unsigned char block[64]) { SHA1_Transform(&ctx, block); }

// Adds the padding and length, which ends the stream: call init() before hashing anything else
// with this object.
std::array<unsigned char, 20> Sha1::finish() {
    std::array<unsigned char, 20> out{};
    SHA1_Final(out.data(), &ctx);
    return out;
}

// Ends the stream through finish(), so a second call does not give the same digest again.
std::string Sha1::hexDigest() {
    auto d = finish();
    return toHex(d.data(), d.size());
}

std::string toHex(const unsigned char* bytes, std::size_t len) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(len * 2, '\0');
    for (std::size_t i = 0; i < len; ++i) {
        // The high half comes first: 0xa7 gives 'a', then '7'.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

std::string toHex(std::string_view bytes) {
    return toHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string sha1Hex(std::string_view bytes) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return toHex(d, sizeof d);
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return toHex(d, sizeof d);
}

std::array<unsigned char, 16> md5(std::string_view bytes) {
    std::array<unsigned char, 16> out{};
    MD5(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

std::string md5Hex(std::string_view bytes) {
    auto d = md5(bytes);
    return toHex(d.data(), d.size());
}

namespace {

constexpr std::size_t kBlock = 262144;

// Feeds the file to `feed` in 256 KiB blocks. False (why set) when the file
// cannot be opened, is no regular file, or a read fails part-way: a digest of
// a partial read would be a wrong answer, not a mismatch the caller can see.
template <class Feed>
bool readBlocks(const std::filesystem::path& p, std::error_code* why, Feed&& feed) {
    util::InputFile in = util::InputFile::open(p, kMaxHashedBytes);
    if (!in.ok()) {
        if (why) *why = in.error();
        return false;
    }
    ::posix_fadvise(in.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kBlock]);
    for (;;) {
        // A read may return less than a full block, so feed gets the count n and not kBlock.
        const long n = in.read(buf.get(), kBlock);
        if (n < 0) {
            if (why) *why = std::error_code(errno, std::generic_category());
            return false;
        }
        // An empty file ends here with feed never called and gets the digest of no bytes.
        if (n == 0) return true;
        feed(buf.get(), static_cast<std::size_t>(n));
    }
}

} // namespace

std::optional<std::string> sha1File(const std::filesystem::path& p, std::error_code* why) {
    Sha1 h;
    if (!readBlocks(p, why, [&](const unsigned char* d, std::size_t n) { h.update(d, n); }))
        return std::nullopt;
    return h.hexDigest();
}

std::optional<std::string> sha256File(const std::filesystem::path& p, std::error_code* why) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    if (!readBlocks(p, why, [&](const unsigned char* d, std::size_t n) { SHA256_Update(&ctx, d, n); }))
        return std::nullopt;
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256_Final(d, &ctx);
    return toHex(d, sizeof d);
}

std::uint32_t curseFingerprint(std::string_view bytes) {
    std::string data;
    data.reserve(bytes.size());
    // Tab, line feed, carriage return and space are dropped, so "a b" and "ab" give the same
    // fingerprint.
    for (char c : bytes)
        if (c != 9 && c != 10 && c != 13 && c != 32) data.push_back(c);

    // MurmurHash2, 32-bit, seed 1, over the filtered bytes.
    constexpr std::uint32_t m = 0x5bd1e995;
    constexpr int r = 24;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t len = data.size();
    // Starts from the filtered length, not the original: "a b" leaves two bytes, so h is 1 ^ 2 =
    // 3.
    std::uint32_t h = 1u ^ static_cast<std::uint32_t>(len);
    while (len >= 4) {
        // Built byte by byte as little-endian, whatever the host's order or the alignment of p: 01
        // 02 03 04 gives 0x04030201.
        std::uint32_t k = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                          std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        p += 4;
        len -= 4;
    }
    // Mixes the one to three bytes left over, falling through to the single multiply in case 1.
    // Seven bytes make one full round and then enter at case 3; a multiple of four skips this.
    switch (len) {
    case 3: h ^= std::uint32_t(p[2]) << 16; [[fallthrough]];
    case 2: h ^= std::uint32_t(p[1]) << 8; [[fallthrough]];
    case 1: h ^= p[0]; h *= m;
    }
    // Spreads the last bytes mixed in over the whole result.
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

std::optional<std::uint32_t> curseFingerprintFile(const std::filesystem::path& p) {
    // Mod files run to a few hundred megabytes at most.
    auto data = util::readFile(p, 1ull << 30);
    // No reason is given, unlike the SHA file digests: absent, unreadable and over 1 GiB look
    // alike to the caller.
    if (!data) return std::nullopt;
    return curseFingerprint(*data);
}

} // namespace mc::hash
