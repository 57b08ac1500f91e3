#pragma once
// Java installed on the machine outside the launcher's runtime folder: the
// usual places a Linux system keeps it. The launcher never picks one of these
// by itself; they are offered to the user, who may point an instance at one.

#include <filesystem>
#include <string>
#include <vector>

#include "install/java_runtimes.h"

namespace mc::java {

struct SystemLocations {
    std::string javaHome;                           // JAVA_HOME; empty when unset
    std::string searchPath;                         // PATH, ":"-separated
    std::vector<std::filesystem::path> jvmRoots;    // folders holding one JDK/JRE per subfolder
};

// JAVA_HOME and PATH of this process, and /usr/lib/jvm.
SystemLocations systemLocations();

// The Java installations found there, in this order: JAVA_HOME, the
// subfolders of each jvm root (by name), then the first "java" on the search
// path. Each is probed (blocking: up to 15 s for one that hangs); one that
// prints no version is left out, and a second path to the same file (the
// links of /usr/lib/jvm, /usr/bin/java) is dropped. Source "system".
std::vector<Installation> findSystem(const SystemLocations& where);

} // namespace mc::java
