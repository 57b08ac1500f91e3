/*
 * Text helpers over UTF-8 byte strings: case folding, splitting, URL and base64 coding, UTF-16
 * conversion, texts for sizes and times, version ordering, and random names. Characters are
 * classed by the ASCII tests below instead of the C library's, so the locale cannot change how
 * input is read. What outlives a call is the base64 table, built once, and the random engine, one
 * per thread, which randomString and randomUuid draw from. Broken UTF-8 is treated by purpose:
 * lowercasing passes it through, utf8ToWide puts U+FFFD in its place and isValidUtf8 rejects it.
 */
#include "core/base/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

#include <utf8proc.h>

#include "core/base/system.h"

namespace mc::util {

namespace {

// Bytes from 0x80 up never match, so trimming cannot cut into a multi-byte character.
bool isAsciiSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool isAsciiAlnum(unsigned char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// An underscore is not among them: in a version it belongs to a text run.
bool isVersionSeparator(unsigned char c) { return c == '.' || c == '-' || c == '+'; }

// A character's position is its 6-bit value. The encoder and the decode table both rely on this
// order.
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Exactly 36 characters; randomString takes its index modulo 36, so the two change together.
constexpr char kIdAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Built once, on the first decode; function-local statics are thread-safe.
const std::array<signed char, 256>& base64Table() {
    static const std::array<signed char, 256> table = [] {
        std::array<signed char, 256> t{};
        // -1 marks bytes outside the alphabet, "=" and line breaks among them; base64Decode skips
        // them.
        t.fill(-1);
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kStdAlphabet[i])] = static_cast<signed char>(i);
        // The URL-safe variant writes "-" and "_" for "+" and "/"; both spellings decode alike.
        t['-'] = 62;
        t['_'] = 63;
        return t;
    }();
    return table;
}

// Bytes of the UTF-8 character at s[pos]; 1 for a byte that starts none.
std::size_t charLength(std::string_view s, std::size_t pos) {
    utf8proc_int32_t cp = 0;
    // pos must be inside s. The length is capped at 4, the longest UTF-8 sequence, and at what is
    // left of the text; a negative result means a broken sequence.
    const utf8proc_ssize_t len =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                         static_cast<utf8proc_ssize_t>(std::min<std::size_t>(s.size() - pos, 4)), &cp);
    return len > 0 ? static_cast<std::size_t>(len) : 1;
}

} // namespace

void appendUtf8(std::string& out, char32_t cp) {
    // Surrogates and values past the last code point have no UTF-8 form; replacing them first
    // keeps the output well-formed for any cp.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // Three bytes carry 4 + 6 + 6 bits: U+20AC gives E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// ASCII letters only: other bytes stay as they are and the length does not change. For text in
// other alphabets use toLowerUtf8.
std::string toLower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    }
    return s;
}

// Folding can change the byte length, so a position in the result is not a position in s.
std::string toLowerUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {  // the common case, without a table look-up
            const char c = s[i++];
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c);
            continue;
        }
        utf8proc_int32_t cp = 0;
        const utf8proc_ssize_t len =
            utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(std::min<std::size_t>(s.size() - i, 4)), &cp);
        if (len <= 0) {  // a byte that starts no character stays as it is
            out.push_back(s[i++]);
            continue;
        }
        // Full case folding: "ß" and "SS", "ς" and "Σ" read alike, as a search expects.
        utf8proc_int32_t folded[8];
        // The call takes a pointer to this state but uses it only when asked for grapheme
        // boundaries, which is not the case here.
        int boundclass = UTF8PROC_BOUNDCLASS_START;
        const utf8proc_ssize_t n = utf8proc_decompose_char(cp, folded, 8, UTF8PROC_CASEFOLD, &boundclass);
        // An error, an empty result or one that would not fit the eight slots: the character is
        // copied unfolded.
        if (n <= 0 || n > 8) {
            out.append(s.substr(i, static_cast<std::size_t>(len)));
        } else {
            for (utf8proc_ssize_t k = 0; k < n; ++k) {
                utf8proc_uint8_t buf[4];
                out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(utf8proc_encode_char(folded[k], buf)));
            }
        }
        // Advances by the bytes read from s, not by those written.
        i += static_cast<std::size_t>(len);
    }
    return out;
}

// Text of spaces only gives an empty string: the first loop runs b up to e, and the second then
// has nothing to do.
std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && isAsciiSpace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isAsciiSpace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    // The size test has to come first: with a longer suffix the subtraction below would wrap
    // around.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    // An empty pattern is found at every position, so the loop below would never end.
    if (from.empty()) return s;
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Steps over the inserted text, so a replacement that contains the pattern is not replaced
        // again: "a" to "aa" turns "aba" into "aabaa".
        pos += to.size();
    }
    return s;
}

// Without skipEmpty, n separators give n + 1 parts: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty part. With skipEmpty those empty parts are left out.
std::vector<std::string> split(std::string_view s, char sep, bool skipEmpty) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t pos = s.find(sep, start);
        std::string_view part = s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        if (!skipEmpty || !part.empty()) parts.emplace_back(part);
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

bool containsIgnoreCase(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return true;
    // Both sides go through the same folding, so they meet in one form whatever case either was
    // typed in.
    return toLowerUtf8(haystack).find(toLowerUtf8(needle)) != std::string::npos;
}

// Works byte by byte, so a two-byte character becomes two escapes: C3 A9 gives "%C3%A9". It is
// meant for one component: given a whole address, it would escape its ":" and "/" too.
std::string urlEncode(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 3);
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (isAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kUpperHex[c >> 4]);
            out.push_back(kUpperHex[c & 0x0F]);
        }
    }
    return out;
}

std::string base64Encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes take (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Going through unsigned char matters: a negative char would sign-extend and overwrite the
    // neighbouring bytes in v.
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, read back as four 6-bit indexes: "Man" is 19, 22, 5, 46, which
        // is "TWFu".
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out.push_back(kStdAlphabet[(v >> 18) & 63]);
        out.push_back(kStdAlphabet[(v >> 12) & 63]);
        out.push_back(kStdAlphabet[(v >> 6) & 63]);
        out.push_back(kStdAlphabet[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    // One byte fills two characters, the second with four zero bits at its end: "M" gives "TQ==".
    if (rest == 1) {
        std::uint32_t v = at(i) << 16;
        out.push_back(kStdAlphabet[(v >> 18) & 63]);
        out.push_back(kStdAlphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        // Two bytes fill three characters, the last with two zero bits at its end: "Ma" gives
        // "TWE=".
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out.push_back(kStdAlphabet[(v >> 18) & 63]);
        out.push_back(kStdAlphabet[(v >> 12) & 63]);
        out.push_back(kStdAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

// Never fails: unknown bytes are skipped and padding is not required, so a caller that needs to
// know whether the text was intact must check the result itself.
std::string base64Decode(std::string_view text) {
    const auto& table = base64Table();
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t bits = 0;
    int pending = 0;
    for (char ch : text) {
        int v = table[static_cast<unsigned char>(ch)];
        if (v < 0) continue;
        // Old bits fall off the top of the 32. That loses nothing, since at most 12 of the lowest
        // bits are still unread at any time.
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<char>((bits >> pending) & 0xFF));
        }
    }
    // Fewer than eight bits left over are padding and are dropped: "TQ" holds 12 bits and gives
    // one byte.
    return out;
}

std::string stripFormatCodes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // C2 A7 is the section sign in UTF-8. One more byte must follow it, so a sign at the very
        // end of the text is kept.
        if (static_cast<unsigned char>(s[i]) == 0xC2 && i + 2 < s.size() &&
            static_cast<unsigned char>(s[i + 1]) == 0xA7) {
            // the section sign and the code's letter, one whole character
            // however many bytes it takes ("§ж" as well as "§a")
            i += 1 + charLength(s, i + 2);
            // The loop's own ++i adds the last step: for "§a", 1 + 1 above and 1 there pass over
            // three bytes.
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

std::u16string utf8ToWide(std::string_view s) {
    std::u16string out;
    if (s.empty()) return out;
    out.reserve(s.size());
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        unsigned char b0 = byte(i);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        // Well-formed sequences per the Unicode table; a broken one becomes one
        // U+FFFD per maximal ill-formed subpart.
        int len = 0;
        // Allowed range of the second byte; some first bytes narrow it below. Later bytes always
        // use 80 to BF.
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t cp = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; }
        else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3; cp = b0 & 0x0F;
            // A lower second byte would be an overlong form of a character that fits in two bytes.
            if (b0 == 0xE0) lo = 0xA0;
            // A higher one would encode a surrogate, D800 to DFFF.
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4; cp = b0 & 0x07;
            // Below 90 the value would fit in three bytes.
            if (b0 == 0xF0) lo = 0x90;
            // Above 8F the value would pass U+10FFFF.
            if (b0 == 0xF4) hi = 0x8F;
        }
        std::size_t j = i + 1;
        // len is still 0 for a stray continuation byte and for C0, C1 and F5 to FF; the loop is
        // then skipped and just that byte is replaced.
        bool ok = len > 0;
        for (int k = 1; ok && k < len; ++k, ++j) {
            if (j >= n) { ok = false; break; }
            unsigned char b = byte(j);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) { ok = false; break; }
            cp = (cp << 6) | (b & 0x3F);
        }
        if (!ok) {
            out.push_back(u'\uFFFD');
            // j stands on the byte that did not fit, which is read again as a possible start: E2
            // 82 41 gives U+FFFD and then "A".
            i = j;
            continue;
        }
        if (cp >= 0x10000) {
            // Splits the 20 bits left into a surrogate pair: U+1F600 leaves F600, which gives D83D
            // and DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i = j;
    }
    return out;
}

std::string wideToUtf8(std::u16string_view s) {
    std::string out;
    if (s.empty()) return out;
    // One unit needs at most three bytes; a pair needs four for its two units.
    out.reserve(s.size() * 3);
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // Undoes the split in utf8ToWide: D83D DE00 gives 10000 + F400 + 200 = 1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD; // unpaired surrogate
        }
        appendUtf8(out, c);
    }
    return out;
}

std::string utf8Truncate(std::string_view s, std::size_t maxBytes) {
    if (maxBytes >= s.size()) return std::string(s);
    // s[pos] is the first byte to be dropped. While it is a continuation byte the cut lies inside
    // a character, so pos moves back to that character's first byte: two-byte letters cut at 3
    // leave 2 bytes.
    std::size_t pos = maxBytes;
    while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
    return std::string(s.substr(0, pos));
}

// Replaces control characters and those Windows forbids in names. Different inputs can meet in one
// result ("a:b" and "a?b" both give "a_b"), so a caller needing unique names has to check for
// that.
std::string sanitizeFileName(std::string_view s) {
    std::string out(s);
    for (char& ch : out) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' ||
            c == '|' || c == '?' || c == '*')
            ch = '_';
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
    // Reached by names made only of dots and spaces, so "." and ".." never come out as a file
    // name.
    if (out.empty()) return "unnamed";
    return out;
}

std::string decimalComma(double value, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, value);
    std::string text = buf;
    // printf's separator follows the C locale (a point, or whatever was set)
    for (char& c : text)
        if (c == '.') c = ',';
    return text;
}

// Units are powers of 1024: 1536 gives "1,5 КБ". Gigabytes get two decimals, the smaller units
// one.
std::string formatSize(std::uint64_t bytes) {
    if (bytes < 1024ULL) return std::to_string(bytes) + " Б";
    if (bytes < 1048576ULL) return decimalComma(static_cast<double>(bytes) / 1024.0, 1) + " КБ";
    if (bytes < 1073741824ULL) return decimalComma(static_cast<double>(bytes) / 1048576.0, 1) + " МБ";
    return decimalComma(static_cast<double>(bytes) / 1073741824.0, 2) + " ГБ";
}

// Local time zone, to the minute. localtime_r fills the caller's own tm, so threads do not share a
// buffer; a time it cannot convert gives an empty string.
std::string formatDate(std::int64_t ms) {
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    if (!localtime_r(&secs, &tm)) return {};
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M", &tm);
    return std::string(buf, n);
}

// Rounds down and drops the smaller units: 59 gives "59 сек.", 3599 gives "59 мин.", 3660 gives "1
// ч. 1 мин." and 7200 gives "2 ч.".
std::string formatDuration(std::int64_t seconds) {
    if (seconds < 60) return std::to_string(seconds) + " сек.";
    std::int64_t h = seconds / 3600;
    std::int64_t m = (seconds % 3600) / 60;
    if (h == 0) return std::to_string(m) + " мин.";
    if (m == 0) return std::to_string(h) + " ч.";
    return std::to_string(h) + " ч. " + std::to_string(m) + " мин.";
}

// The time of day in the local zone, with seconds; empty on failure, as in formatDate.
std::string formatClock(std::int64_t ms) {
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    if (!localtime_r(&secs, &tm)) return {};
    char buf[16];
    return std::string(buf, std::strftime(buf, sizeof buf, "%H:%M:%S", &tm));
}

// Versions are split into tokens: digit runs (numbers) and runs of other bytes
// (texts, empty when a separator stands where a token was due); one separator
// after each token is skipped. Comparison is element-wise, the shorter side
// padded with an "end" element, under one total preorder of elements:
//   any text  <  end == number 0  <  numbers 1, 2, ...
// Being element-wise over a total preorder keeps the whole thing a strict weak
// ordering (std::sort relies on it), so "1.0" == "1" forces "1.0-beta" < "1".
// Trailing zeros and empty texts equal the end ("1.0.0" == "1.." == "1").
namespace {

// A number with empty text is zero. The text is a view into the version string, so tokens must not
// outlive it.
struct VersionToken {
    bool number = false;
    std::string_view text; // a number's digits without leading zeros
};

// "1.20.1" gives 1, 20, 1; "1.0-beta" gives 1, zero, "beta"; "1.0" gives just 1, as the trailing
// zero is removed at the end.
std::vector<VersionToken> tokenizeVersion(std::string_view s) {
    std::vector<VersionToken> tokens;
    std::size_t i = 0;
    while (i < s.size()) {
        VersionToken t;
        std::size_t b = i;
        if (isAsciiDigit(static_cast<unsigned char>(s[i]))) {
            while (i < s.size() && isAsciiDigit(static_cast<unsigned char>(s[i]))) ++i;
            while (b < i && s[b] == '0') ++b;
            t.number = true;
        } else {
            // A digit ends a text even without a separator: "rc2" gives "rc" and 2.
            while (i < s.size() && !isVersionSeparator(static_cast<unsigned char>(s[i])) &&
                   !isAsciiDigit(static_cast<unsigned char>(s[i])))
                ++i;
        }
        t.text = s.substr(b, i - b);
        tokens.push_back(t);
        // This also keeps the loop moving: on a separator neither branch above advances i. In
        // "1..2" the second dot gives an empty text between the numbers.
        if (i < s.size() && isVersionSeparator(static_cast<unsigned char>(s[i]))) ++i;
    }
    while (!tokens.empty() && tokens.back().text.empty()) tokens.pop_back();
    return tokens;
}

// Rank of the element class: 0 text, 1 end or zero, 2 positive number.
int tokenClass(const VersionToken* t) {
    if (!t) return 1;
    if (!t->number) return 0;
    return t->text.empty() ? 1 : 2;
}

// string_view's compare promises only the sign of its result, while compareVersions returns -1, 0
// or 1.
int sign(int v) { return (v > 0) - (v < 0); }

// A null pointer stands for the end of the shorter version.
int compareTokens(const VersionToken* a, const VersionToken* b) {
    int ca = tokenClass(a), cb = tokenClass(b);
    if (ca != cb) return ca < cb ? -1 : 1;
    // Must come before the lines below: in this class either pointer may be null.
    if (ca == 1) return 0;
    // Without leading zeros the longer number is the larger, so 9 < 10 is settled here and 19 < 20
    // by the bytes. Nothing is converted to an integer, so a long build number cannot overflow.
    if (ca == 2 && a->text.size() != b->text.size()) return a->text.size() < b->text.size() ? -1 : 1;
    // Same-length digit runs and texts: unsigned byte order, a prefix first.
    return sign(a->text.compare(b->text));
}

} // namespace

// "1.0-beta" against "1": 1 equals 1, zero equals the end, and "beta" ranks below the end, so the
// result is -1.
int compareVersions(std::string_view a, std::string_view b) {
    std::vector<VersionToken> ta = tokenizeVersion(a), tb = tokenizeVersion(b);
    std::size_t n = std::max(ta.size(), tb.size());
    for (std::size_t i = 0; i < n; ++i) {
        int c = compareTokens(i < ta.size() ? &ta[i] : nullptr, i < tb.size() ? &tb[i] : nullptr);
        if (c != 0) return c;
    }
    return 0;
}

// Each thread has its own engine, so no lock is needed; the reference should be used only on the
// thread that asked for it.
std::mt19937_64& rng() {
    thread_local std::mt19937_64 engine([] {
        std::random_device rd;
        std::uint64_t osRandom = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        // The clock and the thread id are mixed in so that threads still get different seeds if
        // the random device repeats itself.
        std::uint64_t seed = osRandom ^ static_cast<std::uint64_t>(nowMs()) ^
                             static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
        return seed;
    }());
    return engine;
}

// Milliseconds, "_" and five random characters. Names made in the same millisecond differ only by
// those five, about 60 million combinations. The time comes from nowMs, so a test clock shows up
// here.
std::string randomString() {
    std::string out = std::to_string(nowMs());
    out.push_back('_');
    auto& r = rng();
    for (int i = 0; i < 5; ++i) out.push_back(kIdAlphabet[r() % 36]);
    return out;
}

std::string randomUuid() {
    unsigned char b[16];
    auto& r = rng();
    for (auto& x : b) x = static_cast<unsigned char>(r() & 0xFF);
    // The high half of byte 6 becomes 4, the version for random UUIDs, and the top bits of byte 8
    // become 10, the variant; the other 122 bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kLowerHex[b[i] >> 4]);
        out.push_back(kLowerHex[b[i] & 0x0F]);
    }
    return out;
}

// Accepts only well-formed UTF-8: overlong forms, surrogates and cut-off sequences fail. An empty
// text is valid.
bool isValidUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        // plain ASCII eight bytes at a time
        while (end - p >= 8) {
            std::uint64_t word;
            // A copy, since p need not be aligned for a 64-bit read.
            std::memcpy(&word, p, 8);
            // Some byte here has its top bit set. The steps below then go one character at a time,
            // and the fast loop is tried again after each.
            if (word & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        if (*p < 0x80) { ++p; continue; }
        const unsigned c = *p;
        int more;
        unsigned cp;
        if ((c & 0xE0) == 0xC0) { more = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { more = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { more = 3; cp = c & 0x07; }
        else return false;
        // The sequence takes more + 1 bytes; this keeps the loop below from reading past the end.
        if (end - p <= more) return false;
        for (int i = 1; i <= more; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // The smallest code point that needs this many continuation bytes: C0 80 decodes to 0,
        // below 0x80, and is refused. Entry 0 is not reached, as ASCII was handled above.
        static constexpr unsigned kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[more] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        p += more + 1;
    }
    return true;
}

// On POSIX systems a path holds plain bytes, so this and utf8ToPath pass them through without
// converting or checking them.
std::string pathToUtf8(const std::filesystem::path& p) { return p.string(); }

std::filesystem::path utf8ToPath(std::string_view s) { return std::filesystem::path(std::string(s)); }

} // namespace mc::util
