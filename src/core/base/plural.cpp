/*
 * Picks the noun form from the last two digits of the count's magnitude and writes it after the
 * number, which keeps its sign.
 */
#include "core/base/plural.h"

namespace mc::util {

std::string countNoun(std::int64_t n, std::string_view one, std::string_view few, std::string_view many) {
    // Negating as unsigned avoids overflow for the smallest int64.
    const std::uint64_t a = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    const std::uint64_t tens = a % 100, units = a % 10;
    std::string_view noun = many;
    if (tens < 11 || tens > 14) {
        if (units == 1) noun = one;
        else if (units >= 2 && units <= 4) noun = few;
    }
    return std::to_string(n) + " " + std::string(noun);
}

} // namespace mc::util
