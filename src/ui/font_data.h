#pragma once
// Font files carried inside the program image.

#include <string_view>

namespace mc::ui::fontdata {

std::string_view interRegular();
std::string_view interSemibold();
std::string_view interBold();
std::string_view icons();

} // namespace mc::ui::fontdata
