#pragma once
// Numbers in printf formats shown with the Russian decimal comma, whatever
// the process locale.

#include <string>
#include <string_view>

namespace mc::util {

// A printf format with one floating conversion and text around it ("раз в
// %.1f с", "%.0f%%") filled with value, the number with the decimal comma:
// "раз в 12,0 с". "%%" in the text is one "%".
std::string formatDecimal(std::string_view format, double value);
// The value as that format rounds it ("%.1f": 12.34 → 12.3), for a control
// whose stored value should be the one it shows.
double roundToFormat(std::string_view format, double value);

} // namespace mc::util
