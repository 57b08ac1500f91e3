#pragma once
// Version resolution: a version id and its "inheritsFrom" chain merged into
// one description ready to install and start.

#include <string>

#include <nlohmann/json.hpp>

#include "install/resolved_version.h"
#include "install/rules.h"

namespace mc {

// Loads every description of the chain (downloading the publisher's when
// needed and allowed) and merges them. Libraries follow the rules for os.
// Throws std::runtime_error with a Russian message, or nlohmann's errors for
// malformed descriptions.
ResolvedVersion resolveVersion(const std::string& id, bool allowNetwork,
                               const versions::OsFacts& os = versions::OsFacts::current());

} // namespace mc

namespace mc::versions {

// The parsed description of one version: the local copy when it is usable,
// else the publisher's, checked against the manifest's SHA-1 and stored.
nlohmann::json ensureVersionJson(const std::string& id, bool allowNetwork);

} // namespace mc::versions
