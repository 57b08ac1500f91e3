#pragma once
// A player skin in memory (64x64 RGBA texels plus the arm width), its loading
// with the conversion of old 64x32 skins, the head images and the CPU preview.

#include <cstdint>
#include <string_view>
#include <vector>

namespace mc::skin {

struct Skin {
    bool slim = false;                  // 3-texel arms
    std::vector<std::uint32_t> pixels;  // empty, or 64x64 row-major; R in bits 0-7 ... A in 24-31

    // Decodes the bytes (PNG, WebP and whatever else the image decoder reads).
    // Only 64x64 and 64x32 are accepted; 64x32 is converted to the new layout.
    // On failure pixels become empty. The slim flag is never touched.
    bool load(std::string_view bytes);
    // Both test texels of the right arm's back are mostly transparent.
    bool detectSlim() const;
    // Coordinates are clamped to 0..63; a skin must be loaded.
    std::uint32_t pixel(int x, int y) const;
    // The face with the hat over it, scaled to n x n RGBA bytes, always opaque.
    std::vector<std::uint8_t> headImage(int n) const;

    // Draws the player model at w x h into out (RGBA bytes, rows from the top).
    // animation: 0 rest, 1 walk, 2 run, 3 jump, anything else stands still.
    // A skin must be loaded.
    void renderPreview(int w, int h, float yaw, float pitch, float time, int animation,
                       std::vector<std::uint8_t>& out) const;
};

// Head image of encoded skin bytes; empty when they are not a loadable skin.
std::vector<std::uint8_t> headFromPng(std::string_view bytes, int n);

} // namespace mc::skin
