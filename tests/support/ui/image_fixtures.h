#pragma once
// Small encoded images made in the test: PNG, JPEG, BMP, TGA, WebP and GIF.

#include <string>
#include <vector>

namespace mc::test::ui {

// w × h RGBA pixels: a gradient with an alpha ramp (deterministic).
std::vector<unsigned char> gradient(int w, int h);
std::string encodePng(int w, int h, const std::vector<unsigned char>& rgba);
std::string encodeJpeg(int w, int h, const std::vector<unsigned char>& rgba, int quality = 90);
std::string encodeBmp(int w, int h, const std::vector<unsigned char>& rgba);
std::string encodeTga(int w, int h, const std::vector<unsigned char>& rgba);
std::string encodeWebp(int w, int h, const std::vector<unsigned char>& rgba, bool lossless = true);
// A 2 × 1 two-frame GIF: first frame red then blue.
std::string tinyGif();

} // namespace mc::test::ui
