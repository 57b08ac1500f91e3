#pragma once
// One game version as resolution leaves it: its "inheritsFrom" chain merged
// into one description ready to install and start.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "install/libraries.h"

namespace mc {

struct ResolvedVersion {
    std::string id;        // the requested id
    std::string jar;       // id of the version whose client jar is used (the chain's base)
    std::string type = "release";
    std::string mainClass;
    std::string assets;    // asset index name
    nlohmann::json assetIndex;  // {"id","url","sha1",...}; null when none
    nlohmann::json client;      // downloads.client; null when none
    nlohmann::json logging;     // logging.client; null when none
    std::string javaComponent;
    int javaMajor = 0;
    std::vector<Library> libraries;  // allowed rows, one per library key, requested version's first
    std::vector<nlohmann::json> jvmArgs;   // base version's first, unevaluated
    std::vector<nlohmann::json> gameArgs;
    std::string minecraftArguments;        // the old single-string template
    std::vector<std::string> chain;        // description ids, requested first
};

} // namespace mc
