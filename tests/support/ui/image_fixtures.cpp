/*
 * Makes image bytes in memory for decoder tests, with no files involved. gradient gives packed
 * RGBA pixels whose colour depends on position, and the encode functions turn such a buffer into
 * one format each, throwing when the library reports failure. They do not check the buffer's
 * length: it must hold w * h * 4 bytes.
 */
#include "support/ui/image_fixtures.h"

#include <stdexcept>

#include <stb/stb_image_write.h>  // implementation lives in libstb
#include <webp/encode.h>

namespace mc::test::ui {
namespace {
// stb may hand over one image in several pieces, so each is added to the string passed as ctx.
void append(void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size_t(size));
}
} // namespace

std::vector<unsigned char> gradient(int w, int h) {
    std::vector<unsigned char> px(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
            // Runs from 0 at the left edge to 255 at the right: with w 5, x 2 gives 2 * 255 / 4 =
            // 127. A width of 1 divides by 1 instead of 0.
            p[0] = static_cast<unsigned char>(x * 255 / (w > 1 ? w - 1 : 1));
            p[1] = static_cast<unsigned char>(y * 255 / (h > 1 ? h - 1 : 1));
            // Wraps every 256 steps along the diagonal: x + y = 300 gives 44.
            p[2] = static_cast<unsigned char>((x + y) & 255);
            p[3] = 255;
        }
    return px;
}

std::string encodePng(int w, int h, const std::vector<unsigned char>& rgba) {
    std::string out;
    if (!stbi_write_png_to_func(append, &out, w, h, 4, rgba.data(), w * 4)) throw std::runtime_error("png");
    return out;
}

std::string encodeJpeg(int w, int h, const std::vector<unsigned char>& rgba, int quality) {
    std::string out;
    // JPEG has no alpha, so the fourth channel is dropped.
    if (!stbi_write_jpg_to_func(append, &out, w, h, 4, rgba.data(), quality)) throw std::runtime_error("jpeg");
    return out;
}

std::string encodeBmp(int w, int h, const std::vector<unsigned char>& rgba) {
    std::string out;
    if (!stbi_write_bmp_to_func(append, &out, w, h, 4, rgba.data())) throw std::runtime_error("bmp");
    return out;
}

std::string encodeTga(int w, int h, const std::vector<unsigned char>& rgba) {
    std::string out;
    if (!stbi_write_tga_to_func(append, &out, w, h, 4, rgba.data())) throw std::runtime_error("tga");
    return out;
}

std::string encodeWebp(int w, int h, const std::vector<unsigned char>& rgba, bool lossless) {
    uint8_t* data = nullptr;
    // Lossless keeps the pixels exactly, apart from colour under fully transparent ones; the other
    // path is lossy at quality 90.
    const size_t n = lossless ? WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &data)
                              : WebPEncodeRGBA(rgba.data(), w, h, w * 4, 90, &data);
    if (n == 0) throw std::runtime_error("webp");
    std::string out(reinterpret_cast<const char*>(data), n);
    // The buffer was allocated by libwebp and must go back through WebPFree, after the copy into
    // out.
    WebPFree(data);
    return out;
}

std::string tinyGif() {
    // GIF89a, 2 × 1, global palette {red, blue}; frame 1 all red, frame 2 all blue
    const unsigned char bytes[] = {
        'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0,  // screen, 2-colour global table
        255, 0, 0, 0, 0, 255,                                  // red, blue
        0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0,                       // image 1
        2, 2, 0x04, 0x0A, 0,                                   // LZW: clear, 0, 0, end
        0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0,                       // image 2
        2, 2, 0x4C, 0x0A, 0,                                   // LZW: clear, 1, 1, end
        0x3B};
    // The length is passed because the data contains zero bytes; without it the string would stop
    // at the first one.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

} // namespace mc::test::ui
