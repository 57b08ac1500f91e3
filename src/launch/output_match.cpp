#include "launch/output_match.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/text.h"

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

// The first phrase of the list followed by \D{0,8}(\d{4,5}).
template <std::size_t N>
std::optional<int> portAfterPhrase(std::string_view s, const std::array<std::string_view, N>& phrases) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // cheap first-byte filter: 's', 'h', 'o' or the first byte of "п"
        if (c != 's' && c != 'h' && c != 'o' && c != '\xD0') continue;
        for (std::string_view phrase : phrases) {
            if (s.compare(i, phrase.size(), phrase) != 0) continue;
            if (auto port = portAfter(s, i + phrase.size())) return port;
        }
    }
    return std::nullopt;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 0x20);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 0x20);
        if (x != y) return false;
    }
    return true;
}

} // namespace

std::optional<int> findLanPort(std::string_view s) {
    static constexpr std::array<std::string_view, 5> kPhrases = {
        "started serving on", "hosted on port", "on port", "порту", "порт"};
    return portAfterPhrase(s, kPhrases);
}

std::optional<LogLine> splitLogLine(std::string_view line) {
    // an optional bracket of the time, then the one of thread and level
    if (!line.starts_with('[')) return std::nullopt;
    std::size_t close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (line.substr(0, close).find('/') == std::string_view::npos) {
        if (line.compare(close + 1, 2, " [") != 0) return std::nullopt;
        line.remove_prefix(close + 2);
        close = line.find(']');
        if (close == std::string_view::npos) return std::nullopt;
    }
    const std::size_t slash = line.substr(0, close).rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    LogLine out;
    out.thread = line.substr(1, slash - 1);
    const std::string_view rest = line.substr(close + 1);
    if (rest.starts_with(": ")) {
        out.message = rest.substr(2);
    } else if (rest.starts_with(" [")) {
        const std::size_t end = rest.find("]: ");
        if (end == std::string_view::npos) return std::nullopt;
        out.message = rest.substr(end + 3);
    } else if (rest.starts_with(" (")) {
        const std::size_t end = rest.find(") ");
        if (end == std::string_view::npos) return std::nullopt;
        out.message = rest.substr(end + 2);
    } else {
        return std::nullopt;
    }
    return out;
}

bool isGameThread(std::string_view thread) {
    return equalsIgnoringCase(thread, "Server thread") || equalsIgnoringCase(thread, "Render thread") ||
           equalsIgnoringCase(thread, "Client thread");
}

namespace {

bool startsIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::string_view trimEnd(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

} // namespace

std::optional<int> startedServingPort(std::string_view message) {
    for (std::string_view phrase : {std::string_view("Started serving on"), std::string_view("Started on")})
        if (startsIgnoringCase(message, phrase)) return portAfter(message, phrase.size());
    return std::nullopt;
}

std::optional<int> announcedLanPort(std::string_view message) {
    std::string_view chat;
    for (std::string_view tag : {std::string_view("[CHAT] "), std::string_view("[System] [CHAT] ")})
        if (message.starts_with(tag)) chat = message.substr(tag.size());
    if (chat.empty()) return std::nullopt;
    static constexpr std::string_view kEnglish = "Local game hosted on port";
    if (startsIgnoringCase(chat, kEnglish)) return portAfter(chat, kEnglish.size());
    // Russian games: "Локальная игра запущена на порту [N]"
    const std::string lowered = util::toLowerUtf8(chat.substr(0, 256));
    if (!lowered.starts_with("локальн")) return std::nullopt;
    static constexpr std::array<std::string_view, 1> kRussian = {"порту"};
    return portAfterPhrase(lowered, kRussian);
}

bool isLanStop(std::string_view message) {
    message = trimEnd(message);
    return equalsIgnoringCase(message, "Stopping server") ||
           equalsIgnoringCase(message, "Stopping singleplayer server as player logged out");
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

namespace {

struct WordEntry {
    std::string_view text;  // lower case
    unsigned bit;
};

constexpr WordEntry kWords[] = {
    {"authlib-injector", WordAuthlib},
    {"[chat]", WordChat},
    {"started serving on", WordLanTrigger},
    {"hosted on port", WordLanTrigger},
    {"локальн", WordLanTrigger},
    {"stopping server", WordLanStop},
    {"остановка сервера", WordLanStop},
    {"stopping singleplayer server", WordLanStop},
    {"lost connection", WordServerLeave},
    {"disconnecting", WordServerLeave},
    {"connection lost", WordServerLeave},
    {"starting integrated", WordServerLeave},
    {"starting local server", WordServerLeave},
    {"exception in thread", WordExceptionHint},
    {"connecting to ", WordConnectingHint},
};

// The lower-case form of the character at s[i] and its length, as
// util::toLowerUtf8 lowers it (one byte stays one, two stay two).
inline void lowerAt(std::string_view s, std::size_t i, unsigned char out[2], std::size_t& len) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') { out[0] = c + 0x20; len = 1; return; }
    if (c == 0xD0 && i + 1 < s.size()) {
        const unsigned char n = static_cast<unsigned char>(s[i + 1]);
        len = 2;
        if (n >= 0x90 && n <= 0x9F) { out[0] = 0xD0; out[1] = n + 0x20; return; }
        if (n >= 0xA0 && n <= 0xAF) { out[0] = 0xD1; out[1] = n - 0x20; return; }
        if (n == 0x81) { out[0] = 0xD1; out[1] = 0x91; return; }
        out[0] = c; out[1] = n; return;
    }
    out[0] = c;
    len = 1;
}

// Whether the text lowered from position i starts with the word.
bool matchesLowered(std::string_view s, std::size_t i, std::string_view word) {
    std::size_t w = 0;
    while (w < word.size()) {
        if (i >= s.size()) return false;
        unsigned char low[2];
        std::size_t len;
        lowerAt(s, i, low, len);
        if (w + len > word.size()) return false;
        for (std::size_t k = 0; k < len; ++k)
            if (static_cast<unsigned char>(word[w + k]) != low[k]) return false;
        w += len;
        i += len;
    }
    return true;
}

// The words starting with "[" are tested at each "[" of the text. The others
// go through Wu-Manber over two-byte blocks: the window moves by up to twelve
// bytes at a time and only a block ending some word's first thirteen bytes is
// looked at closely. ASCII capitals are folded when a block is read; the
// Russian words are entered in every letter case instead.
constexpr std::size_t kWindow = 13;  // the shortest of them, "disconnecting"

bool bracketWord(const WordEntry& w) { return w.text.front() == '['; }

struct ShiftTable {
    // Blocks are hashed into 16384 slots so the shift table stays in the
    // first-level cache; a shared slot only shortens a shift.
    static constexpr unsigned kSlots = 16384;
    std::uint8_t shift[kSlots];
    std::uint32_t ending[kSlots] = {};  // words whose window may end with a block of the slot
    unsigned char fold[256];

    static unsigned key(unsigned a, unsigned b) { return ((a << 6) ^ b) & (kSlots - 1); }

    void enter(const std::string& prefix, unsigned index) {
        for (std::size_t j = 0; j + 1 < kWindow; ++j) {
            const unsigned k = key(static_cast<unsigned char>(prefix[j]), static_cast<unsigned char>(prefix[j + 1]));
            const auto sh = static_cast<std::uint8_t>(kWindow - 2 - j);
            if (sh < shift[k]) shift[k] = sh;
            if (sh == 0) ending[k] |= 1u << index;
        }
    }

    // Every letter-case form of the word's first kWindow bytes: ASCII stays
    // lower case (the text is folded), each Russian letter both ways.
    void enterForms(std::string_view word, unsigned index) {
        std::vector<std::string> forms{std::string()};
        for (std::size_t i = 0; i < kWindow;) {
            const unsigned char c = static_cast<unsigned char>(word[i]);
            if ((c == 0xD0 || c == 0xD1) && i + 1 < word.size()) {
                const unsigned char n = static_cast<unsigned char>(word[i + 1]);
                std::string lower{static_cast<char>(c), static_cast<char>(n)}, upper = lower;
                if (c == 0xD0 && n >= 0xB0 && n <= 0xBF) upper = {'\xD0', static_cast<char>(n - 0x20)};
                if (c == 0xD1 && n >= 0x80 && n <= 0x8F) upper = {'\xD0', static_cast<char>(n + 0x20)};
                if (c == 0xD1 && n == 0x91) upper = {'\xD0', '\x81'};
                std::vector<std::string> next;
                for (const auto& f : forms) {
                    next.push_back(f + lower);
                    if (upper != lower) next.push_back(f + upper);
                }
                forms.swap(next);
                i += 2;
            } else {
                for (auto& f : forms) f += static_cast<char>(c);
                ++i;
            }
        }
        for (auto& f : forms) enter(f.substr(0, kWindow), index);
    }

    ShiftTable() {
        static_assert(std::size(kWords) <= 32);
        std::memset(shift, kWindow - 1, sizeof shift);
        for (unsigned c = 0; c < 256; ++c) fold[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
        for (unsigned i = 0; i < std::size(kWords); ++i) {
            if (bracketWord(kWords[i])) continue;
            if (kWords[i].text.size() < kWindow) throw std::logic_error("word shorter than the window");
            enterForms(kWords[i].text, i);
        }
    }
};

} // namespace

unsigned scanWords(std::string_view s) {
    static const ShiftTable table;
    unsigned found = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t at = s.find('['); at != std::string_view::npos; at = s.find('[', at + 1))
        for (const auto& w : kWords)
            if (bracketWord(w) && !(found & w.bit) && matchesLowered(s, at, w.text)) found |= w.bit;
    for (std::size_t pos = kWindow - 1; pos < n;) {
        const unsigned k = ShiftTable::key(table.fold[p[pos - 1]], table.fold[p[pos]]);
        if (const unsigned sh = table.shift[k]) {
            pos += sh;
            continue;
        }
        unsigned candidates = table.ending[k];
        const std::size_t start = pos + 1 - kWindow;
        while (candidates) {
            const unsigned index = static_cast<unsigned>(__builtin_ctz(candidates));
            candidates &= candidates - 1;
            const WordEntry& w = kWords[index];
            if (!(found & w.bit) && matchesLowered(s, start, w.text)) found |= w.bit;
        }
        ++pos;
    }
    return found;
}

} // namespace mc::detect
