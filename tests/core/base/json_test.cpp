/*
 * Pins down how the JSON helpers behave when a field is missing, has the wrong type, is out of
 * range or sits in a malformed document. Documents built with the library's own parse feed the
 * readers: the lenient one falls back, the strict ones throw FormatError, and value throws
 * nlohmann's type_error. The helpers' own parsers are tested for nesting depth and for keeping the
 * Russian message apart from the library's text. The tests share no state, so they can run in any
 * order.
 */
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/base/json.h"

namespace {

using mc::jsonutil::Value;

TEST(Json, NumbersOutOfTheirTypesRangeAreInvalid) {
    const Value doc = Value::parse(R"({"big": 3e9, "huge": 1e300, "neg": -1, "frac": 17.9, "int": 17,
        "max64": 18446744073709551615, "edge": 2147483647, "over": 2147483648, "minus": -2147483648.0,
        "text": "17", "flag": true, "i64edge": 9223372036854775808.0})");
    // The fallback's type selects the target: -1 is an int, whose maximum is 2147483647, so 3e9
    // yields the fallback. The int64_t read of the same field below returns 3000000000.
    EXPECT_EQ(mc::jsonutil::get(doc, "big", -1), -1);          // "majorVersion": 3e9
    EXPECT_EQ(mc::jsonutil::get<std::int64_t>(doc, "huge", -1), -1);  // "size": 1e300
    EXPECT_EQ(mc::jsonutil::get<std::uint64_t>(doc, "huge", 0), 0u);
    EXPECT_EQ(mc::jsonutil::get<std::int64_t>(doc, "big", 0), 3000000000);
    // A plain conversion would wrap -1 to 4294967295; the fallback 5 shows that the sign is
    // checked first.
    EXPECT_EQ(mc::jsonutil::get<unsigned>(doc, "neg", 5), 5u);
    EXPECT_EQ(mc::jsonutil::get(doc, "frac", 0), 17);  // cut toward zero
    EXPECT_EQ(mc::jsonutil::get(doc, "int", 0), 17);
    EXPECT_EQ(mc::jsonutil::get<std::uint64_t>(doc, "max64", 0), 18446744073709551615u);
    EXPECT_EQ(mc::jsonutil::get<std::int64_t>(doc, "max64", 7), 7);
    EXPECT_EQ(mc::jsonutil::get(doc, "edge", 0), 2147483647);
    EXPECT_EQ(mc::jsonutil::get(doc, "over", 0), 0);
    // Spelled as a subtraction because 2147483648 does not fit an int, so negating that literal
    // would give a wider type.
    EXPECT_EQ(mc::jsonutil::get(doc, "minus", 0), -2147483647 - 1);
    // INT64_MAX rounds up to 2^63 when converted to double, so a plain "not greater than the
    // maximum" check would let this value through.
    EXPECT_EQ(mc::jsonutil::get<std::int64_t>(doc, "i64edge", 1), 1);  // 2^63 does not fit
    EXPECT_EQ(mc::jsonutil::get(doc, "text", 0), 0);
    EXPECT_EQ(mc::jsonutil::get(doc, "flag", 0), 0);
    EXPECT_FLOAT_EQ(mc::jsonutil::get(doc, "huge", 1.5f), 1.5f);  // beyond float
    EXPECT_DOUBLE_EQ(mc::jsonutil::get(doc, "huge", 1.5), 1e300);
}

TEST(Json, LenientReadsFallBackStrictReadsRefuse) {
    const Value doc = Value::parse(R"({"name": "Сборка", "num": "x", "nul": null, "on": true})");
    EXPECT_EQ(mc::jsonutil::get(doc, "name", ""), "Сборка");
    EXPECT_EQ(mc::jsonutil::get(doc, "num", 3), 3);
    EXPECT_EQ(mc::jsonutil::get(doc, "on", "d"), "d");
    EXPECT_EQ(mc::jsonutil::get(doc, "missing", "d"), "d");
    EXPECT_EQ(mc::jsonutil::get(doc, "nul", "d"), "d");
    EXPECT_EQ(mc::jsonutil::get(doc, "name", false), false);
    // A document that is an array, not an object, also gives the fallback instead of throwing.
    EXPECT_EQ(mc::jsonutil::get(Value::array({1}), "name", "d"), "d");

    // Strict still accepts an absent field; it throws only when the field is there with the wrong
    // type. The require call below refuses absence too.
    EXPECT_EQ(mc::jsonutil::getStrict(doc, "missing", "d"), "d");
    EXPECT_EQ(mc::jsonutil::getStrict(doc, "on", false), true);
    EXPECT_THROW(mc::jsonutil::getStrict(doc, "num", 0), mc::jsonutil::FormatError);
    EXPECT_THROW(mc::jsonutil::getStrict(doc, "name", false), mc::jsonutil::FormatError);
    EXPECT_EQ(mc::jsonutil::require<std::string>(doc, "name"), "Сборка");
    try {
        mc::jsonutil::require<int>(doc, "missing");
        ADD_FAILURE();
    } catch (const mc::jsonutil::FormatError& e) {
        EXPECT_STREQ(e.what(), "Неверный формат данных: поле «missing»");
    }
}

TEST(Json, SetOrErase) {
    // "a" and "n" exist beforehand so that an empty string and a zero must remove them, not merely
    // skip writing.
    Value doc = {{"a", "x"}, {"n", 5}, {"keep", 1}};
    mc::jsonutil::setOrErase(doc, "a", std::string());
    mc::jsonutil::setOrErase(doc, "n", 0);
    mc::jsonutil::setOrErase(doc, "b", std::string("y"));
    mc::jsonutil::setOrErase(doc, "t", std::int64_t{1700000000000});
    EXPECT_EQ(doc, Value::parse(R"({"b": "y", "keep": 1, "t": 1700000000000})"));
}

TEST(Json, ParseRefusesDeepNestingQuicklyAndReportsInRussian) {
    // 100 MB of "[" would take the recursive parts of a parser into the stack
    // and the heap; it is refused by one linear scan.
    const std::string deep(50'000'000, '[');
    const auto t0 = std::chrono::steady_clock::now();
    try {
        (void)mc::jsonutil::parse(deep);
        ADD_FAILURE();
    } catch (const mc::jsonutil::ParseError& e) {
        EXPECT_STREQ(e.what(), "Слишком глубокая вложенность данных JSON");
    }
    // Inside the timed span, so the five seconds cover both refusals.
    EXPECT_FALSE(mc::jsonutil::tryParse(deep));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

    // The limit is inclusive: kMaxDepth levels parse, and one more pair of brackets is refused.
    const std::string ok = std::string(mc::jsonutil::kMaxDepth, '[') + std::string(mc::jsonutil::kMaxDepth, ']');
    EXPECT_TRUE(mc::jsonutil::tryParse(ok));
    EXPECT_FALSE(mc::jsonutil::tryParse("[" + ok + "]"));
    // brackets inside strings do not count
    EXPECT_TRUE(mc::jsonutil::tryParse("\"" + std::string(1000, '[') + "\\\"\""));

    std::string error;
    EXPECT_FALSE(mc::jsonutil::tryParse("{\"a\":", &error));
    // The error output carries the library's wording, not the Russian text that what() gives.
    EXPECT_NE(error.find("parse_error"), std::string::npos) << error;
    try {
        (void)mc::jsonutil::parse("<html>");
        ADD_FAILURE();
    } catch (const mc::jsonutil::ParseError& e) {
        EXPECT_STREQ(e.what(), "Повреждённые данные JSON");
        EXPECT_NE(e.detail().find("parse_error"), std::string::npos);
    }
    EXPECT_EQ(mc::jsonutil::parse(R"({"a": [1, {"b": null}]})")["a"][1]["b"], nullptr);
}

} // namespace

namespace {

// Unlike get, the fallback here covers only a missing key; a present value of the wrong type or
// range throws.
TEST(Json, ValueIsNlohmannsValueWithTheRangeChecked) {
    const Value doc = Value::parse(R"({"size": 1e300, "ok": 12, "neg": -5, "text": "1", "major": 3e9})");
    EXPECT_EQ(mc::jsonutil::value(doc, "ok", std::int64_t(-1)), 12);
    EXPECT_EQ(mc::jsonutil::value(doc, "neg", std::int64_t(-1)), -5);
    EXPECT_EQ(mc::jsonutil::value(doc, "missing", std::int64_t(-1)), -1);
    EXPECT_THROW(mc::jsonutil::value(doc, "size", std::int64_t(-1)), nlohmann::json::type_error);
    // The int fallback makes 3e9 too large here, though it would fit an int64_t.
    EXPECT_THROW(mc::jsonutil::value(doc, "major", 0), nlohmann::json::type_error);
    EXPECT_THROW(mc::jsonutil::value(doc, "text", 0), nlohmann::json::type_error);
}

} // namespace
