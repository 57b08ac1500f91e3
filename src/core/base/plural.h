#pragma once
// Counts with the Russian form of their noun.

#include <cstdint>
#include <string>
#include <string_view>

namespace mc::util {

// The number with its noun: one for 1, 21, 101 (not 11), few for 2–4, 22–24
// (not 12–14), many otherwise: "1 файл", "3 файла", "11 файлов".
std::string countNoun(std::int64_t n, std::string_view one, std::string_view few, std::string_view many);

} // namespace mc::util
