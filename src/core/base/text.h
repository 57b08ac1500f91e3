#pragma once
// Text utilities: case folding (every script), trimming, splitting,
// encodings, display formats, version comparison and identifiers.

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace mc::util {

std::string toLower(std::string s);
// Unicode full case folding, for comparing and searching text of any script
// ("ÉTÉ" and "été", "ΩΜΕΓΑΣ" and "ωμεγας", "Straße" and "STRASSE" read alike);
// the length may change. Bytes that are not UTF-8 stay as they are.
std::string toLowerUtf8(std::string_view s);
// Appends cp as UTF-8; a surrogate or a value past U+10FFFF as U+FFFD.
void appendUtf8(std::string& out, char32_t cp);
std::string trim(std::string_view s);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
std::string replaceAll(std::string s, std::string_view from, std::string_view to);
std::vector<std::string> split(std::string_view s, char sep, bool skipEmpty);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool containsIgnoreCase(std::string_view haystack, std::string_view needle);

std::string urlEncode(std::string_view s);
std::string base64Encode(std::string_view bytes);
std::string base64Decode(std::string_view text);
// The text without the game's "§" codes: the sign and the whole character after it.
std::string stripFormatCodes(std::string_view s);
std::u16string utf8ToWide(std::string_view s);
std::string wideToUtf8(std::u16string_view s);
std::string utf8Truncate(std::string_view s, std::size_t maxBytes);
// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool isValidUtf8(std::string_view s);
std::string sanitizeFileName(std::string_view s);

// "512 Б", "1,5 КБ", "23,54 ГБ": the Russian decimal comma.
std::string formatSize(std::uint64_t bytes);
// value with digits places after a decimal comma ("4,5"), whatever the locale.
std::string decimalComma(double value, int digits);
std::string formatDate(std::int64_t ms);
std::string formatDuration(std::int64_t seconds);
// "HH:MM:SS" of a wall-clock time in milliseconds, local time.
std::string formatClock(std::int64_t ms);

// -1 when a is older, 0 when equal, 1 when a is newer. A strict weak ordering.
int compareVersions(std::string_view a, std::string_view b);

std::mt19937_64& rng();
std::string randomString();
std::string randomUuid();

// A path as UTF-8 text and back (paths are UTF-8 bytes here).
std::string pathToUtf8(const std::filesystem::path& p);
std::filesystem::path utf8ToPath(std::string_view s);

} // namespace mc::util
