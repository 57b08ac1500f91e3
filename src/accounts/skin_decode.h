#pragma once
// Decoding of skin images. The size is read from the header first, so that an
// image of any other size is refused before the decoder allocates anything.

#include <cstdint>
#include <string_view>
#include <vector>

namespace mc::skin {

// RGBA bytes of a 64x64 or 64x32 image (WebP when it starts "RIFF....WEBP",
// else anything stb_image reads). False for other sizes and undecodable data.
bool decodeSkinImage(std::string_view bytes, std::vector<std::uint8_t>& rgba, int& width, int& height);

} // namespace mc::skin
