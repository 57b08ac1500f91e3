#include "install/rules.h"

#include <string_view>

#include <re2/re2.h>

#include "platform/platform.h"

namespace mc::versions {

using nlohmann::json;

OsFacts OsFacts::current() {
    // The OS version is not known to the platform layer; version patterns are
    // then left untested (the published ones only narrow down macOS releases
    // and Windows 10).
    return OsFacts{platform::osName(), platform::archName(), {}};
}

std::string normalizeArch(const std::string& arch) {
    if (arch == "x86") return "x86";
    if (arch == "x86_64" || arch == "amd64" || arch == "x64") return "x64";
    if (arch == "arm64" || arch == "aarch64") return "arm64";
    return {};
}

namespace {

bool featureFlag(const Features& f, std::string_view key) {
    if (key == "is_demo_user") return f.isDemoUser;
    if (key == "has_custom_resolution") return f.hasCustomResolution;
    if (key == "is_quick_play_multiplayer") return f.isQuickPlayMultiplayer;
    if (key == "is_quick_play_singleplayer") return f.isQuickPlaySingleplayer;
    if (key == "has_quick_plays_support") return f.hasQuickPlaysSupport;
    return false;
}

// Published patterns are a few bytes; compiling costs time per byte.
constexpr std::size_t kMaxPatternBytes = 512;

// Patterns come from downloaded version files: RE2 matches in linear time and
// parses without recursion, so no pattern can hang or overflow the stack.
bool versionMatches(const std::string& pattern, const std::string& version) {
    if (pattern.size() > kMaxPatternBytes) return false;
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 re(pattern, options);
    return re.ok() && RE2::PartialMatch(version, re);  // a pattern we cannot read matches nothing
}

bool ruleMatches(const json& rule, const Features& features, const OsFacts& os) {
    auto osIt = rule.find("os");
    if (osIt != rule.end() && osIt->is_object()) {
        const json& cond = *osIt;
        if (auto it = cond.find("name"); it != cond.end()) {
            if (it->get<std::string>() != os.name) return false;
        }
        if (auto it = cond.find("arch"); it != cond.end()) {
            const std::string mapped = normalizeArch(it->get<std::string>());
            if (mapped.empty() || mapped != os.arch) return false;
        }
        if (auto it = cond.find("version"); it != cond.end() && it->is_string() && !os.version.empty()) {
            if (!versionMatches(it->get<std::string>(), os.version)) return false;
        }
    }
    auto featIt = rule.find("features");
    if (featIt != rule.end() && featIt->is_object()) {
        for (const auto& [key, value] : featIt->items()) {
            const bool expected = value.is_boolean() ? value.get<bool>() : true;
            if (featureFlag(features, key) != expected) return false;
        }
    }
    return true;
}

} // namespace

bool rulesAllow(const json& rules, const Features& features, const OsFacts& os) {
    if (!rules.is_array() || rules.empty()) return true;
    bool allowed = false;
    for (const json& rule : rules) {
        if (!rule.is_object()) throw json::type_error::create(302, "rule must be an object", &rule);
        if (ruleMatches(rule, features, os)) allowed = rule.value("action", std::string("allow")) == "allow";
    }
    return allowed;
}

} // namespace mc::versions
