// Renders the skin preview 100 times at the skins page's largest size (320x420)
// with the model turning and walking, and prints the wall time in seconds.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "accounts/skin.h"
#include "support/skin_images.h"

int main(int argc, char** argv) {
    const int renders = argc > 1 ? std::atoi(argv[1]) : 100;
    mc::skin::Skin skin;
    if (!skin.load(mc::test::encodePng(mc::test::syntheticSkin())))
        return 1;
    std::vector<std::uint8_t> out;
    std::size_t covered = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < renders; ++i) {
        const float t = static_cast<float>(i) / 30.0f;
        skin.renderPreview(320, 420, 0.4f * std::sin(t) + 0.02f * static_cast<float>(i), 0.12f, t, i % 4, out);
        covered += out[(210 * 320 + 160) * 4 + 3];
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.6f %zu\n", secs, covered);
    return 0;
}
