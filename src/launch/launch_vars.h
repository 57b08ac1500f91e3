#pragma once
// Launch variables and the version's argument templates: placeholder
// substitution, rule-guarded argument lists and flat argument strings.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "install/rules.h"

namespace mc {

// The feature flags argument rules are evaluated against.
using LaunchFeatures = versions::Features;

struct LaunchVars {
    std::map<std::string, std::string, std::less<>> values;

    void set(std::string name, std::string value) { values[std::move(name)] = std::move(value); }
    // One left-to-right pass; inserted values are never expanded again and an
    // unknown placeholder is copied as written.
    std::string expand(std::string_view text) const;
};

// Appends the expansion of every argument the rules allow, in the version's
// order. Throws nlohmann's type_error for a non-string inside a "value" array.
void evaluateArguments(const nlohmann::json& arguments, const LaunchFeatures& features,
                       const LaunchVars& vars, std::vector<std::string>& out,
                       const versions::OsFacts& os = versions::OsFacts::current());

// Splits at white space outside double quotes; quotes are dropped, empty
// tokens are not emitted, a backslash is an ordinary character.
std::vector<std::string> splitArgs(std::string_view text);

// Whether a game-argument array has a rule testing "is_quick_play_multiplayer".
bool supportsQuickPlayMultiplayer(const nlohmann::json& gameArguments);

} // namespace mc
