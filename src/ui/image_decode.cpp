// Encoded image bytes to RGBA8: libwebp for WebP, stb_image for the rest,
// then an alpha-weighted box filter down to the requested size.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <stb/stb_image.h>  // implementation lives in libstb
#include <webp/decode.h>

#include "core/base/image_limits.h"
#include "core/base/log.h"
#include "core/base/user_message.h"
#include "core/files/files.h"
#include "ui/images.h"

namespace mc::ui {
namespace {

// The container tag sits at bytes 0-3 and the format tag at bytes 8-11. Callers check for at least
// 12 bytes first, because compare throws when its start position lies past the end of the string.
bool isWebp(const std::string& b) { return b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0; }

// Averages a block of source pixels into each output pixel, weighting colour by alpha so that the
// hidden colour of transparent pixels does not bleed into the edges. Expects maxSize > 0 and an
// image whose longer side exceeds it, which decode checks.
void shrink(const unsigned char* src, int width, int height, int maxSize, std::vector<unsigned char>& out,
            int& outW, int& outH) {
    const int longer = width > height ? width : height;
    // One factor for both sides keeps the proportions: 1024×512 with maxSize 256 gives 0.25, so
    // 256×128.
    const float scale = float(maxSize) / float(longer);
    int nw = int(float(width) * scale);
    int nh = int(float(height) * scale);
    // A very thin image would round down to nothing: 4096×2 at maxSize 64 gives a height of 0.03,
    // raised here to 1.
    if (nw < 1) nw = 1;
    if (nh < 1) nh = 1;

    std::vector<int> x0(static_cast<size_t>(nw)), x1(static_cast<size_t>(nw));
    for (int ox = 0; ox < nw; ++ox) {
        // Source columns [a, b) of output column ox. Neighbouring blocks share their boundary, so
        // no column is skipped or counted twice: 5 columns into 2 give [0, 2) and [2, 5).
        int a = int(std::int64_t(ox) * width / nw);
        int b = int(std::int64_t(ox + 1) * width / nw);
        if (b < a + 1) b = a + 1;
        x0[size_t(ox)] = a;
        x1[size_t(ox)] = b;
    }
    std::vector<unsigned char> dst(size_t(nw) * size_t(nh) * 4);
    // per output row: column sums of the block's rows, then the block sums
    std::vector<std::uint64_t> acc(size_t(nw) * 5);
    const size_t stride = size_t(width) * 4;
    for (int oy = 0; oy < nh; ++oy) {
        int y0 = int(std::int64_t(oy) * height / nh);
        int y1 = int(std::int64_t(oy + 1) * height / nh);
        if (y1 < y0 + 1) y1 = y0 + 1;
        // The sums belong to one output row, so they start from zero for the next one.
        std::fill(acc.begin(), acc.end(), 0);
        for (int y = y0; y < y1; ++y) {
            const unsigned char* row = src + size_t(y) * stride;
            for (int ox = 0; ox < nw; ++ox) {
                std::uint64_t sa = 0, sr = 0, sg = 0, sb = 0;
                const unsigned char* px = row + size_t(x0[size_t(ox)]) * 4;
                const unsigned char* pend = row + size_t(x1[size_t(ox)]) * 4;
                for (; px < pend; px += 4) {
                    const std::uint32_t a = px[3];
                    sa += a;
                    sr += std::uint32_t(px[0]) * a;
                    sg += std::uint32_t(px[1]) * a;
                    sb += std::uint32_t(px[2]) * a;
                }
                // Five slots per output pixel: the alpha sum, then red, green and blue each
                // multiplied by alpha, then the number of source pixels.
                std::uint64_t* c = &acc[size_t(ox) * 5];
                c[0] += sa;
                c[1] += sr;
                c[2] += sg;
                c[3] += sb;
                c[4] += std::uint64_t(x1[size_t(ox)] - x0[size_t(ox)]);
            }
        }
        unsigned char* o = &dst[size_t(oy) * size_t(nw) * 4];
        for (int ox = 0; ox < nw; ++ox, o += 4) {
            const std::uint64_t* c = &acc[size_t(ox) * 5];
            // Colour is divided by the alpha sum, alpha by the pixel count. One opaque red pixel
            // beside one fully transparent pixel gives red 65025 / 255 = 255 and alpha 255 / 2 =
            // 127: still pure red, half covered.
            if (c[0] > 0) {
                o[0] = static_cast<unsigned char>(c[1] / c[0]);
                o[1] = static_cast<unsigned char>(c[2] / c[0]);
                o[2] = static_cast<unsigned char>(c[3] / c[0]);
                o[3] = static_cast<unsigned char>(c[0] / c[4]);
            } else {
                // With no alpha in the block there is nothing to divide the colours by.
                o[0] = o[1] = o[2] = o[3] = 0;
            }
        }
    }
    out = std::move(dst);
    outW = nw;
    outH = nh;
}

// Reads the dimensions without decoding pixels. stb_image takes the length as an int, so longer
// input is refused here; decode relies on this for its own cast to int.
bool headerSize(const std::string& bytes, int& w, int& h) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (isWebp(bytes)) return WebPGetInfo(data, bytes.size(), &w, &h) != 0;
    int comp = 0;
    return bytes.size() <= size_t(INT32_MAX) && stbi_info_from_memory(data, int(bytes.size()), &w, &h, &comp) != 0;
}

} // namespace

std::string imageFileProblem(const std::filesystem::path& file) {
    // Headers sit at the start; a JPEG's may follow its metadata.
    constexpr std::size_t kHead = 256 * 1024;
    util::InputFile in = util::InputFile::open(file, util::kNoSizeBound);
    // A path that is not a regular file gets its own message; other open failures fall through to
    // the general one.
    if (!in.ok() && in.error() == util::notRegularFile()) return notRegularFileText(util::pathToUtf8(file.filename()));
    // A failed open or read becomes an empty string, which the length check below reports as
    // unreadable.
    const std::string head = in.ok() ? in.readUpTo(kHead).value_or(std::string()) : std::string();
    int w = 0, h = 0;
    if (head.size() < 12 || !headerSize(head, w, h)) return "Не удалось прочитать изображение";
    if (w > Images::kMaxDimension || h > Images::kMaxDimension)
        return "Изображение слишком большое: " + std::to_string(w) + "×" + std::to_string(h) + " (не больше " +
               std::to_string(Images::kMaxDimension) + "×" + std::to_string(Images::kMaxDimension) + ")";
    return {};
}

// Returns false for input that is refused or does not decode. Running out of memory throws
// instead, so callers that must not fail need a catch, as the pool task in Images::request has.
bool Images::decode(const std::string& bytes, int maxSize, std::vector<unsigned char>& rgba, int& width, int& height,
                    int maxDimension) {
    if (bytes.size() < 12) return false;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const bool webp = isWebp(bytes);
    // Dimensions from the header first: a huge or junk header costs no pixel memory.
    int w = 0, h = 0;
    if (!headerSize(bytes, w, h)) return false;
    if (w <= 0 || h <= 0 || w > maxDimension || h > maxDimension) return false;
    if (const std::string why = imaging::refusal(bytes, w, h); !why.empty()) {
        log::warn("images", "Image not decoded: {}", why);
        return false;
    }
    // Held until the function returns, so it spans decoding, shrinking and the release of the
    // decoder's buffer.
    const imaging::DecodeTicket ticket(imaging::decodeCost(w, h));

    unsigned char* pixels = nullptr;
    if (webp) {
        pixels = WebPDecodeRGBA(data, bytes.size(), &width, &height);
    } else {
        int comp = 0;
        // The final 4 asks for four channels whatever the file holds, so the pixels have the same
        // layout as WebP's.
        pixels = stbi_load_from_memory(data, int(bytes.size()), &width, &height, &comp, 4);
    }
    if (!pixels) return false;
    // The buffer must go back to the library that allocated it.
    auto release = [&] {
        if (webp)
            WebPFree(pixels);
        else
            stbi_image_free(pixels);
    };
    // Only what the header declared: the checks above were for that size.
    if (width != w || height != h) {
        release();
        return false;
    }
    try {
        const int longer = width > height ? width : height;
        // Images that already fit are copied as they are and not enlarged.
        if (maxSize > 0 && longer > maxSize) {
            // width and height go in by value and come back through the references, so the result
            // size can replace the source size.
            shrink(pixels, width, height, maxSize, rgba, width, height);
        } else {
            rgba.assign(pixels, pixels + size_t(width) * size_t(height) * 4);
        }
    } catch (...) {
        release();  // never leak the decoder's buffer, even when memory runs out
        throw;
    }
    release();
    return true;
}

} // namespace mc::ui
