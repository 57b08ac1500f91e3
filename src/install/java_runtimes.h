#pragma once
// Java runtimes: the launcher's own runtime folders below paths::runtimeDir,
// their completion marker, the lookup used before installing, and the probe
// that reads the major version of any Java executable.
//
// Layout: one folder per runtime, named after the publisher's component
// ("java-runtime-gamma"), "adoptium-<major>" or the older "jre<major>". A
// folder is complete when the marker ".olvane_complete" holds the version
// text and its launcher (bin/java here) is whole: the size and SHA-1 the
// marker names ("java <size> <sha1>" on its second line), or not empty where
// an older marker names none; "jre<major>" needs no marker, only a launcher
// that is not empty.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mc::java {

struct Installation {
    std::filesystem::path java;   // console launcher
    std::filesystem::path javaw;  // windowless launcher; same as java when there is none
    int major = 0;                // 0 when not determined
    std::string version;          // version text as recorded by the installer
    std::string source;           // "mojang", "adoptium", "custom", "system"; a folder name in listInstalled
};

inline constexpr const char* kCompleteMarker = ".olvane_complete";

// What the marker says of a runtime's launcher.
struct LauncherProof {
    std::uint64_t size = 0;
    std::string sha1;
};
// The launcher of the runtime folder as it is on the disk now; nothing when
// it is no regular file or cannot be read.
std::optional<LauncherProof> launcherProof(const std::filesystem::path& runtimeFolder);
// The marker's text: the version, then "java <size> <sha1>".
std::string completeMarkerText(std::string_view version, const LauncherProof& proof);
// The version a marker's text holds (its first line).
std::string markerVersion(std::string_view text);
// Whether the folder holds a complete runtime (see above).
bool isComplete(const std::filesystem::path& runtimeFolder);

// The publisher's component for a major (8, 16, 17, 21, 25); empty for others.
std::string componentForMajor(int major);
// The major a component stands for; 0 when unknown.
int majorForComponent(std::string_view component);
// Whether a component name may name a folder below the runtime folder: one
// plain name, no separators, not "." or "..". Names come from downloaded
// version descriptions.
bool isSafeComponentName(std::string_view component);

// <folder>/bin/<launcher>. Where the system has no separate windowless
// launcher both give the same file.
std::filesystem::path executablePath(const std::filesystem::path& runtimeFolder, bool windowless);
Installation makeInstallation(const std::filesystem::path& runtimeFolder, int major, std::string version,
                              std::string source);

// Every runtime folder with a launcher, complete or not (version "?" without
// a readable marker). The major is derived from the folder name or the
// version text, never by running anything.
std::vector<Installation> listInstalled();
// The complete runtime for the component (may be empty) and major: the
// component's folder ("mojang"), then adoptium-<major>, then jre<major>. An
// unsafe component name is passed over.
std::optional<Installation> findInstalled(const std::string& component, int major);

// "17.0.8" -> 17, "1.8.0_392" -> 8, "21" -> 21; 0 for anything else.
int majorFromVersionText(std::string_view text);
// The JAVA_VERSION of a runtime's "release" file ("JAVA_VERSION=\"17.0.8\"");
// empty when it has none.
std::string versionFromReleaseFile(std::string_view text);
// What a runtime says of itself in the output of
// "-XshowSettings:properties -version": java.specification.version ("1.8",
// "17") and java.version ("17.0.8") as its "Property settings:" listing gives
// them. Lines outside that listing (a wrapper's own banner or notices) do not
// count; a key given twice with two values makes both unknown (empty).
struct ReportedVersion {
    std::string platformVersion;
    std::string version;
};
ReportedVersion reportedVersion(std::string_view output);

struct ProbeResult {
    int major = 0;        // 0 when unknown
    std::string version;  // java.version (or the release file's); empty when unknown
};
// The version of a Java executable, blocking: the "release" file of the
// runtime it resolves to, else what the runtime reports
// (reportedVersion: the major from java.specification.version alone, never
// from a "version" text it prints; 15 s limit). Major 0 when the file is
// missing or neither tells: such a Java is taken for a new one.
ProbeResult probe(const std::filesystem::path& javaExecutable);
int probeVersion(const std::filesystem::path& javaExecutable);

} // namespace mc::java
