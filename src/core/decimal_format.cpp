#include "core/decimal_format.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>

namespace mc::util {

namespace {

// Where the one floating conversion of a printf format is: [start, end).
struct Conversion {
    std::size_t start = std::string_view::npos, end = std::string_view::npos;
};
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
    const std::string f(spec);
    char buf[128];
    std::snprintf(buf, sizeof buf, f.c_str(), value);
    return buf;
}

} // namespace

std::string formatDecimal(std::string_view format, double value) {
    const Conversion c = findConversion(format);
    if (c.start == std::string_view::npos) return plainText(format);
    std::string number = printNumber(format.substr(c.start, c.end - c.start), value);
    // the separator printf used, whatever the locale made it
    const char point = *std::localeconv()->decimal_point;
    for (char& ch : number)
        if (ch == point || ch == '.') ch = ',';
    return plainText(format.substr(0, c.start)) + number + plainText(format.substr(c.end));
}

double roundToFormat(std::string_view format, double value) {
    const Conversion c = findConversion(format);
    if (c.start == std::string_view::npos) return value;
    const std::string number = printNumber(format.substr(c.start, c.end - c.start), value);
    // read back in the same locale it was written in
    return std::strtod(number.c_str(), nullptr);
}

} // namespace mc::util
