#pragma once
// The processors of modern Forge and NeoForge installers: small Java programs
// from the libraries folder that build the patched game files. Each runs as a
// child process with an argv array; one whose outputs are already in place is
// skipped, so a repeated installation starts nothing.

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/jobs.h"
#include "install/java_runtimes.h"

namespace mc::loaders {

// Key -> value: "SIDE", "MINECRAFT_JAR", "MINECRAFT_VERSION", "ROOT",
// "INSTALLER", "LIBRARY_DIR" and the install profile's data entries.
using DataMap = std::map<std::string, std::string>;
// The Java runtime that runs the processors; asked at most once per call.
using JavaGetter = std::function<java::Installation()>;

// "[coord]" -> library path of the coordinate; otherwise "{KEY}" references
// replaced by their values (unknown ones stay) and a "'" at either end dropped.
std::string substituteData(const DataMap& data, const std::string& text);

// Runs the client-side processors in order. Throws CancelledError, a Russian
// runtime error (the last 1500 bytes of a failing processor's output in it),
// or nlohmann's errors for malformed entries.
void runProcessors(const nlohmann::json& processors, const DataMap& data, const JavaGetter& javaGetter,
                   const std::string& displayName, const ProgressCallback& progress, const CancelToken* cancel);

} // namespace mc::loaders
