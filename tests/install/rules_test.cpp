/*
 * Checks how rulesAllow turns a JSON rule list, a set of feature flags and a set of OS facts into
 * a yes or no. A table first runs rule lists against fixed Linux and Windows facts with no
 * features set. Separate tests then vary the architecture and OS version, the version pattern, the
 * features and the shape of the JSON. The last test ties OsFacts::current() to the platform
 * functions. The tests share no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "install/rules.h"
#include "platform/platform.h"
#include "install_test_util.h"

namespace mc::versions {
namespace {

using nlohmann::json;
using test::kLinux;
using test::kWindows;
using test::kWindows32;

struct RuleCase {
    // JSON text, parsed inside the test and printed as written when an expectation fails.
    const char* rules;
    bool onLinux;
    bool onWindows;
};

class RulesAllow : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RulesAllow, AnswersForLinuxAndWindows) {
    const RuleCase& c = GetParam();
    const json rules = json::parse(c.rules);
    EXPECT_EQ(rulesAllow(rules, {}, kLinux), c.onLinux) << c.rules;
    EXPECT_EQ(rulesAllow(rules, {}, kWindows), c.onWindows) << c.rules;
}

// Null, an empty array and a lone object restrict nothing. A non-empty array starts from "no" and
// needs a matching allow, so an osx-only allow gives false twice. With allow followed by disallow
// windows, Linux matches just the first rule and stays true, while Windows matches both and the
// later one makes it false; swapping the two rules gives true for both.
INSTANTIATE_TEST_SUITE_P(
    Table, RulesAllow,
    ::testing::Values(
        RuleCase{"null", true, true}, RuleCase{"[]", true, true}, RuleCase{"{\"action\":\"disallow\"}", true, true},
        RuleCase{R"([{"action":"allow","os":{"name":"osx"}}])", false, false},
        RuleCase{R"([{"action":"allow","os":{"name":"linux"}}])", true, false},
        RuleCase{R"([{"action":"allow","os":{"name":"windows"}}])", false, true},
        // last matching rule wins
        RuleCase{R"([{"action":"allow"},{"action":"disallow","os":{"name":"windows"}}])", true, false},
        RuleCase{R"([{"action":"disallow","os":{"name":"windows"}},{"action":"allow"}])", true, true},
        RuleCase{R"([{"action":"allow"},{"action":"disallow","os":{"name":"linux"}}])", false, true},
        // action defaults to allow
        RuleCase{R"([{"os":{"name":"linux"}}])", true, false},
        // arch spellings
        RuleCase{R"([{"action":"allow","os":{"arch":"x86"}}])", false, false},
        RuleCase{R"([{"action":"allow","os":{"arch":"amd64"}}])", true, true},
        RuleCase{R"([{"action":"allow","os":{"arch":"x86_64"}}])", true, true},
        RuleCase{R"([{"action":"allow","os":{"arch":"sparc"}}])", false, false},
        // a version alone: untested while the OS version is unknown
        RuleCase{R"([{"action":"allow","os":{"version":"^10\\."}}])", true, true},
        // the published macOS 10.5 exceptions never hit linux or windows
        RuleCase{R"([{"action":"allow"},{"action":"disallow","os":{"name":"osx","version":"^10\\.5\\.\\d$"}}])", true,
                 true},
        RuleCase{R"([{"action":"allow","os":{"name":"osx","version":"^10\\.5\\.\\d$"}}])", false, false},
        // an "os" that is not an object is ignored
        RuleCase{R"([{"action":"allow","os":"linux"}])", true, true}));

TEST(Rules, ArchAndVersionFacts) {
    // The table refuses this same rule for kWindows, so the answer here hangs on the 32-bit facts.
    const json x86 = json::parse(R"([{"action":"allow","os":{"arch":"x86"}}])");
    EXPECT_TRUE(rulesAllow(x86, {}, kWindows32));
    const json arm = json::parse(R"([{"action":"allow","os":{"arch":"aarch64"}}])");
    // The rule says aarch64 and the facts say arm64: the two spellings must count as one
    // architecture.
    EXPECT_TRUE(rulesAllow(arm, {}, OsFacts{"linux", "arm64", ""}));
    EXPECT_FALSE(rulesAllow(arm, {}, kLinux));

    // With a known OS version the pattern is tested (a search, as published).
    const json win10 = json::parse(R"([{"action":"allow","os":{"name":"windows","version":"^10\\."}}])");
    EXPECT_TRUE(rulesAllow(win10, {}, OsFacts{"windows", "x64", "10.0"}));
    EXPECT_FALSE(rulesAllow(win10, {}, OsFacts{"windows", "x64", "6.1"}));
    EXPECT_TRUE(rulesAllow(win10, {}, kWindows));  // unknown version: not tested
    // A pattern that does not compile matches nothing.
    const json broken = json::parse(R"([{"action":"allow","os":{"version":"(["}}])");
    // The version has to be known here, as an unknown one would leave the pattern untested.
    EXPECT_FALSE(rulesAllow(broken, {}, OsFacts{"windows", "x64", "10.0"}));
}

TEST(Rules, HostileVersionPatternsAreHarmless) {
    // The long run of "a" ended by "!" lets a pattern such as (a|aa)+$ almost match and then fail,
    // which is what drives a backtracking engine through exponentially many splits.
    const OsFacts win{"windows", "x64", "10.0.19045 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!"};
    // With a single allow rule and a known version, the result is exactly whether the pattern was
    // accepted and matched.
    const auto allows = [&](const std::string& pattern) {
        return rulesAllow(json::array({{{"action", "allow"}, {"os", {{"version", pattern}}}}}), {}, win);
    };
    // The first pattern is 250 + 2 + 250 = 502 characters and is accepted, so the 500 open
    // brackets are refused for their balance and not their length. The last one, 404 characters,
    // matches through its second alternative.
    struct Case {
        std::string pattern;
        bool allowed;
    } cases[] = {
        {std::string(250, '(') + "10" + std::string(250, ')'), true},
        {std::string(5000, '(') + "10" + std::string(5000, ')'), false},  // past the length bound
        {std::string(500, '('), false},                                    // unbalanced
        {"(a|aa)+(a|aa)+(a|aa)+(a|aa)+$", false},  // exponential for a backtracking engine
        {"^(a+)+$", false},
        {"^10(?=\\.)", false},       // lookahead: not a pattern we read
        {"^(\\d+)\\.\\1", false},  // back-reference: likewise
        {std::string(400, 'x') + "|^10", true},
    };
    // Patterns run to 10,002 characters, so a failure message shows just the first 40.
    for (const auto& c : cases) EXPECT_EQ(allows(c.pattern), c.allowed) << c.pattern.substr(0, 40);
}

TEST(Rules, Features) {
    const json resolution = json::parse(R"([{"action":"allow","features":{"has_custom_resolution":true}}])");
    Features f;
    EXPECT_FALSE(rulesAllow(resolution, f, kLinux));
    f.hasCustomResolution = true;
    EXPECT_TRUE(rulesAllow(resolution, f, kLinux));

    // a non-boolean value expects true
    const json demo = json::parse(R"([{"action":"allow","features":{"is_demo_user":"yes"}}])");
    EXPECT_FALSE(rulesAllow(demo, {}, kLinux));
    EXPECT_TRUE(rulesAllow(demo, Features{.isDemoUser = true}, kLinux));

    // unknown features are false in the launcher
    EXPECT_FALSE(rulesAllow(json::parse(R"([{"action":"allow","features":{"is_quick_play_realms":true}}])"), {}, kLinux));
    // The unknown feature counts as false, which equals the wanted false, so the rule matches.
    EXPECT_TRUE(rulesAllow(json::parse(R"([{"action":"allow","features":{"is_quick_play_realms":false}}])"), {}, kLinux));

    // every flag maps to its key
    const std::pair<const char*, Features> flags[] = {
        {"is_demo_user", {.isDemoUser = true}},
        {"has_custom_resolution", {.hasCustomResolution = true}},
        {"is_quick_play_multiplayer", {.isQuickPlayMultiplayer = true}},
        {"is_quick_play_singleplayer", {.isQuickPlaySingleplayer = true}},
        {"has_quick_plays_support", {.hasQuickPlaysSupport = true}},
    };
    for (const auto& [key, features] : flags) {
        const json rule = json::array({{{"action", "allow"}, {"features", {{key, true}}}}});
        EXPECT_TRUE(rulesAllow(rule, features, kLinux)) << key;
        // The same rule without the flag must fail, which proves that the flag under this key
        // caused the match above.
        EXPECT_FALSE(rulesAllow(rule, {}, kLinux)) << key;
    }
}

// A rule that is not an object, or an os name that is not a string, throws. This differs from an
// "os" of the wrong type, which the table shows being ignored.
TEST(Rules, MalformedRulesThrow) {
    EXPECT_THROW(rulesAllow(json::parse(R"(["allow"])"), {}, kLinux), json::type_error);
    EXPECT_THROW(rulesAllow(json::parse(R"([{"os":{"name":5}}])"), {}, kLinux), json::type_error);
}

TEST(Rules, CurrentFactsComeFromThePlatform) {
    const OsFacts os = OsFacts::current();
    EXPECT_EQ(os.name, platform::osName());
    EXPECT_EQ(os.arch, platform::archName());
    // An empty version means unknown, so with these facts a rule's version pattern goes untested.
    EXPECT_TRUE(os.version.empty());
}

} // namespace
} // namespace mc::versions
