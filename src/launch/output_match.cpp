#include "launch/output_match.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mc::detect {

namespace {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isHostChar(char c) { return isLetter(c) || isDigit(c) || c == '.' || c == '-' || c == '_'; }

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

bool startsIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// The lower-case form of the character at s[i] and its length: ASCII and
// Russian letters, all the words matched here hold (one byte stays one, two
// stay two).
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

// Whether the text lowered from position i starts with the (lower-case) word.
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

// The port that ends the text after the announcement's last word at pos:
// blanks (the game writes one space; a message split over an XML event's
// lines has a line feed and indentation, at most eight in all), 4 or 5
// digits without a leading zero, in brackets where the chat makes the port
// copyable, and nothing after it.
std::optional<int> portAtEnd(std::string_view s, std::size_t pos, bool bracketed) {
    std::size_t blanks = 0;
    while (pos < s.size() && isBlank(s[pos])) {
        if (++blanks > 8) return std::nullopt;
        ++pos;
    }
    if (blanks == 0) return std::nullopt;
    const bool open = bracketed && pos < s.size() && s[pos] == '[';
    if (open) ++pos;
    // a plain decimal: "0022" is not how the game writes port 22
    if (pos < s.size() && s[pos] == '0') return std::nullopt;
    int value = 0;
    std::size_t digits = 0;
    while (pos < s.size() && isDigit(s[pos])) {
        if (++digits > 5) return std::nullopt;
        value = value * 10 + (s[pos] - '0');
        ++pos;
    }
    if (digits < 4) return std::nullopt;
    if (open) {
        if (pos == s.size() || s[pos] != ']') return std::nullopt;
        ++pos;
    }
    if (pos != s.size()) return std::nullopt;
    return value;
}

// The bracket that starts at line[open]: where it closes, and whether it is
// "[thread/LEVEL]", a slash and letters to the end (slash: that slash). The
// level is read backwards from the end: a few letters.
[[gnu::always_inline]] inline bool readBracket(std::string_view line, std::size_t open, std::size_t& close, std::size_t& slash) {
    close = findNear(line, ']', open + 1);
    if (close == std::string_view::npos) return false;
    std::size_t i = close;
    while (i > open + 1 && isLetter(line[i - 1])) --i;
    if (i == close || i <= open + 1 || line[i - 1] != '/') return false;
    slash = i - 1;
    return true;
}

} // namespace

std::string_view withoutAnsi(std::string_view line, std::string& buffer) {
    std::size_t esc = line.find('\x1b');
    if (esc == std::string_view::npos) return line;
    buffer.clear();
    std::size_t from = 0;
    while (esc != std::string_view::npos) {
        buffer.append(line.substr(from, esc - from));
        std::size_t i = esc + 1;
        if (i < line.size() && line[i] == '[') {
            // CSI: parameter and intermediate bytes, then one final byte
            ++i;
            while (i < line.size() && line[i] >= 0x20 && line[i] <= 0x3F) ++i;
            if (i < line.size() && line[i] >= 0x40 && line[i] <= 0x7E) ++i;
        } else if (i < line.size() && line[i] >= 0x20 && line[i] <= 0x7E) {
            ++i;  // a two-byte sequence
        }
        from = i;
        esc = line.find('\x1b', from);
    }
    buffer.append(line.substr(from));
    return buffer;
}

std::optional<LogLine> splitLogLine(std::string_view line) {
    // an optional bracket of the time, then the one of thread and level
    if (!line.starts_with('[')) return std::nullopt;
    std::size_t open = 0, close, slash;
    if (!readBracket(line, open, close, slash)) {
        if (close == std::string_view::npos || close + 2 >= line.size() || line[close + 1] != ' ' ||
            line[close + 2] != '[')
            return std::nullopt;
        open = close + 2;
        if (!readBracket(line, open, close, slash)) return std::nullopt;
    }
    LogLine out;
    out.thread = line.substr(open + 1, slash - open - 1);
    out.level = line.substr(slash + 1, close - slash - 1);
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
    // all three are six letters and " thread"
    if (thread.size() != 13) return false;
    const std::string_view name = thread.substr(0, 6);
    if (thread.ends_with(" thread") && (name == "Server" || name == "Render" || name == "Client")) return true;
    return equalsIgnoringCase(thread.substr(6), " thread") &&
           (equalsIgnoringCase(name, "Server") || equalsIgnoringCase(name, "Render") || equalsIgnoringCase(name, "Client"));
}

std::optional<int> startedServingPort(std::string_view message) {
    if (message.empty() || (message[0] | 0x20) != 's') return std::nullopt;
    for (std::string_view phrase : {std::string_view("Started serving on"), std::string_view("Started on")})
        if (startsIgnoringCase(message, phrase)) return portAtEnd(message, phrase.size(), false);
    return std::nullopt;
}

std::optional<int> announcedLanPort(std::string_view message) {
    std::string_view chat;
    for (std::string_view tag : {std::string_view("[CHAT] "), std::string_view("[System] [CHAT] ")})
        if (message.starts_with(tag)) chat = message.substr(tag.size());
    if (chat.empty()) return std::nullopt;
    static constexpr std::string_view kEnglish = "Local game hosted on port";
    if (startsIgnoringCase(chat, kEnglish)) return portAtEnd(chat, kEnglish.size(), true);
    // Russian games: "Локальная игра запущена на порту [N]", words of letters before the port
    static constexpr std::string_view kLocal = "локальн", kPort = "порту";
    if (!matchesLowered(chat, 0, kLocal)) return std::nullopt;
    const std::size_t at = chat.find(kPort, kLocal.size());
    if (at == std::string_view::npos) return std::nullopt;
    for (std::size_t i = kLocal.size(); i < at; ++i)
        if (chat[i] != ' ' && static_cast<unsigned char>(chat[i]) < 0x80) return std::nullopt;
    return portAtEnd(chat, at + kPort.size(), true);
}

bool isLanStop(std::string_view message) {
    while (!message.empty() && isBlank(message.back())) message.remove_suffix(1);
    return equalsIgnoringCase(message, "Stopping server") ||
           equalsIgnoringCase(message, "Stopping singleplayer server as player logged out");
}

bool mentionsAuthlib(std::string_view text) {
    static constexpr std::string_view kWord = "authlib-injector";
    for (std::size_t at = 0; at + kWord.size() <= text.size(); ++at)
        if ((text[at] | 0x20) == 'a' && matchesLowered(text, at, kWord)) return true;
    return false;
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
    std::string_view text;  // lower case ASCII
    unsigned bit;
};

constexpr WordEntry kWords[] = {
    {"lost connection", WordServerLeave},
    {"disconnecting", WordServerLeave},
    {"connection lost", WordServerLeave},
    {"starting integrated", WordServerLeave},
    {"starting local server", WordServerLeave},
    {"exception in thread", WordExceptionHint},
    {"connecting to ", WordConnectingHint},
};

// Every word holds one of three anchors, found 16 or 32 bytes at a time by
// their first, second and last letters (ASCII capitals folded by setting bit
// 5, which can only add candidates); a candidate is then checked against its
// whole anchor and the words that hold it.
constexpr std::size_t kAnchorSpan = 3;  // from an anchor's first letter to its last
constexpr std::string_view kAnchors[] = {"nnec", "star", "xcep"};  // the connection words, starting, exception
// The markers are found by their slash alone (a control byte folds onto it
// too, and is told apart in candidateAt).
constexpr char kMarkStart = '/';

// Where each anchor stands in each word (kNotHeld where it does not).
constexpr std::uint8_t kNotHeld = 0xFF;
struct AnchorOffsets {
    std::uint8_t at[std::size(kAnchors)][std::size(kWords)] = {};
    constexpr AnchorOffsets() {
        for (std::size_t a = 0; a < std::size(kAnchors); ++a)
            for (std::size_t i = 0; i < std::size(kWords); ++i) {
                const std::size_t o = kWords[i].text.find(kAnchors[a]);
                at[a][i] = o == std::string_view::npos ? kNotHeld : static_cast<std::uint8_t>(o);
            }
    }
};
constexpr AnchorOffsets kOffsets;

constexpr bool anchorsHold() {
    for (std::size_t a = 0; a < std::size(kAnchors); ++a) {
        if (kAnchors[a].size() != kAnchorSpan + 1 || kAnchors[a][0] == kMarkStart) return false;
        // told apart by the first letter
        for (std::size_t b = 0; b < a; ++b)
            if (kAnchors[a][0] == kAnchors[b][0]) return false;
    }
    // every word is found through some anchor
    for (std::size_t i = 0; i < std::size(kWords); ++i) {
        bool held = false;
        for (std::size_t a = 0; a < std::size(kAnchors); ++a) held |= kOffsets.at[a][i] != kNotHeld;
        if (!held) return false;
    }
    return true;
}
static_assert(anchorsHold());

// Four bytes read as one number; the anchors so, to compare a candidate with
// its letters folded as in anchorMask.
constexpr std::uint32_t fourBytes(const char* p) {
    std::array<char, 4> b{};
    std::copy(p, p + 4, b.begin());
    return std::bit_cast<std::uint32_t>(b);
}
constexpr std::uint32_t kFold = 0x20202020u;
constexpr std::array<std::uint32_t, std::size(kAnchors)> kAnchorBytes = [] {
    std::array<std::uint32_t, std::size(kAnchors)> out{};
    for (std::size_t a = 0; a < out.size(); ++a) out[a] = fourBytes(kAnchors[a].data());
    return out;
}();

// A word as 8-byte pieces (the last one overlapping the one before) and,
// for each, the bits that fold its letters' case: a text's piece or-ed with
// the fold equals the word's where the text is the word in any case.
struct FoldedWord {
    std::size_t pieces = 0;
    std::size_t at[4] = {};
    std::uint64_t bytes[4] = {}, fold[4] = {};
};
constexpr std::uint64_t eightBytes(const char* p) {
    std::array<char, 8> b{};
    std::copy(p, p + 8, b.begin());
    return std::bit_cast<std::uint64_t>(b);
}
constexpr std::array<FoldedWord, std::size(kWords)> kFolded = [] {
    std::array<FoldedWord, std::size(kWords)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::string_view word = kWords[i].text;
        FoldedWord& f = out[i];
        f.pieces = (word.size() + 7) / 8;
        for (std::size_t k = 0; k < f.pieces; ++k) {
            f.at[k] = std::min(8 * k, word.size() - 8);
            char folds[8] = {};
            for (std::size_t j = 0; j < 8; ++j) folds[j] = isLetter(word[f.at[k] + j]) ? 0x20 : 0;
            f.bytes[k] = eightBytes(word.data() + f.at[k]);
            f.fold[k] = eightBytes(folds);
        }
    }
    return out;
}();
constexpr bool foldedWordsHold() {
    for (const auto& w : kWords) {
        if (w.text.size() < 8 || w.text.size() > 32) return false;
        for (char c : w.text)
            if (c >= 'A' && c <= 'Z') return false;
    }
    return true;
}
static_assert(foldedWordsHold());

// Whether the text at p (the word's length readable) is word i, ASCII letter case ignored.
inline bool isWordAt(const char* p, std::size_t i) {
    const FoldedWord& f = kFolded[i];
    for (std::size_t k = 0; k < f.pieces; ++k) {
        std::uint64_t got;
        std::memcpy(&got, p + f.at[k], 8);
        if ((got | f.fold[k]) != f.bytes[k]) return false;
    }
    return true;
}

// The words that hold an anchor found at s[at], found whole around it.
unsigned wordsAt(std::string_view s, std::size_t at, unsigned found) {
    // the whole anchor at once first: a candidate only shares its first and
    // last letters, and most are no more than that
    const std::uint32_t got = fourBytes(s.data() + at) | kFold;
    for (std::size_t a = 0; a < std::size(kAnchors); ++a) {
        if (got != kAnchorBytes[a]) continue;
        for (std::size_t i = 0; i < std::size(kWords); ++i) {
            const std::string_view word = kWords[i].text;
            const std::size_t offset = kOffsets.at[a][i];
            if (offset == kNotHeld || (found & kWords[i].bit) || at < offset || at - offset + word.size() > s.size())
                continue;
            if (isWordAt(s.data() + at - offset, i)) found |= kWords[i].bit;
        }
        break;
    }
    return found;
}

// What a candidate at s[at] holds: a level marker at a slash (every log line
// has one, so this is kept inline), else the words around an anchor.
inline unsigned candidateAt(std::string_view s, std::size_t at, unsigned found) {
    if (s[at] != kMarkStart) return wordsAt(s, at, found);
    const std::string_view rest = s.substr(at + 1);
    if (rest.starts_with("ERROR]") || rest.starts_with("FATAL]")) return found | WordErrorMark;
    if (rest.starts_with("WARN]")) return found | WordWarnMark;
    if (rest.starts_with("INFO]")) return found | WordInfoMark;
    return found;
}

// Whether the pair stands at a position from starts on (the last ones, which
// no block's start reaches).
inline bool pairInTail(std::string_view s, std::size_t starts, std::string_view pair) {
    for (std::size_t i = starts; i + 1 < s.size(); ++i)
        if (s[i] == pair[0] && s[i + 1] == pair[1]) return true;
    return false;
}

#if defined(__SSE2__)
// The bytes compared against, set once a scan.
struct Needles128 {
    __m128i fold = _mm_set1_epi8(0x20), esc = _mm_set1_epi8(0x1b), mark = _mm_set1_epi8(kMarkStart);
    __m128i first[std::size(kAnchors)], second[std::size(kAnchors)], last[std::size(kAnchors)];
    __m128i pair0, pair1;
    explicit Needles128(std::string_view pair) {
        pair0 = _mm_set1_epi8(pair.empty() ? 0 : pair[0]);
        pair1 = _mm_set1_epi8(pair.empty() ? 0 : pair[1]);
        for (std::size_t a = 0; a < std::size(kAnchors); ++a) {
            first[a] = _mm_set1_epi8(kAnchors[a][0]);
            second[a] = _mm_set1_epi8(kAnchors[a][1]);
            last[a] = _mm_set1_epi8(kAnchors[a][kAnchorSpan]);
        }
    }
};

// Bits of the 16 positions from p (p[0] to p[18] readable) where an anchor or a
// marker may start; plain collects the bytes read, ESC set where one stands;
// pairs the positions where the pair stands.
inline unsigned anchorMask(const unsigned char* p, const Needles128& n, __m128i& plain, __m128i& pairs) {
    const __m128i rawHead = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i rawTail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kAnchorSpan));
    const __m128i rawNext = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    plain = _mm_or_si128(plain, _mm_or_si128(_mm_or_si128(rawHead, rawTail),
                                             _mm_or_si128(_mm_cmpeq_epi8(rawHead, n.esc), _mm_cmpeq_epi8(rawTail, n.esc))));
    pairs = _mm_or_si128(pairs, _mm_and_si128(_mm_cmpeq_epi8(rawHead, n.pair0), _mm_cmpeq_epi8(rawNext, n.pair1)));
    const __m128i head = _mm_or_si128(rawHead, n.fold);
    const __m128i tail = _mm_or_si128(rawTail, n.fold);
    // the second letter too: long lines of data (JSON, NBT) hold many a first
    // and last letter at the distance, and this costs less than their checks
    const __m128i next = _mm_or_si128(rawNext, n.fold);
    __m128i any = _mm_cmpeq_epi8(head, n.mark);
    for (std::size_t a = 0; a < std::size(kAnchors); ++a)
        any = _mm_or_si128(any, _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(head, n.first[a]), _mm_cmpeq_epi8(next, n.second[a])),
                                              _mm_cmpeq_epi8(tail, n.last[a])));
    return static_cast<unsigned>(_mm_movemask_epi8(any));
}

// Candidates of up to kChunk blocks are found first and looked at after, so
// that the vector loop keeps its registers (a call would spill them).
constexpr std::size_t kChunk = 8;

// The candidates of the bits in masks, block i starting at base + i * width.
inline unsigned candidatesOf(std::string_view s, const std::uint32_t* masks, std::size_t blocks, std::size_t base,
                             std::size_t width, unsigned found) {
    for (std::size_t i = 0; i < blocks; ++i)
        for (std::uint32_t m = masks[i]; m; m &= m - 1) found = candidateAt(s, base + i * width + std::countr_zero(m), found);
    return found;
}

// s.size() - kAnchorSpan >= 16
unsigned scanSse2(std::string_view s, std::string_view pair) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t starts = s.size() - kAnchorSpan;
    unsigned found = 0;
    __m128i plain = _mm_setzero_si128(), pairs = _mm_setzero_si128();
    const Needles128 needles(pair);
    std::uint32_t masks[kChunk];
    std::size_t pos = 0;
    while (pos + 16 <= starts) {
        const std::size_t base = pos;
        std::size_t k = 0;
        for (; k < kChunk && pos + 16 <= starts; ++k, pos += 16) masks[k] = anchorMask(p + pos, needles, plain, pairs);
        found = candidatesOf(s, masks, k, base, 16, found);
    }
    if (pos < starts) {
        // the last block ends at the last start, its first bits already seen
        const std::size_t back = starts - 16;
        masks[0] = anchorMask(p + back, needles, plain, pairs) >> (pos - back) << (pos - back);
        found = candidatesOf(s, masks, 1, back, 16, found);
    }
    if (!pair.empty() && (_mm_movemask_epi8(pairs) || pairInTail(s, starts, pair))) found |= WordPairHint;
    return _mm_movemask_epi8(plain) ? found | WordNotPlain : found;
}
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OLVANE_SCAN_AVX2 1
// The same, 32 positions at a time, where the processor has AVX2.
struct Needles256 {
    __m256i fold, esc, mark, first[std::size(kAnchors)], second[std::size(kAnchors)], last[std::size(kAnchors)];
    __m256i pair0, pair1;
    __attribute__((target("avx2"))) explicit Needles256(std::string_view pair) {
        pair0 = _mm256_set1_epi8(pair.empty() ? 0 : pair[0]);
        pair1 = _mm256_set1_epi8(pair.empty() ? 0 : pair[1]);
        fold = _mm256_set1_epi8(0x20);
        esc = _mm256_set1_epi8(0x1b);
        mark = _mm256_set1_epi8(kMarkStart);
        for (std::size_t a = 0; a < std::size(kAnchors); ++a) {
            first[a] = _mm256_set1_epi8(kAnchors[a][0]);
            second[a] = _mm256_set1_epi8(kAnchors[a][1]);
            last[a] = _mm256_set1_epi8(kAnchors[a][kAnchorSpan]);
        }
    }
};

__attribute__((target("avx2"))) inline unsigned anchorMask32(const unsigned char* p, const Needles256& n,
                                                             __m256i& plain, __m256i& pairs) {
    const __m256i rawHead = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i rawTail = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + kAnchorSpan));
    const __m256i rawNext = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    plain = _mm256_or_si256(plain, _mm256_or_si256(_mm256_or_si256(rawHead, rawTail),
                                                   _mm256_or_si256(_mm256_cmpeq_epi8(rawHead, n.esc),
                                                                   _mm256_cmpeq_epi8(rawTail, n.esc))));
    pairs = _mm256_or_si256(pairs, _mm256_and_si256(_mm256_cmpeq_epi8(rawHead, n.pair0), _mm256_cmpeq_epi8(rawNext, n.pair1)));
    const __m256i head = _mm256_or_si256(rawHead, n.fold);
    const __m256i tail = _mm256_or_si256(rawTail, n.fold);
    const __m256i next = _mm256_or_si256(rawNext, n.fold);
    __m256i any = _mm256_cmpeq_epi8(head, n.mark);
    for (std::size_t a = 0; a < std::size(kAnchors); ++a)
        any = _mm256_or_si256(any, _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(head, n.first[a]),
                                                                     _mm256_cmpeq_epi8(next, n.second[a])),
                                                    _mm256_cmpeq_epi8(tail, n.last[a])));
    return static_cast<unsigned>(_mm256_movemask_epi8(any));
}

// s.size() - kAnchorSpan >= 32
__attribute__((target("avx2"))) unsigned scanAvx2(std::string_view s, std::string_view pair) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t starts = s.size() - kAnchorSpan;
    unsigned found = 0;
    __m256i plain = _mm256_setzero_si256(), pairs = _mm256_setzero_si256();
    const Needles256 needles(pair);
    std::uint32_t masks[kChunk];
    std::size_t pos = 0;
    while (pos + 32 <= starts) {
        const std::size_t base = pos;
        std::size_t k = 0;
        for (; k < kChunk && pos + 32 <= starts; ++k, pos += 32) masks[k] = anchorMask32(p + pos, needles, plain, pairs);
        found = candidatesOf(s, masks, k, base, 32, found);
    }
    if (pos < starts) {
        const std::size_t back = starts - 32;
        masks[0] = anchorMask32(p + back, needles, plain, pairs) >> (pos - back) << (pos - back);
        found = candidatesOf(s, masks, 1, back, 32, found);
    }
    if (!pair.empty() && (_mm256_movemask_epi8(pairs) || pairInTail(s, starts, pair))) found |= WordPairHint;
    return _mm256_movemask_epi8(plain) ? found | WordNotPlain : found;
}

const bool kHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

} // namespace

unsigned scanWords(std::string_view s, std::string_view pair) {
    const std::size_t n = s.size();
    if (pair.size() != 2) pair = {};
#if defined(OLVANE_SCAN_AVX2)
    if (n >= 32 + kAnchorSpan && kHasAvx2) return scanAvx2(s, pair);
#endif
#if defined(__SSE2__)
    if (n >= 16 + kAnchorSpan) return scanSse2(s, pair);
    // A short text padded with zeros, which hold no letter, slash or byte
    // past ASCII: it finds what the text alone holds, a block at once (the
    // pair may then be seen where zeros follow; a hint may be).
    if (n > 0) {
        char padded[16 + kAnchorSpan] = {};
        std::memcpy(padded, s.data(), n);
        return scanSse2(std::string_view(padded, sizeof padded), pair);
    }
#endif
    unsigned found = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80 || s[i] == '\x1b') found = WordNotPlain;
    if (!pair.empty() && pairInTail(s, 0, pair)) found |= WordPairHint;
    for (std::size_t pos = 0; pos + kAnchorSpan < n; ++pos) found = candidateAt(s, pos, found);
    return found;
}

} // namespace mc::detect
