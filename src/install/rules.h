#pragma once
// Evaluation of the "rules" arrays of version descriptions: conditions on the
// operating system and on launcher features.

#include <string>

#include <nlohmann/json.hpp>

namespace mc::versions {

// Launcher features a rule can test ("features" of a rule).
struct Features {
    bool isDemoUser = false;               // "is_demo_user"
    bool hasCustomResolution = false;      // "has_custom_resolution"
    bool isQuickPlayMultiplayer = false;   // "is_quick_play_multiplayer"
    bool isQuickPlaySingleplayer = false;  // "is_quick_play_singleplayer"
    bool hasQuickPlaysSupport = false;     // "has_quick_plays_support"
};

// The operating system as rules see it. A parameter rather than a global so
// that the answers for every platform can be computed (and tested) anywhere.
struct OsFacts {
    std::string name;     // "linux", "windows", "osx"
    std::string arch;     // "x64", "x86", "arm64"
    // The OS version matched by a rule's "version" pattern; empty = unknown,
    // and then "version" conditions are not tested.
    std::string version;

    // The facts of the running system (from the platform layer).
    static OsFacts current();
};

// Whether the rules allow an entry: absent, non-array or empty rules allow;
// otherwise the last matching rule's action decides, and no match disallows.
// Throws nlohmann's type errors for rules of the wrong shape.
bool rulesAllow(const nlohmann::json& rules, const Features& features,
                const OsFacts& os = OsFacts::current());

// A rule's "arch" value in the launcher's spelling ("x64", "x86", "arm64");
// empty for a value no launcher architecture has.
std::string normalizeArch(const std::string& arch);

} // namespace mc::versions
