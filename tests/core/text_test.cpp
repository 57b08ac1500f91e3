/*
 * Pins down the text helpers: case folding, trimming, splitting, encodings, UTF-8 and UTF-16
 * conversion, display formats, version comparison, identifiers and decimal numbers. Most tests
 * walk a table of inputs and expected results and print the input when a row fails, so a new edge
 * case is usually one more row. Version comparison is also checked as an ordering over a generated
 * list, since sorting depends on it. The tests that change the time zone or the numeric locale
 * alter process-wide state; they save the old value first and restore it at the end.
 */
#include "core/base/decimal_format.h"
#include "core/base/plural.h"
#include "core/base/text.h"
#include "core/files/offline_uuid.h"

#include <clocale>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace {

using mc::util::compareVersions;

TEST(Text, CaseFolding) {
    struct Case { std::string in, out; };
    const std::vector<Case> cases = {
        {"ПРИВЕТ Ёж", "привет ёж"},
        {"АБВГДЕЖЗИЙКЛМНОП", "абвгдежзийклмноп"},
        {"РСТУФХЦЧШЩЪЫЬЭЮЯ", "рстуфхцчшщъыьэюя"},
        {"MiXeD Текст 123", "mixed текст 123"},
        {"Ђ", "ђ"},               // Serbian and Macedonian capitals too
        {"Ѐ", "ѐ"},
        {"ab\xD0", "ab\xD0"},     // lone lead byte at the end
        {"\xD0" "A", "\xD0" "a"}, // lead byte followed by ASCII
        {"", ""},
    };
    // In these rows folding keeps the byte length, broken sequences included: a lone lead byte is
    // passed through and the ASCII letter after it is still folded.
    for (const auto& c : cases) {
        EXPECT_EQ(mc::util::toLowerUtf8(c.in), c.out) << c.in;
        EXPECT_EQ(mc::util::toLowerUtf8(c.in).size(), c.in.size());
    }
    // The byte-wise variant touches ASCII only.
    EXPECT_EQ(mc::util::toLower("Content-TYPE: ПРИВЕТ"), "content-type: ПРИВЕТ");

    EXPECT_TRUE(mc::util::containsIgnoreCase("Сервер Майнкрафт", "майн"));
    EXPECT_TRUE(mc::util::containsIgnoreCase("Hello WORLD", "o wor"));
    // An empty needle is found in any of these texts, even an empty one, while an empty text
    // contains no non-empty needle.
    EXPECT_TRUE(mc::util::containsIgnoreCase("", ""));
    EXPECT_TRUE(mc::util::containsIgnoreCase("abc", ""));
    EXPECT_FALSE(mc::util::containsIgnoreCase("", "a"));
    EXPECT_FALSE(mc::util::containsIgnoreCase("Сервер", "сервак"));
}

TEST(Text, TrimAffixesReplace) {
    // All six ASCII white-space characters go from both ends; the space between the letters stays.
    EXPECT_EQ(mc::util::trim(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
    EXPECT_EQ(mc::util::trim(" \t\n "), "");
    EXPECT_EQ(mc::util::trim(""), "");
    EXPECT_EQ(mc::util::trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0"); // no-break space is not ASCII white space

    EXPECT_TRUE(mc::util::startsWith("abc", ""));
    EXPECT_TRUE(mc::util::startsWith("abc", "abc"));
    EXPECT_FALSE(mc::util::startsWith("ab", "abc"));
    EXPECT_TRUE(mc::util::endsWith("abc", ""));
    EXPECT_TRUE(mc::util::endsWith("file.jar", ".jar"));
    EXPECT_FALSE(mc::util::endsWith("jar", ".jar"));

    // Replaced text is not scanned again: each of the three letters becomes two, giving six, where
    // a rescan would never end.
    EXPECT_EQ(mc::util::replaceAll("aaa", "a", "aa"), "aaaaaa");
    // An empty pattern matches nothing, so the text comes back unchanged.
    EXPECT_EQ(mc::util::replaceAll("aaa", "", "x"), "aaa");
    // Matches do not overlap: the scan goes on after each one, so four letters hold two pairs, not
    // three.
    EXPECT_EQ(mc::util::replaceAll("aaaa", "aa", "b"), "bb");
    EXPECT_EQ(mc::util::replaceAll("${a}-${a}", "${a}", ""), "-");
}

TEST(Text, SplitJoin) {
    using V = std::vector<std::string>;
    struct Case { std::string in; bool skip; V out; };
    // Without skipping, n separators give n + 1 pieces, so an empty text gives one empty piece and
    // ";" gives two. With skipping, empty pieces are dropped wherever they stand, and an empty
    // text gives an empty list.
    const std::vector<Case> cases = {
        {"", false, {""}},
        {"", true, {}},
        {"a;", false, {"a", ""}},
        {"a;", true, {"a"}},
        {"a;;b", false, {"a", "", "b"}},
        {";a;;b;", true, {"a", "b"}},
        {";", false, {"", ""}},
        {"abc", false, {"abc"}},
    };
    for (const auto& c : cases) EXPECT_EQ(mc::util::split(c.in, ';', c.skip), c.out) << c.in << " " << c.skip;

    EXPECT_EQ(mc::util::join({}, ", "), "");
    EXPECT_EQ(mc::util::join({"a"}, ", "), "a");
    // Empty items keep their separators, so joining undoes a split that kept its empty pieces.
    EXPECT_EQ(mc::util::join({"a", "", "b"}, ", "), "a, , b");
}

TEST(Text, UrlEncode) {
    // Encoding goes byte by byte: the Cyrillic letter is two bytes and becomes %D1%8E. A space
    // becomes %20, not a plus sign.
    EXPECT_EQ(mc::util::urlEncode("a b/ю~"), "a%20b%2F%D1%8E~");
    EXPECT_EQ(mc::util::urlEncode("AZaz09-._~"), "AZaz09-._~");
    // The length is given because the text holds a zero byte; built from the bare literal, the
    // string would end after four characters.
    EXPECT_EQ(mc::util::urlEncode(std::string("+&=?\0\xFF", 6)), "%2B%26%3D%3F%00%FF");
}

TEST(Text, Base64) {
    // RFC 4648 test vectors.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, enc] : vectors) {
        EXPECT_EQ(mc::util::base64Encode(plain), enc);
        EXPECT_EQ(mc::util::base64Decode(enc), plain);
    }
    std::string all;
    // Every byte value once, to catch sign mistakes above 127. 256 bytes are 85 groups of three
    // and one left over, so the padded ending is covered as well.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(mc::util::base64Decode(mc::util::base64Encode(all)), all);

    // Line breaks and padding are skipped; URL-safe letters decode like + and /,
    // even mixed in one text; decoding goes on after "=".
    const std::string bytes = "\xFB\xFF\xBF\xFB\xEF";
    // The bytes are chosen to give the letters + and /, the two that differ in the URL-safe
    // alphabet: FB FF BF splits into the six-bit values 62, 63, 62, 63.
    ASSERT_EQ(mc::util::base64Encode(bytes), "+/+/++8=");
    EXPECT_EQ(mc::util::base64Decode("-_-_--8"), bytes);
    EXPECT_EQ(mc::util::base64Decode("+/-_\r\n+-8="), bytes);
    EXPECT_EQ(mc::util::base64Decode("Zm9v=YmFy"), "foobar");
    // Four letters carry 24 bits, 011001 100000 011001 100000, which regroup as 66, 06 and 60 in
    // hex. The padding between them does not reset the bit buffer.
    EXPECT_EQ(mc::util::base64Decode("Zg==Zg=="), "f\x06`"); // pending bits carry over
    EXPECT_EQ(mc::util::base64Decode("Z"), ""); // six bits make no byte

    // First use from several threads at once.
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<std::string> results(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { results[i] = mc::util::base64Decode("Zm9vYmFy"); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, "foobar");
}

// Filters match names of every script, as a user types them.
TEST(Text, CaseFoldingOfEveryScript) {
    struct Case { const char* text; const char* typed; };
    const std::vector<Case> cases = {
        {"Їжак у тумані", "їжак"},     // Ukrainian
        {"ÉTÉ 2024", "été"},           // French
        {"ΩΜΕΓΑ Factions", "ωμεγα"},   // Greek
        {"ΟΔΥΣΣΕΥΣ", "οδυσσευς"},      // final sigma
        {"Große Welt", "GROSSE"},      // one letter folds to two
        {"ǅemal", "ǆ"},                // a title-case letter
        {"Ğüneş Sunucusu", "ğüneş"},   // Turkish, default folding
        {"Սերվեր", "սերվեր"},          // Armenian
        {"𐐀 Deseret", "𐐨"},          // a letter past U+FFFF
        {"Сервер Майнкрафт", "МАЙН"},
    };
    // Both sides are folded before the search, so the typed text may be in either case. The
    // lowered text must also stay valid UTF-8, which a fold that changed single bytes of a longer
    // letter could break.
    for (const auto& c : cases) {
        EXPECT_TRUE(mc::util::containsIgnoreCase(c.text, c.typed)) << c.text;
        EXPECT_TRUE(mc::util::isValidUtf8(mc::util::toLowerUtf8(c.text))) << c.text;
    }
    EXPECT_EQ(mc::util::toLowerUtf8("Їжак ÉTÉ ΩΜΕΓΑ"), "їжак été ωμεγα");
    EXPECT_FALSE(mc::util::containsIgnoreCase("Їжак", "жаб"));
    // bytes that are no UTF-8 stay, the letters around them fold
    EXPECT_EQ(mc::util::toLowerUtf8("A\xFF\xC3Ü\xED\xA0\x80Z"), "a\xFF\xC3ü\xED\xA0\x80z");
}

// MOTDs and version texts as servers send them: each code goes with its whole
// letter, and what is left is text.
TEST(Text, FormatCodesGoWithTheirWholeLetter) {
    struct Case { std::string in, out; };
    const std::vector<Case> cases = {
        {"§6§lHypixel Network §c[1.8-1.21]", "Hypixel Network [1.8-1.21]"},
        {"§жПривет§r мир", "Привет мир"},         // a Cyrillic letter as the code
        {"§€ Sale", " Sale"},                      // three bytes
        {"§😀Party", "Party"},                     // four bytes
        {"§\xFFok", "ok"},                         // a byte that starts no letter goes alone
        {"§\xE2\x82tail", "\x82tail"},            // a letter cut short: its first byte only
        {"end§", "end§"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mc::util::stripFormatCodes(c.in), c.out) << c.in;
    }
    // The codes here are letters of two or four bytes. Dropping just one byte after the sign would
    // leave continuation bytes behind and fail the validity check.
    for (const char* motd : {"§ж§ы§э Сервер", "A§ΩB", "§𐐀x"})
        EXPECT_TRUE(mc::util::isValidUtf8(mc::util::stripFormatCodes(motd))) << motd;
}

TEST(Text, StripTruncateSanitize) {
    // The last sign has no letter after it, so it is no code and stays.
    EXPECT_EQ(mc::util::stripFormatCodes("§aHello §lWorld§"), "Hello World§");
    EXPECT_EQ(mc::util::stripFormatCodes("§ab"), "b");
    // The second sign is taken as the first one's code letter, so both go and the "a" after them
    // is ordinary text.
    EXPECT_EQ(mc::util::stripFormatCodes("§§ab"), "ab"); // the code's letter is one whole character
    EXPECT_EQ(mc::util::stripFormatCodes("plain"), "plain");

    // The limit counts bytes, and a letter is kept whole or not at all. Each Cyrillic letter takes
    // two bytes, so 3 leaves room for one and 4 for two.
    EXPECT_EQ(mc::util::utf8Truncate("Привет", 3), "П");
    EXPECT_EQ(mc::util::utf8Truncate("Привет", 4), "Пр");
    EXPECT_EQ(mc::util::utf8Truncate("Привет", 1), "");
    EXPECT_EQ(mc::util::utf8Truncate("Привет", 0), "");
    EXPECT_EQ(mc::util::utf8Truncate("Привет", 100), "Привет");
    // The emoji takes bytes 3 to 6, so a limit of 5 would cut it and it is left out whole.
    EXPECT_EQ(mc::util::utf8Truncate("ab😀", 5), "ab");
    EXPECT_EQ(mc::util::utf8Truncate(std::string(40, 'x') + "Щ", 28), std::string(28, 'x'));

    // The colon and question mark become underscores, while the dot and space at the end are
    // dropped.
    EXPECT_EQ(mc::util::sanitizeFileName("my:world?. "), "my_world_");
    // Nothing is left once the trailing dots go, so the fallback name is used, as for an empty
    // name.
    EXPECT_EQ(mc::util::sanitizeFileName("..."), "unnamed");
    EXPECT_EQ(mc::util::sanitizeFileName(""), "unnamed");
    EXPECT_EQ(mc::util::sanitizeFileName("<a>\"b/c\\d|e*f\x01g"), "_a__b_c_d_e_f_g");
    // Dots and spaces are dropped at the end of a name, not at its start.
    EXPECT_EQ(mc::util::sanitizeFileName(" .Мой мир"), " .Мой мир");
}

TEST(Text, Utf16Conversion) {
    const std::string text = "Мир ёж 😀 ∑ a";
    const std::u16string wide = u"Мир ёж 😀 ∑ a";
    // The emoji lies beyond U+FFFF, so the round trip also covers a surrogate pair.
    EXPECT_EQ(mc::util::utf8ToWide(text), wide);
    EXPECT_EQ(mc::util::wideToUtf8(wide), text);
    EXPECT_EQ(mc::util::utf8ToWide(""), u"");
    EXPECT_EQ(mc::util::wideToUtf8(u""), "");

    // Each maximal ill-formed piece becomes one U+FFFD.
    struct Case { std::string in; std::u16string out; };
    // A piece is the longest run that could still begin a valid letter. E2 82 is such a start and
    // gives one mark, while E0 cannot be followed by 80, so E0 80 80 gives three.
    const std::vector<Case> bad = {
        {"a\x80" "b", u"a\uFFFDb"},               // stray continuation
        {"\xD0", u"\uFFFD"},                        // truncated at the end
        {"\xE2\x82" "x", u"\uFFFDx"},               // truncated 3-byte sequence
        {"\xC0\x80", u"\uFFFD\uFFFD"},              // overlong
        {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},    // overlong 3-byte
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},    // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"\xF5" "a", u"\uFFFDa"},
        {"\xFF\xFE", u"\uFFFD\uFFFD"},
        {"\xF0\x9F\x98", u"\uFFFD"},
    };
    for (const auto& c : bad) EXPECT_EQ(mc::util::utf8ToWide(c.in), c.out);

    // A surrogate without its partner becomes U+FFFD, the bytes EF BF BD. The literal is split
    // before "b" because that letter is also a hex digit and would be read into the escape.
    EXPECT_EQ(mc::util::wideToUtf8(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(mc::util::wideToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
}

TEST(Text, DisplayFormats) {
    struct SizeCase { std::uint64_t bytes; std::string out; };
    // The unit is picked from the byte count before rounding: 1048575 is below 1024 * 1024, so it
    // stays in the smaller unit and shows as 1024,0. Plain bytes have no decimals, gigabytes two,
    // the units between them one.
    const std::vector<SizeCase> sizes = {
        {0, "0 Б"}, {1023, "1023 Б"}, {1024, "1,0 КБ"}, {1536, "1,5 КБ"},
        {1048575, "1024,0 КБ"}, {1048576, "1,0 МБ"}, {1073741823, "1024,0 МБ"},
        {1073741824, "1,00 ГБ"}, {1342177280, "1,25 ГБ"}, {25275469496ULL, "23,54 ГБ"},
        {18446744073709551615ULL, "17179869184,00 ГБ"},
    };
    for (const auto& c : sizes) EXPECT_EQ(mc::util::formatSize(c.bytes), c.out) << c.bytes;

    struct DurCase { std::int64_t s; std::string out; };
    // Smaller units are cut off, not rounded: 119 seconds is one minute. Hours do not roll over
    // into days, so 90061 = 25 * 3600 + 61 gives 25 hours and 1 minute, and zero minutes are left
    // out. A negative value is shown in seconds.
    const std::vector<DurCase> durations = {
        {0, "0 сек."}, {59, "59 сек."}, {-5, "-5 сек."}, {60, "1 мин."}, {119, "1 мин."},
        {3599, "59 мин."}, {3600, "1 ч."}, {7200, "2 ч."}, {7320, "2 ч. 2 мин."}, {90061, "25 ч. 1 мин."},
    };
    for (const auto& c : durations) EXPECT_EQ(mc::util::formatDuration(c.s), c.out) << c.s;

    const char* oldTz = std::getenv("TZ");
    // Copied before setenv can invalidate the pointer; afterwards oldTz serves just to tell
    // whether the variable was set.
    const std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "UTC", 1);
    // setenv alone changes the environment; tzset makes the C library take up the new zone.
    tzset();
    EXPECT_EQ(mc::util::formatDate(0), "01.01.1970 00:00");
    // The argument is in milliseconds, and the 999 past the second does not move the shown minute.
    EXPECT_EQ(mc::util::formatDate(1700000000999), "14.11.2023 22:13");
    setenv("TZ", "Europe/Moscow", 1);
    tzset();
    // Nearly the same moment, three hours ahead of UTC, falls on the next day.
    EXPECT_EQ(mc::util::formatDate(1700000000000), "15.11.2023 01:13");
    // A variable that was unset is removed again, since an empty TZ is not the same as none.
    if (oldTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

TEST(Text, CompareVersionsTable) {
    struct Case { std::string a, b; int want; };
    // Missing parts count as zero, so "1.0" equals "1", and a text part ranks below a number or a
    // missing part, so "1.2-beta" is older than "1.2". Numbers compare by value at any length,
    // with leading zeros ignored.
    const std::vector<Case> cases = {
        {"1.20.1", "1.20", 1},
        {"1.0", "1", 0},
        {"1.2-beta", "1.2", -1},
        {"0.15.11", "0.15.7", 1},
        {"rc1", "1", -1},
        {"", "", 0},
        {"", "1", -1},
        {"1.0.0", "1", 0},
        {"1.2.1", "1.2", 1},
        {"01.002", "1.2", 0},
        {"0", "", 0},
        {"1..", "1", 0},
        {"47.2.0", "47.10.0", -1},
        {"20.4.80-beta", "20.4.79", 1},
        {"1.2-alpha", "1.2-beta", -1},
        {"1.2-b", "1.2-beta", -1},       // a proper prefix is older
        {"1.2-beta", "1.2-beta.2", -1},
        {"1.2-Beta", "1.2-beta", -1},    // case-sensitive bytes
        {"1-\xFF", "1-a", 1},            // unsigned bytes
        {"1.a", "1.0", -1},              // a number beats text
        {"0.15.7+build.1", "0.15.7", -1},
        // "1.0" equals "1", so anything below "1.0" stays below "1".
        {"1.0-beta", "1.0", -1},
        {"1.0-beta", "1", -1},
        {"1.0.5", "1", 1},
        // Digit runs far beyond 64 bits.
        {"9223372036854775808", "9223372036854775807", 1},
        {"18446744073709551616", "18446744073709551615", 1},
        {"1.99999999999999999999999", "1.100000000000000000000000", -1},
        {"1.123456789012345678901234567890", "1.123456789012345678901234567891", -1},
        {"0000000000000000000000000000000000001", "1", 0},
        {"1.00000000000000000000000000000000000", "1", 0},
        {"2.00000000000000000000000000000001", "2.1", 0},
        {"100000000000000000000000000000000000000-rc", "99999999999999999999999999999999999999", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
        // Each row is also compared the other way round. The result must be exactly -1, 0 or 1,
        // not merely of the right sign.
        EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
    }
}

// Versions lists are sorted with compareVersions: it must be a strict weak
// ordering over arbitrary texts, or std::sort misbehaves.
TEST(Text, CompareVersionsIsStrictWeakOrdering) {
    // Building blocks for the random versions: equal values spelled differently, such as "1" and
    // "01", numbers on both sides of the 64-bit signed limit, and texts that include an empty one.
    const std::vector<std::string> numbers = {"0", "00", "1", "01", "2", "7", "10", "11", "9223372036854775807",
                                              "9223372036854775808", "99999999999999999999999",
                                              "100000000000000000000000"};
    const std::vector<std::string> texts = {"a", "alpha", "beta", "b", "rc", "B", "\xD0\xB1", ""};
    const std::vector<std::string> seps = {".", "-", "+", "..", ""};
    std::vector<std::string> list = {"1.20.1", "1.20", "1.0", "1", "1.2-beta", "1.2", "0.15.11", "0.15.7",
                                     "rc1", "", "1.0-beta", "1.0.0", "1..", "1.0.5", "1-", "1--", "-", "."};
    // A fixed seed gives the same list on each run, so a failure can be repeated.
    std::mt19937 gen(12345);
    while (list.size() < 200) {
        std::string v;
        int parts = 1 + static_cast<int>(gen() % 5);
        for (int p = 0; p < parts; ++p) {
            // The separator may be empty, which glues two parts together: "1" and "rc" become
            // "1rc".
            if (p) v += seps[gen() % seps.size()];
            // About two parts in three are numbers, the rest texts.
            v += (gen() % 3) ? numbers[gen() % numbers.size()] : texts[gen() % texts.size()];
        }
        list.push_back(v);
    }

    std::vector<std::string> sorted = list;
    std::sort(sorted.begin(), sorted.end(),
              [](const std::string& a, const std::string& b) { return compareVersions(a, b) < 0; });
    // Every pair is checked, not just neighbours: a comparison that is not transitive can look
    // sorted from one item to the next and still fail further apart.
    for (std::size_t i = 0; i < sorted.size(); ++i)
        for (std::size_t j = i + 1; j < sorted.size(); ++j)
            ASSERT_LE(compareVersions(sorted[i], sorted[j]), 0) << sorted[i] << " / " << sorted[j];

    const std::size_t n = list.size();
    // The comparisons are done once, 200 * 200 = 40000 of them, because the triple loop below
    // would otherwise repeat them millions of times. Row i, column j holds the result for items i
    // and j.
    std::vector<int> m(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) m[i * n + j] = compareVersions(list[i], list[j]);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(m[i * n + i], 0) << list[i];
        for (std::size_t j = 0; j < n; ++j) {
            // Swapping the two sides must flip the sign, which also makes equality work both ways.
            ASSERT_EQ(m[i * n + j], -m[j * n + i]) << list[i] << " / " << list[j];
            const int ij = m[i * n + j];
            // Triples that start with a greater item are skipped; they are met in the opposite
            // direction when the indexes are swapped.
            if (ij > 0) continue;
            for (std::size_t k = 0; k < n; ++k) {
                const int jk = m[j * n + k];
                if (jk > 0) continue;
                // a <= b <= c gives a <= c, strictly when either step is strict
                const int ik = m[i * n + k];
                // This covers equality too: if a equals b and b equals c, this triple gives a <= c
                // and the reversed one gives c <= a, so a equals c.
                ASSERT_LE(ik, 0) << list[i] << " / " << list[j] << " / " << list[k];
                if (ij < 0 || jk < 0) {
                    ASSERT_LT(ik, 0) << list[i] << " / " << list[j] << " / " << list[k];
                }
            }
        }
    }
}

TEST(Text, Identifiers) {
    // The same name gives the same identifier, and the flag adds just the dashes.
    EXPECT_EQ(mc::util::offlineUuid("abc", false), "3d5cec06bd1531fa982f5dac8c06f1c7");
    EXPECT_EQ(mc::util::offlineUuid("abc", true), "3d5cec06-bd15-31fa-982f-5dac8c06f1c7");

    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string u = mc::util::randomUuid();
        // 32 hex digits and four dashes. Position 14 holds the version digit; position 19 holds
        // the variant, whose top two bits are 10, which leaves 8, 9, a or b.
        ASSERT_EQ(u.size(), 36u);
        EXPECT_EQ(u[14], '4') << u;
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        for (int d : {8, 13, 18, 23}) EXPECT_EQ(u[d], '-');
        EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);

    mc::test::FakeClock clock(1700000000123);
    std::string id = mc::util::randomString();
    // 13 digits of the fake clock's milliseconds, an underscore and five random characters make
    // 19.
    ASSERT_EQ(id.size(), 19u);
    EXPECT_EQ(id.substr(0, 14), "1700000000123_");
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789", 14), std::string::npos) << id;
}

TEST(Text, RngIsPerThread) {
    // Threads whose generators started from the same seed would draw equal first values. The
    // results are read after both joins, so they need no lock.
    std::uint64_t mainFirst = mc::util::rng()();
    std::uint64_t a = 0, b = 0;
    std::thread t1([&] { a = mc::util::rng()(); });
    std::thread t2([&] { b = mc::util::rng()(); });
    t1.join();
    t2.join();
    EXPECT_NE(a, b);
    EXPECT_NE(a, mainFirst);
}

} // namespace

// A printf format's number with the comma, the text around it kept ("%%" is
// one "%"), and the value rounded as it is shown.
TEST(Text, FormatDecimalFillsOneNumberWithTheComma) {
    struct Case { const char* format; double value; std::string out; double rounded; };
    // Rounding follows the format: 49.6 without decimals is 50, and 12345 with one decimal in
    // exponent form is 1.2e+04, so the rounded value is 12000.
    const Case cases[] = {
        {"раз в %.1f с", 12.0, "раз в 12,0 с", 12.0},
        {"%.1fx", 1.0, "1,0x", 1.0},
        {"%.0f%%", 49.6, "50%", 50.0},
        {"%.2f ГБ", 1.255, "1,25 ГБ", 1.25},  // 1.255 is stored a hair below: printf's own rounding
        {"%.1f с (%%)", 0.34, "0,3 с (%)", 0.3},
        {"100%% готово", 3.0, "100% готово", 3.0},  // no number: the text alone, the value kept
        {"%+.1e", 12345.0, "+1,2e+04", 12000.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mc::util::formatDecimal(c.format, c.value), c.out) << c.format;
        EXPECT_DOUBLE_EQ(mc::util::roundToFormat(c.format, c.value), c.rounded) << c.format;
    }
    // A null locale asks for the current one without changing it. The name is copied because a
    // later setlocale may overwrite the returned text.
    const std::string old = std::setlocale(LC_NUMERIC, nullptr);
    // Either locale will do, as both write a decimal comma; where neither is installed, this part
    // is skipped.
    if (std::setlocale(LC_NUMERIC, "ru_RU.UTF-8") || std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
        // 12.25 is stored exactly, so it is a true tie, and printf rounds it to the even digit 2.
        EXPECT_EQ(mc::util::formatDecimal("раз в %.1f с", 12.25), "раз в 12,2 с");
        EXPECT_DOUBLE_EQ(mc::util::roundToFormat("%.1f", 12.25), 12.2);
    }
    std::setlocale(LC_NUMERIC, old.c_str());
}

// What a slider needs of its format: the number alone as shown, the step
// between two shown values, and a typed number read back with either separator.
TEST(Text, DecimalNumberUnitAndTypedValue) {
    struct Shown { const char* format; double value; std::string number; double unit; };
    // The unit is one step of the last shown decimal: 0.1 for one digit, 1e-6 for the six that a
    // bare %f prints. Exponent and general forms have no fixed step and give 0, as does a format
    // without a number. Padding from a field width is not part of the number.
    const Shown shown[] = {
        {"%.1fx", 1.25, "1,2", 0.1},        {"раз в %.1f с", 12.0, "12,0", 0.1}, {"%.0f%%", 49.6, "50", 1.0},
        {"%.2f ГБ", 3.0, "3,00", 0.01},     {"%6.1f", -2.5, "-2,5", 0.1},        {"%f", 0.5, "0,500000", 1e-6},
        {"%.1e", 12345.0, "1,2e+04", 0.0},  {"%g", 1.5, "1,5", 0.0},             {"готово", 1.0, "готово", 0.0},
        {"%%%.0f", 5.0, "5", 1.0},
    };
    for (const Shown& c : shown) {
        EXPECT_EQ(mc::util::decimalNumber(c.format, c.value), c.number) << c.format;
        EXPECT_DOUBLE_EQ(mc::util::formatUnit(c.format), c.unit) << c.format;
    }

    // Accepted is one optional sign and digits with at most one comma or dot, which may stand
    // first or last; spaces around the number are ignored. Exponents, inf, nan and grouped
    // thousands are refused, and so is any trailing text.
    const std::pair<const char*, std::optional<double>> typed[] = {
        {"2,5", 2.5}, {"2.5", 2.5},  {" 3 ", 3.0},          {"-0,25", -0.25},      {"+1,5", 1.5},
        {",5", 0.5},  {"2,", 2.0},   {"0", 0.0},            {"", std::nullopt},    {"  ", std::nullopt},
        {"-", std::nullopt},         {"1,2,3", std::nullopt}, {"1,2.3", std::nullopt}, {"abc", std::nullopt},
        {"2,5x", std::nullopt},      {"inf", std::nullopt},  {"nan", std::nullopt}, {"1e5", std::nullopt},
        {"+-1", std::nullopt},       {"1 000", std::nullopt},
    };
    for (const auto& [text, value] : typed) EXPECT_EQ(mc::util::parseDecimal(text), value) << '"' << text << '"';

    const std::string old = std::setlocale(LC_NUMERIC, nullptr);
    if (std::setlocale(LC_NUMERIC, "ru_RU.UTF-8") || std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
        EXPECT_EQ(mc::util::decimalNumber("%.1fx", 1.5), "1,5");
        // The process locale must not decide which separator is read, so both forms work under a
        // comma locale as well.
        EXPECT_EQ(mc::util::parseDecimal("2,5"), 2.5);
        EXPECT_EQ(mc::util::parseDecimal("2.5"), 2.5);
    }
    std::setlocale(LC_NUMERIC, old.c_str());
}

TEST(Text, CountNounUsesRussianPluralForms) {
    // The last two digits decide first: 11 to 14 take the third form, so 111 does too. Otherwise
    // the last digit does: 21 and 101 take the first form, 1004 the second. A negative count uses
    // the form of its absolute value.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 файлов"},     {1, "1 файл"},       {2, "2 файла"},      {4, "4 файла"},
        {5, "5 файлов"},     {11, "11 файлов"},   {12, "12 файлов"},   {14, "14 файлов"},
        {21, "21 файл"},     {22, "22 файла"},    {25, "25 файлов"},   {101, "101 файл"},
        {111, "111 файлов"}, {1004, "1004 файла"}, {-1, "-1 файл"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(mc::util::countNoun(n, "файл", "файла", "файлов"), text) << n;
}

// A comma whatever the process locale: a locale with a comma of its own gives no second one.
TEST(Text, DecimalCommaInAnyLocale) {
    struct Case { double value; int digits; std::string out; };
    // Zero digits leave out the comma as well. 0.05 is stored slightly above its written value, so
    // one digit rounds it up to 0,1.
    const Case cases[] = {{4.5, 1, "4,5"}, {23.544, 2, "23,54"}, {2, 0, "2"}, {0.05, 1, "0,1"}, {-1.25, 2, "-1,25"}};
    for (const Case& c : cases) EXPECT_EQ(mc::util::decimalComma(c.value, c.digits), c.out) << c.value;
    const std::string old = std::setlocale(LC_NUMERIC, nullptr);
    if (std::setlocale(LC_NUMERIC, "ru_RU.UTF-8") || std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
        // 1342177280 is 1.25 * 1024 * 1024 * 1024; the text must match the one expected outside
        // this locale.
        EXPECT_EQ(mc::util::formatSize(1342177280), "1,25 ГБ");
        EXPECT_EQ(mc::util::decimalComma(4.5, 1), "4,5");
    }
    std::setlocale(LC_NUMERIC, old.c_str());
}
