#pragma once
// Library rows of version descriptions and maven coordinates.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "install/rules.h"

namespace mc {

// A parsed "group:artifact:version[:classifier][@extension]".
struct MavenCoord {
    std::string group;
    std::string artifact;
    std::string version;
    std::string classifier;        // empty when none
    std::string extension = "jar";
};

// One file a version needs.
struct Library {
    std::string name;   // the coordinate; natives rows have ":" + classifier appended
    std::string path;   // below the libraries folder, "/" separated; never empty in a produced row
    std::string url;    // primary address; may be empty
    std::vector<std::string> mirrors;  // further addresses, tried after url
    std::string sha1;   // lower-case hex; empty = not known
    std::int64_t size = -1;  // -1 = not known
    bool native = false;     // a natives jar, unpacked into the natives folder
    std::vector<std::string> extractExclude;  // entry prefixes left out when unpacking
};

} // namespace mc

namespace mc::versions {

// Appends the rows of one "libraries" element: nothing when its rules forbid
// it, else the natives row (when the OS has natives) and then the main row.
// Throws nlohmann's type errors for entries of the wrong shape and
// std::runtime_error for a path that would leave the libraries folder.
void parseLibrary(const nlohmann::json& entry, const Features& features, std::vector<Library>& out,
                  const OsFacts& os = OsFacts::current());

// Fills path, url, sha1 and size of a row from a download record.
void parseArtifact(const nlohmann::json& record, Library& row, const std::string& defaultPath);

// Empty when the text has fewer than three ":"-separated parts.
std::optional<MavenCoord> parseCoordinate(std::string_view text);
// "group/with/slashes/artifact/version/artifact-version[-classifier].extension"
std::string coordinatePath(const MavenCoord& coord);
// "group:artifact[:classifier]": one row per library whatever its version.
std::string libraryKey(const MavenCoord& coord);

// The path appended to every fall-back repository, in their fixed order,
// leaving out the address equal to leaveOut.
std::vector<std::string> mavenCandidates(const std::string& relativePath, const std::string& leaveOut);
// Outdated Forge repository addresses moved to the current one, then every
// "http://" turned into "https://".
std::string fixMavenUrl(std::string url);

} // namespace mc::versions
