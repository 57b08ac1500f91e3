#pragma once
// Installing Java runtimes into the runtime folder: the game publisher's
// builds from its runtime index first, Eclipse Adoptium builds otherwise.
//
// Everything downloaded is checked before it can run: the publisher's files
// against the SHA-1 of their manifest, the Adoptium archive against the
// SHA-256 its API announces. A runtime gets its completion marker only after
// every file is in place.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/jobs.h"
#include "install/java_runtimes.h"

namespace mc::java {

// Key of the publisher's runtime index for an OS and processor name
// ("linux"/"x64" -> "linux", "windows"/"x64" -> "windows-x64").
std::string runtimePlatformKey(std::string_view os, std::string_view arch);
// Adoptium's "os" and "architecture" query values.
std::string adoptiumOs(std::string_view os);
std::string adoptiumArch(std::string_view arch);

// The runtime for the component (empty: the usual one for the major) and the
// major: an installed one, else the publisher's build, else Adoptium's.
// Holds that Java (its component and major) for its whole run, so concurrent
// callers install it once: a later one waits, its progress saying what it
// waits for ("Ожидание: установка Java 17 («<job title>»)"), and a cancel
// ends the wait at once. Other Javas install meanwhile. Throws a Russian
// runtime error, CancelledError or HttpError.
Installation ensureRuntime(const std::string& component, int major, const ProgressCallback& progress,
                           const CancelToken* cancel);

// The publisher's build into runtime/<component>. Nothing when the component
// is empty or the index offers no build for it on this platform (or cannot be
// fetched); throws once an installation has started and fails.
std::optional<Installation> installMojang(const std::string& component, int major, const ProgressCallback& progress,
                                          const CancelToken* cancel);

// The latest Adoptium JRE (else JDK) of the major into runtime/adoptium-<major>,
// replacing what was there. Throws when none can be installed.
Installation installAdoptium(int major, const ProgressCallback& progress, const CancelToken* cancel);

} // namespace mc::java
