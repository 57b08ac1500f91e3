/*
 * Cuts a printf format into the text before its floating conversion, the conversion itself and the
 * text after it, and gives snprintf only the middle piece. The text on either side is copied by
 * hand, so the functions that build strings differ only in which pieces they keep. Reading typed
 * numbers takes a separate path through from_chars, which ignores the locale. Rounding instead
 * prints and reads back in one and the same locale.
 */
#include "core/base/decimal_format.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace mc::util {

namespace {

// Where the one floating conversion of a printf format is: [start, end).
struct Conversion {
    std::size_t start = std::string_view::npos, end = std::string_view::npos;
};
// A "%%" pair is stepped over whole, so its second sign can't start a conversion. For "%.0f%%" the
// result is {0, 4}; with no conversion both ends stay npos, which callers test through start.
Conversion findConversion(std::string_view format) {
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (i + 1 < format.size() && format[i + 1] == '%') {
            ++i;
            continue;
        }
        const std::size_t end = format.find_first_of("fFeEgG", i + 1);
        if (end == std::string_view::npos) break;
        return {i, end + 1};
    }
    return {};
}

std::string plainText(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
    }
    return out;
}

// The number alone, as printf writes it in the C locale's way.
std::string printNumber(std::string_view spec, double value) {
    // A string_view need not end in a null character, which snprintf relies on, hence the copy.
    const std::string f(spec);
    char buf[128];
    std::snprintf(buf, sizeof buf, f.c_str(), value);
    return buf;
}

// The conversion's number with the comma for the separator printf used,
// whatever the locale made it.
std::string commaNumber(std::string_view format, Conversion c, double value) {
    std::string number = printNumber(format.substr(c.start, c.end - c.start), value);
    // The point is replaced as well as the locale's own separator, so the result is the same comma
    // in either case.
    const char point = *std::localeconv()->decimal_point;
    for (char& ch : number)
        if (ch == point || ch == '.') ch = ',';
    return number;
}

} // namespace

std::string formatDecimal(std::string_view format, double value) {
    const Conversion c = findConversion(format);
    if (c.start == std::string_view::npos) return plainText(format);
    return plainText(format.substr(0, c.start)) + commaNumber(format, c, value) + plainText(format.substr(c.end));
}

std::string decimalNumber(std::string_view format, double value) {
    const Conversion c = findConversion(format);
    if (c.start == std::string_view::npos) return plainText(format);
    std::string number = commaNumber(format, c, value);
    // Padding comes from a width in the format: "%6.1f" with 1.5 prints three spaces before "1,5".
    number.erase(0, number.find_first_not_of(' '));
    number.erase(number.find_last_not_of(' ') + 1);
    return number;
}

double formatUnit(std::string_view format) {
    const Conversion c = findConversion(format);
    if (c.start == std::string_view::npos) return 0;
    const std::string_view conversion = format.substr(c.start, c.end - c.start);
    // The step of an exponent form depends on the value, so only fixed notation has one to return.
    if (conversion.back() != 'f' && conversion.back() != 'F') return 0;
    const std::size_t dot = conversion.find('.');
    if (dot == std::string_view::npos) return 1e-6;  // printf's own precision
    // No digits after the dot leaves 0, as printf itself takes "%.f", so the step is 1; "%.2f"
    // gives 0.01.
    int digits = 0;
    for (std::size_t i = dot + 1; i < conversion.size() && conversion[i] >= '0' && conversion[i] <= '9'; ++i)
        digits = digits * 10 + (conversion[i] - '0');
    return std::pow(10.0, -digits);
}

std::optional<double> parseDecimal(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(' ') - first + 1);
    std::string number(text);
    // from_chars takes a leading minus but no plus, so the plus is dropped here. The check after
    // it refuses "+" alone and "+-5", which would otherwise read as -5.
    if (number.front() == '+') {
        number.erase(0, 1);
        if (number.empty() || number.front() == '-') return std::nullopt;
    }
    for (char& ch : number) {
        if (ch == ',') ch = '.';
        // from_chars reads "inf" and "nan" in any format; only plain figures are a number here
        else if ((ch < '0' || ch > '9') && ch != '.' && ch != '-') return std::nullopt;
    }
    double value = 0;
    const char* end = number.data() + number.size();
    const auto [stop, error] = std::from_chars(number.data(), end, value, std::chars_format::fixed);
    // Stopping early means leftover characters: "1,2,3" has become "1.2.3" and stops at the second
    // point, "5-3" at the minus. A value out of double's range comes back as an error.
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

// Uses printNumber and not commaNumber, since strtod in a locale with a point would stop at the
// comma and turn "12,3" into 12. Without a conversion the value comes back unrounded.
double roundToFormat(std::string_view format, double value) {
    const Conversion c = findConversion(format);
    if (c.start == std::string_view::npos) return value;
    const std::string number = printNumber(format.substr(c.start, c.end - c.start), value);
    // read back in the same locale it was written in
    return std::strtod(number.c_str(), nullptr);
}

} // namespace mc::util
