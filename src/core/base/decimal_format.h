#pragma once
// Numbers in printf formats shown with the Russian decimal comma, whatever
// the process locale.

#include <optional>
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
// The number alone as formatDecimal writes it, without the text around it or
// padding: "1,5" of "%.1fx"; the whole text when the format has no number.
std::string decimalNumber(std::string_view format, double value);
// The step between two neighbouring values a fixed-point format shows: 0.1
// for "%.1f", 1 for "%.0f", 1e-6 for "%f"; 0 when it shows no such step (no
// number, or an exponent form such as "%e" or "%g").
double formatUnit(std::string_view format);
// A number as a user types it, with the decimal comma or point: "2,5",
// "-0.5", " 3 ", "2,". Nothing for anything else (empty, "1,2,3", "abc",
// "inf", exponents).
std::optional<double> parseDecimal(std::string_view text);

} // namespace mc::util
