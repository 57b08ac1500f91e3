/*
 * Decodes a skin image in two stages: the header gives the size, which must pass the checks, and
 * only then are the pixels decoded. WebP and other formats take separate branches with the same
 * steps. Both leave rgba empty on a mismatch, which the shared end turns into false.
 */
#include "accounts/skin_decode.h"

#include <cstring>
#include <limits>

#include <stb_image.h>
#include <webp/decode.h>

#include "core/base/image_limits.h"
#include "core/base/log.h"

namespace mc::skin {

namespace {

bool acceptedSize(int w, int h) { return w == 64 && (h == 32 || h == 64); }

bool isWebp(std::string_view b) {
    return b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0;
}

} // namespace

bool decodeSkinImage(std::string_view bytes, std::vector<std::uint8_t>& rgba, int& width, int& height) {
    // Cleared before any check, so every failure leaves an empty buffer and zero sizes.
    rgba.clear();
    width = height = 0;
    // The upper bound keeps the length casts to int below from overflowing.
    if (bytes.size() <= 11 || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return false;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    int w = 0, h = 0;
    // A skin's header is all it takes to know the size; the data must fit it.
    auto mayDecode = [&] {
        // w and h are captured by reference, so the header must have been read before this runs.
        const std::string why = imaging::refusal(bytes, w, h);
        if (!why.empty()) log::warn("skin", "Skin image not decoded: {}", why);
        return why.empty();
    };
    if (isWebp(bytes)) {
        if (!WebPGetInfo(data, bytes.size(), &w, &h) || !acceptedSize(w, h) || !mayDecode())
            return false;
        // The ticket lives to the end of the branch, spanning the decode, the copy and the
        // release.
        const imaging::DecodeTicket ticket(imaging::decodeCost(w, h));
        int dw = 0, dh = 0;
        std::uint8_t* px = WebPDecodeRGBA(data, bytes.size(), &dw, &dh);
        if (!px)
            return false;
        // The copy length comes from the header's size, so it is made only when the decoder
        // reports the same one. The pixels are freed either way.
        if (dw == w && dh == h)
            rgba.assign(px, px + static_cast<std::size_t>(w) * h * 4);
        WebPFree(px);
    } else {
        int comp = 0;
        if (!stbi_info_from_memory(data, static_cast<int>(bytes.size()), &w, &h, &comp) || !acceptedSize(w, h) ||
            !mayDecode())
            return false;
        const imaging::DecodeTicket ticket(imaging::decodeCost(w, h));
        int dw = 0, dh = 0;
        // The last argument asks for four channels whatever the file holds, so a 64x32 image
        // always gives 64 * 32 * 4 = 8192 bytes.
        stbi_uc* px = stbi_load_from_memory(data, static_cast<int>(bytes.size()), &dw, &dh, &comp, 4);
        if (!px)
            return false;
        if (dw == w && dh == h)
            rgba.assign(px, px + static_cast<std::size_t>(w) * h * 4);
        stbi_image_free(px);
    }
    if (rgba.empty())
        return false;
    width = w;
    height = h;
    return true;
}

} // namespace mc::skin
