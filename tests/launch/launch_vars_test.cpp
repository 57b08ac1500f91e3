// Placeholders, rule-guarded argument lists, flat argument strings and the
// quick-play detection.

#include <gtest/gtest.h>

#include "launch/launch_vars.h"

namespace mc {
namespace {

using nlohmann::json;
// Passed explicitly to evaluateArguments, so the windows-only rule below gives the same result on
// whatever system runs the tests.
const versions::OsFacts kLinux{"linux", "x64", ""};

LaunchVars sampleVars() {
    LaunchVars v;
    v.set("auth_player_name", "Steve");
    v.set("version_name", "1.20.1");
    v.set("auth_uuid", "u-1");
    // The value is itself placeholder text: a second pass over the output would turn it into
    // 1.20.1 and fail the ${tricky} case.
    v.set("tricky", "${version_name}");
    return v;
}

// Unknown, empty and unclosed placeholders stay in the text as written. In ${a${version_name}}
// only the inner one is replaced, and the resulting ${a1.20.1} is not looked up again.
TEST(LaunchVars, ExpandsInOnePass) {
    const LaunchVars v = sampleVars();
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"--username ${auth_player_name}", "--username Steve"},
        {"${foo}", "${foo}"},
        {"${auth_uuid", "${auth_uuid"},
        {"$${version_name}", "$1.20.1"},
        {"${a${version_name}}", "${a1.20.1}"},
        {"${tricky}", "${version_name}"},  // values are not expanded again
        {"${}", "${}"},
        {"", ""},
        {"$", "$"},
        {"a${version_name}b${auth_player_name}", "a1.20.1bSteve"},
    };
    for (const auto& c : cases) EXPECT_EQ(v.expand(c.in), c.out) << c.in;
}

TEST(LaunchVars, EvaluatesArgumentsByRules) {
    const LaunchVars v = sampleVars();
    // Entries with no usable value (the bare 7, null and true, the value 5, the object without a
    // value) are skipped without an error. An object without rules always applies.
    const json args = json::parse(R"([
        "--username", "${auth_player_name}",
        {"rules": [{"action": "allow", "os": {"name": "windows"}}], "value": "-Xwin"},
        {"rules": [{"action": "allow", "features": {"has_custom_resolution": true}}], "value": ["--width", "${resolution_width}"]},
        {"rules": [{"action": "allow", "features": {"is_demo_user": true}}], "value": "--demo"},
        {"value": ["--a", "${version_name}"]},
        {"value": 5},
        {"no_value": true},
        7, null, true
    ])");
    std::vector<std::string> out;
    evaluateArguments(args, LaunchFeatures{}, v, out, kLinux);
    EXPECT_EQ(out, (std::vector<std::string>{"--username", "Steve", "--a", "1.20.1"}));

    LaunchFeatures demo;
    demo.isDemoUser = true;
    out.clear();
    evaluateArguments(args, demo, v, out, kLinux);
    // --demo lands between Steve and --a because the output keeps the order of the list.
    EXPECT_EQ(out, (std::vector<std::string>{"--username", "Steve", "--demo", "--a", "1.20.1"}));

    out.clear();
    // A number inside a value array throws, unlike the lone 5 above, which is skipped.
    EXPECT_THROW(evaluateArguments(json::parse(R"([{"value": ["ok", 3]}])"), {}, v, out, kLinux), json::type_error);
}

TEST(LaunchVars, SplitsFlatArgumentStrings) {
    struct Case { const char* in; std::vector<std::string> out; };
    // Quotes group text and are dropped, even in mid-word; an unclosed one runs to the end of the
    // string, and an empty pair yields no argument. A backslash is an ordinary character.
    const Case cases[] = {
        {"-Xmx2G  -Dfoo=\"a b\"", {"-Xmx2G", "-Dfoo=a b"}},
        {"", {}},
        {" \t\r\n ", {}},
        {"\"\"", {}},
        {"a\\b \"c", {"a\\b", "c"}},
        {"\"x y\" z", {"x y", "z"}},
        {"--a\t--b\n--c", {"--a", "--b", "--c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitArgs(c.in), c.out) << c.in;
}

TEST(LaunchVars, DetectsQuickPlaySupport) {
    // Naming the feature in a rule is enough: the required value here is false and still counts as
    // support.
    EXPECT_TRUE(supportsQuickPlayMultiplayer(json::parse(
        R"([{"rules": [{"action": "allow", "features": {"is_quick_play_multiplayer": false}}], "value": "x"}])")));
    // rules as an object or a single rule
    EXPECT_TRUE(supportsQuickPlayMultiplayer(
        json::parse(R"([{"rules": {"r": {"features": {"is_quick_play_multiplayer": true}}}}])")));
    // A different quick-play feature does not count, and plain strings or null rules are passed
    // over.
    EXPECT_FALSE(supportsQuickPlayMultiplayer(json::parse(
        R"([{"rules": [{"action": "allow", "features": {"has_quick_plays_support": true}}]}, "--x", {"rules": null}])")));
    EXPECT_FALSE(supportsQuickPlayMultiplayer(json::array()));
    // A default-constructed json is null, not an empty array, and must also give false.
    EXPECT_FALSE(supportsQuickPlayMultiplayer(json()));
}

} // namespace
} // namespace mc
