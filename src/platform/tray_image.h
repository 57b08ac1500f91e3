#pragma once
// The tray icon's image, apart from the tray so that its inner state can hold one.

#include <vector>

namespace mc::platform {

// The icon's image: 8-bit RGBA rows, top row first; empty for the program logo.
struct TrayImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
};

} // namespace mc::platform
