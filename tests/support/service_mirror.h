#pragma once
// Where a local mirror serves each outside service: every service base-address
// setting and the path below the mirror's root. Shared by the fixture publisher
// and the benchmarks, so nothing they run leaves 127.0.0.1.

#include <string>
#include <utility>
#include <vector>

namespace mc::test {

inline const std::vector<std::pair<std::string, std::string>> kServiceMirrorPaths = {
    {"service_version_manifest", ""},          {"service_asset_objects", "/assets"},
    {"service_libraries", "/maven"},           {"service_java_runtimes", "/java"},
    {"service_forge_maven", "/forge"},         {"service_forge_files", "/forge-files"},
    {"service_neoforge_maven", "/neoforge"},   {"service_fabric_maven", "/fabric"},
    {"service_fabric_meta", "/fabric-meta"},   {"service_quilt_meta", "/quilt-meta"},
    {"service_maven_central", "/central"},     {"service_adoptium_api", "/adoptium"},
};

} // namespace mc::test
