/*
 * Inflates and deflates whole byte strings in memory through zlib, with one loop shared by both
 * inflating entry points. The callers differ only in the window bits they pass, which select the
 * framing, and in whether further members and trailers count. Both directions feed input in pieces
 * that fit zlib's counter, grow the output string as it fills, and cut it to the bytes produced at
 * the end. No state outlives a call.
 */
#include "core/archive/gzip.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include <zlib.h>

namespace mc::gzip {

bool looksLikeGzip(std::string_view data) {
    return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1F &&
           static_cast<unsigned char>(data[1]) == 0x8B;
}

namespace {

constexpr std::size_t kMaxChunk = UINT_MAX;  // zlib counts in uInt

// Inflates until the end of the stream; what follows it is ignored. With
// members (zlib's gzip mode), a gzip member that follows is inflated on, as
// Java's GZIPInputStream and gzip(1) read concatenated members; bytes after
// the last member that start no member are ignored as they do.
std::optional<std::string> inflateStream(std::string_view data, std::size_t maxSize, int windowBits,
                                         bool members = false, bool checkTrailers = true) {
    z_stream zs{};
    if (inflateInit2(&zs, windowBits) != Z_OK) return std::nullopt;
    if (!checkTrailers) inflateValidate(&zs, 0);

    // One byte past the cap is room enough to notice the cap was crossed.
    const std::size_t limit = maxSize == SIZE_MAX ? SIZE_MAX : maxSize + 1;
    std::string out;
    // Guesses fourfold expansion but never allocates past the limit. With 1000 input bytes and a
    // cap of 10000 the buffer goes 4096, 8192, 10001.
    out.resize(std::min(limit, std::max<std::size_t>(4096, data.size() * 4)));
    std::size_t produced = 0;
    std::size_t inPos = 0;
    bool ok = false;
    for (;;) {
        if (zs.avail_in == 0 && inPos < data.size()) {
            const std::size_t n = std::min(data.size() - inPos, kMaxChunk);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + inPos));
            zs.avail_in = static_cast<uInt>(n);
            inPos += n;
        }
        if (produced == out.size()) {
            if (out.size() >= limit) break;  // past the cap
            out.resize(std::min(limit, std::max<std::size_t>(out.size() * 2, 4096)));
        }
        const std::size_t room = std::min(out.size() - produced, kMaxChunk);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        produced += room - zs.avail_out;
        if (produced > maxSize) break;
        if (rc == Z_STREAM_END) {
            // inPos counts bytes handed to zlib and avail_in those it left unread, so the
            // difference is where this member ended. With members of 30 and 40 bytes handed over
            // together, 70 - 40 gives 30. The reset keeps the unread input in place, so the loop
            // simply continues.
            const std::size_t next = inPos - zs.avail_in;
            if (members && looksLikeGzip(data.substr(next)) && inflateReset(&zs) == Z_OK) continue;
            ok = true;
            break;
        }
        // Z_BUF_ERROR alone only means no progress was possible, which new room or input can cure.
        // With all input used up nothing can, so empty data fails here too.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && inPos == data.size()) break;  // truncated
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;                                // corrupt
    }
    inflateEnd(&zs);
    if (!ok) return std::nullopt;
    out.resize(produced);
    return out;
}

} // namespace

std::optional<std::string> inflateRaw(std::string_view data, std::size_t maxSize) {
    return inflateStream(data, maxSize, -MAX_WBITS);
}

std::optional<std::string> decompress(std::string_view data, std::size_t maxSize, bool verifyTrailer) {
    if (!looksLikeGzip(data)) return std::nullopt;
    // Adding 16 to the window bits makes zlib accept gzip framing only; the negative value in
    // inflateRaw means no framing.
    return inflateStream(data, maxSize, MAX_WBITS + 16, true, verifyTrailer);
}

// An empty result means failure, since even empty data yields a header and trailer.
std::string compress(std::string_view data, int level) {
    z_stream zs{};
    // A level of -1, zlib's default marker, becomes 0 and stores without compressing.
    level = std::clamp(level, 0, 9);
    if (deflateInit2(&zs, level, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out;
    out.resize(deflateBound(&zs, static_cast<uLong>(std::min(data.size(), kMaxChunk))) + 64);
    std::size_t produced = 0;
    std::size_t inPos = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (zs.avail_in == 0 && inPos < data.size()) {
            const std::size_t n = std::min(data.size() - inPos, kMaxChunk);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + inPos));
            zs.avail_in = static_cast<uInt>(n);
            inPos += n;
        }
        if (produced == out.size()) out.resize(out.size() * 2);
        const std::size_t room = std::min(out.size() - produced, kMaxChunk);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = static_cast<uInt>(room);
        // Z_FINISH may start only once zlib has consumed all input, and must then be repeated
        // until Z_STREAM_END. Empty data gets it on the first pass.
        rc = deflate(&zs, inPos == data.size() && zs.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
        produced += room - zs.avail_out;
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            deflateEnd(&zs);
            return {};
        }
    }
    deflateEnd(&zs);
    out.resize(produced);
    return out;
}

} // namespace mc::gzip
