#include "core/archive/gzip.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include <zlib.h>

namespace mc::gzip {
namespace {

constexpr std::size_t kMaxChunk = UINT_MAX;  // zlib counts in uInt

// Inflates until the end of the stream; what follows it is ignored.
std::optional<std::string> inflateStream(std::string_view data, std::size_t maxSize, int windowBits) {
    z_stream zs{};
    if (inflateInit2(&zs, windowBits) != Z_OK) return std::nullopt;

    // One byte past the cap is room enough to notice the cap was crossed.
    const std::size_t limit = maxSize == SIZE_MAX ? SIZE_MAX : maxSize + 1;
    std::string out;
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
            ok = true;
            break;
        }
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && inPos == data.size()) break;  // truncated
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;                                // corrupt
    }
    inflateEnd(&zs);
    if (!ok) return std::nullopt;
    out.resize(produced);
    return out;
}

std::uint32_t le32(std::string_view d, std::size_t pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(d.data() + pos);
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

} // namespace

bool looksLikeGzip(std::string_view data) {
    return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1F &&
           static_cast<unsigned char>(data[1]) == 0x8B;
}

std::optional<std::string> inflateRaw(std::string_view data, std::size_t maxSize) {
    return inflateStream(data, maxSize, -MAX_WBITS);
}

std::optional<std::string> decompress(std::string_view data, std::size_t maxSize, bool verifyTrailer) {
    enum : unsigned char { FHCRC = 0x02, FEXTRA = 0x04, FNAME = 0x08, FCOMMENT = 0x10 };
    if (data.size() < 18 || !looksLikeGzip(data)) return std::nullopt;
    const auto flags = static_cast<unsigned char>(data[3]);
    if (verifyTrailer && (static_cast<unsigned char>(data[2]) != 8 || (flags & 0xE0) != 0))
        return std::nullopt;

    std::size_t pos = 10;
    if (flags & FEXTRA) {
        if (pos + 2 > data.size()) return std::nullopt;
        const auto xlen = std::size_t(static_cast<unsigned char>(data[pos])) |
                          std::size_t(static_cast<unsigned char>(data[pos + 1])) << 8;
        pos += 2 + xlen;
    }
    for (unsigned char field : {FNAME, FCOMMENT}) {
        if (!(flags & field) || pos >= data.size()) continue;
        const auto end = data.find('\0', pos);
        pos = end == std::string_view::npos ? data.size() : end + 1;
    }
    if (flags & FHCRC) pos += 2;
    if (pos > data.size() || data.size() - pos < 8) return std::nullopt;

    const std::string_view body = data.substr(pos, data.size() - pos - 8);
    auto out = inflateStream(body, maxSize, -MAX_WBITS);
    if (!out || !verifyTrailer) return out;

    uLong crc = crc32(0L, Z_NULL, 0);
    for (std::size_t at = 0; at < out->size(); at += kMaxChunk) {
        const std::size_t n = std::min(out->size() - at, kMaxChunk);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(out->data() + at), static_cast<uInt>(n));
    }
    const std::size_t trailer = data.size() - 8;
    if (le32(data, trailer) != static_cast<std::uint32_t>(crc) ||
        le32(data, trailer + 4) != static_cast<std::uint32_t>(out->size()))
        return std::nullopt;
    return out;
}

std::string compress(std::string_view data, int level) {
    z_stream zs{};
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
