// The window icon's logo.

#include <stb/stb_image.h>

#include <gtest/gtest.h>

#include "embedded/logo.h"

namespace {

TEST(WindowIcon, LogoIsA256SquareWithAlpha) {
    const auto png = mc::embedded::logo();
    int w = 0, h = 0, channels = 0;
    stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()),
                                        &w, &h, &channels, 4);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 256);
    EXPECT_EQ(h, 256);
    EXPECT_EQ(channels, 4);
    EXPECT_EQ(px[3], 0) << "corner is transparent";
    EXPECT_EQ(px[(128 * 256 + 128) * 4 + 3], 255) << "middle is opaque";
    stbi_image_free(px);
}

} // namespace
