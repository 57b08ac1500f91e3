/*
 * Builds PNG files whose small compressed data inflates to a chosen number of zero bytes, and
 * reports the process's peak memory. The image is assembled in memory as signature, header, data
 * chunks and end chunk. The inflated size is not checked against the width and height, so the two
 * may disagree.
 */
#include "support/image_bombs.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <sys/resource.h>
#include <zlib.h>

namespace mc::test {
namespace {

// Highest byte first: 258 becomes 00 00 01 02.
void putBe32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xFF);
}

// The length counts only data, while the CRC covers type and data.
void chunk(std::string& png, const char* type, const std::string& data) {
    putBe32(png, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    putBe32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

} // namespace

std::string pngWithData(int width, int height, std::uint64_t inflated, int colour, int depth, bool interlaced,
                        std::size_t chunkSize) {
    std::string png = "\x89PNG\r\n\x1A\n";
    std::string ihdr;
    putBe32(ihdr, std::uint32_t(width));
    putBe32(ihdr, std::uint32_t(height));
    ihdr += char(depth);
    ihdr += char(colour);
    ihdr += '\0';
    ihdr += '\0';
    ihdr += char(interlaced ? 1 : 0);
    chunk(png, "IHDR", ihdr);

    z_stream zs{};
    if (deflateInit(&zs, 9) != Z_OK) throw std::runtime_error("deflateInit");
    const std::vector<unsigned char> zeros(1 << 20, 0);
    std::vector<unsigned char> out(1 << 20);
    std::string stream;
    std::uint64_t left = inflated;
    int rc = Z_OK;
    do {
        // For 2500000 bytes the passes take 1048576, 1048576 and 402848; the last one, or a sole
        // empty one for 0, finishes the stream.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        zs.next_in = const_cast<unsigned char*>(zeros.data());
        zs.avail_in = uInt(n);
        left -= n;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A full output buffer may mean more is pending, so deflate runs again.
        do {
            zs.next_out = out.data();
            zs.avail_out = uInt(out.size());
            rc = deflate(&zs, flush);
            stream.append(reinterpret_cast<const char*>(out.data()), out.size() - zs.avail_out);
        } while (zs.avail_out == 0);
    } while (left > 0 || rc != Z_STREAM_END);
    deflateEnd(&zs);
    // Pieces may split the stream anywhere, but chunkSize must be above 0 or the loop never
    // advances.
    for (std::size_t at = 0; at < stream.size(); at += chunkSize) chunk(png, "IDAT", stream.substr(at, chunkSize));
    chunk(png, "IEND", "");
    return png;
}

std::uint64_t peakResidentBytes() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // Linux reports KiB; this peak never falls during the process's life.
    return std::uint64_t(ru.ru_maxrss) * 1024;
}

} // namespace mc::test
