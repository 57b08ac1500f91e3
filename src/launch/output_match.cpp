#include "launch/output_match.h"

#include <array>
#include <cstring>

namespace mc::detect {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '.' || c == '-' || c == '_';
}

// Length of the UTF-8 character starting at s[i] (1 for a stray byte).
std::size_t charLength(std::string_view s, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (i + n > s.size()) return 1;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

// \D{0,8}(\d{4,5}) at pos. \D never takes a digit, so its greedy count is the
// only one that can work: no backtracking is needed.
std::optional<int> portAfter(std::string_view s, std::size_t pos) {
    for (int skipped = 0; pos < s.size() && !isDigit(s[pos]); ++skipped) {
        if (skipped == 8) return std::nullopt;
        pos += charLength(s, pos);
    }
    int value = 0;
    std::size_t digits = 0;
    while (digits < 5 && pos + digits < s.size() && isDigit(s[pos + digits])) {
        value = value * 10 + (s[pos + digits] - '0');
        ++digits;
    }
    if (digits < 4) return std::nullopt;
    return value;
}

} // namespace

std::optional<int> findLanPort(std::string_view s) {
    static constexpr std::array<std::string_view, 5> kPhrases = {
        "started serving on", "hosted on port", "on port", "порту", "порт"};
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // cheap first-byte filter: 's', 'h', 'o' or the first byte of "п"
        if (c != 's' && c != 'h' && c != 'o' && c != '\xD0') continue;
        for (std::string_view phrase : kPhrases) {
            if (s.compare(i, phrase.size(), phrase) != 0) continue;
            if (auto port = portAfter(s, i + phrase.size())) return port;
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> findServerHost(std::string_view s) {
    static constexpr std::string_view kPhrase = "Connecting to ";
    std::size_t from = 0;
    while (true) {
        const std::size_t at = s.find(kPhrase, from);
        if (at == std::string_view::npos) return std::nullopt;
        std::size_t end = at + kPhrase.size();
        while (end < s.size() && isHostChar(s[end])) ++end;
        const std::size_t start = at + kPhrase.size();
        if (end > start && end < s.size() && (s[end] == ',' || s[end] == ':')) return s.substr(start, end - start);
        // another phrase may start inside this run; it ends at that phrase's space,
        // so rescanning stays linear
        from = at + 1;
    }
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
        if (text.find(w) != std::string_view::npos) return true;
    return false;
}

} // namespace mc::detect
