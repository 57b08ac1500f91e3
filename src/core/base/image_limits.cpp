/*
 * Decides from the encoded bytes whether an image may be decoded, and separately rations the
 * memory of decodes running at once. The refusal check picks its test by the leading bytes: PNG
 * data is inflated piece by piece and thrown away, JPEG scans are counted, and some formats are
 * turned down outright. Tickets reserve bytes in one process-wide gate guarded by a mutex, and
 * block until their share fits. An empty refusal only means no reason was found here; damaged data
 * is left to the decoder.
 */
#include "core/base/image_limits.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <zlib.h>

namespace mc::imaging {
namespace {

// Each byte is widened before its shift, as a byte of 0x80 or more shifted by 24 would overflow
// int.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

bool startsWith(std::string_view b, std::string_view head) { return b.substr(0, head.size()) == head; }

// Inflated bytes of a PNG's image data: a filter byte and the packed pixels
// per row, per interlace pass.
std::uint64_t pngRawBytes(std::uint64_t w, std::uint64_t h, unsigned bitsPerPixel, bool interlaced) {
    auto rows = [&](std::uint64_t pw, std::uint64_t ph) {
        // Bits are rounded up to whole bytes in each row: 10 pixels at 1 bit take 2 bytes plus the
        // filter byte, 3 in all. An empty pass has no rows and so no filter bytes.
        return pw == 0 || ph == 0 ? 0 : ph * (1 + (pw * bitsPerPixel + 7) / 8);
    };
    if (!interlaced) return rows(w, h);
    // Each pass is first column, first row, column step, row step.
    static const int pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    std::uint64_t total = 0;
    for (const auto& p : pass) {
        // Rounds up the count of columns the pass touches: for w = 10 the first pass has (10 + 7)
        // / 8 = 2, the second (10 - 4 + 7) / 8 = 1. The comparison keeps the unsigned subtraction
        // from wrapping on images narrower than the first column.
        const std::uint64_t pw = w > std::uint64_t(p[0]) ? (w - p[0] + p[2] - 1) / p[2] : 0;
        const std::uint64_t ph = h > std::uint64_t(p[1]) ? (h - p[1] + p[3] - 1) / p[3] : 0;
        total += rows(pw, ph);
    }
    return total;
}

std::string pngRefusal(std::string_view b, int width, int height) {
    const auto* d = reinterpret_cast<const unsigned char*>(b.data());
    std::size_t pos = 8;
    std::uint64_t limit = 0;
    bool haveHeader = false;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return "no memory to check the image data";
    // Frees zlib's state on each of the returns below.
    struct End {
        z_stream& zs;
        ~End() { inflateEnd(&zs); }
    } end{zs};
    std::vector<unsigned char> scratch(64 * 1024);
    // The counter and the zlib state live across chunks, because consecutive IDAT chunks carry one
    // continuous stream.
    std::uint64_t produced = 0;
    bool ended = false;
    // A chunk takes 12 bytes besides its data: length, type and checksum, 4 each.
    while (!ended && pos + 12 <= b.size()) {
        const std::uint32_t len = be32(d + pos);
        const std::string_view type = b.substr(pos + 4, 4);
        if (len > b.size() - pos - 12) break;  // cut short: the decoder refuses it
        const unsigned char* data = d + pos + 8;
        if (type == "IHDR" && len >= 13) {
            // Channels by PNG colour type; 0 marks the types that don't exist. Palette images (3)
            // store one index per pixel.
            static const unsigned kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
            const unsigned depth = data[8], colour = data[9];
            if (colour > 6 || kChannels[colour] == 0 || depth == 0 || depth > 16) return "unknown PNG pixel format";
            // For 100x100 RGBA at 8 bits, raw is 100 * 401 = 40100 and the limit 40100 + 2506 +
            // 4096 = 46702.
            const std::uint64_t raw = pngRawBytes(std::uint64_t(width), std::uint64_t(height),
                                                  kChannels[colour] * depth, data[12] != 0);
            // a little slack for encoders that pad; nothing like a bomb's
            limit = raw + raw / 16 + 4096;
            haveHeader = true;
        } else if (type == "CgBI") {
            return "Apple's PNG variant";
        } else if (type == "IDAT") {
            if (!haveHeader) break;
            zs.next_in = const_cast<unsigned char*>(data);
            zs.avail_in = len;
            while (zs.avail_in > 0) {
                zs.next_out = scratch.data();
                zs.avail_out = static_cast<uInt>(scratch.size());
                const int rc = inflate(&zs, Z_NO_FLUSH);
                // The scratch buffer is overwritten each round, so memory stays at 64 KiB whatever
                // the data inflates to.
                produced += scratch.size() - zs.avail_out;
                if (produced > limit)
                    return "image data inflates past " + std::to_string(limit) + " bytes for " +
                           std::to_string(width) + "x" + std::to_string(height);
                if (rc == Z_STREAM_END) {
                    ended = true;
                    break;
                }
                if (rc != Z_OK) {
                    ended = true;  // damaged: the decoder refuses it
                    break;
                }
            }
        } else if (type == "IEND") {
            break;
        }
        pos += 12 + len;
    }
    return {};
}

// A progressive JPEG walks every block once per scan: thousands of tiny
// scans would keep a decode busy for minutes.
std::string jpegRefusal(std::string_view b) {
    constexpr int kMaxScans = 128;
    int scans = 0;
    // Matches the start-of-scan marker anywhere in the bytes, so scans of an embedded thumbnail
    // count too. Exactly 128 pass.
    for (std::size_t at = b.find("\xFF\xDA"); at != std::string_view::npos; at = b.find("\xFF\xDA", at + 2))
        if (++scans > kMaxScans) return "more than " + std::to_string(kMaxScans) + " JPEG scans";
    return {};
}

// The mutex guards all the fields; inFlight is the sum of what live tickets hold.
struct Gate {
    std::mutex mutex;
    std::condition_variable freed;
    std::uint64_t budget = kDefaultDecodeBudget;
    std::uint64_t inFlight = 0;
    std::uint64_t peak = 0;
};

// Never destroyed: pool workers outlive static destruction and may still hold
// a ticket while the process exits.
Gate& gate() {
    static Gate& g = *new Gate;
    return g;
}

} // namespace

std::string refusal(std::string_view bytes, int width, int height) {
    if (width <= 0 || height <= 0) return "no image size";
    if (startsWith(bytes, "\x89PNG\r\n\x1A\n")) return pngRefusal(bytes, width, height);
    if (startsWith(bytes, "\xFF\xD8\xFF")) return jpegRefusal(bytes);
    // Decoders of these convert through large intermediate buffers and have
    // no use here.
    if (startsWith(bytes, "8BPS")) return "PSD images are not read";
    if (startsWith(bytes, "#?RADIANCE") || startsWith(bytes, "#?RGBE")) return "HDR images are not read";
    if (startsWith(bytes, "\x53\x80\xF6\x34")) return "PIC images are not read";
    if (bytes.size() >= 2 && bytes[0] == 'P' && (bytes[1] == '5' || bytes[1] == '6')) return "PNM images are not read";
    return {};
}

// Per pixel 8 + 4 + 4 = 16 bytes, so 1000x1000 costs 16065536. Negative sides count as 0.
std::uint64_t decodeCost(int width, int height) {
    const std::uint64_t pixels = std::uint64_t(std::max(width, 0)) * std::uint64_t(std::max(height, 0));
    // up to 16-bit RGBA decoded, converted to RGBA8, and copied once more
    return pixels * 16 + 64 * 1024;
}

DecodeTicket::DecodeTicket(std::uint64_t bytes) {
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    // Without the cap, a request above the budget could never be met; capped, it fits once
    // inFlight is 0. The destructor returns this capped figure, not the one asked for.
    held = std::min(bytes, g.budget);
    g.freed.wait(lock, [&] { return g.inFlight + held <= g.budget; });
    g.inFlight += held;
    g.peak = std::max(g.peak, g.inFlight);
}

DecodeTicket::~DecodeTicket() {
    Gate& g = gate();
    {
        std::lock_guard lock(g.mutex);
        g.inFlight -= held;
    }
    // Waiters want different amounts, so all are woken to test whether theirs fits now.
    g.freed.notify_all();
}

void setDecodeBudget(std::uint64_t bytes) {
    Gate& g = gate();
    {
        std::lock_guard lock(g.mutex);
        // A budget of 0 would cap each ticket at 0 bytes and let them all through; with 1, nonzero
        // requests run one at a time.
        g.budget = std::max<std::uint64_t>(bytes, 1);
    }
    g.freed.notify_all();
}

std::uint64_t peakDecodeBytes(bool reset) {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    const std::uint64_t peak = g.peak;
    // Restarts from what is still held, since live tickets belong to the new period as well.
    if (reset) g.peak = g.inFlight;
    return peak;
}

} // namespace mc::imaging
