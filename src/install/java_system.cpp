/*
 * Finds Java installations outside the launcher's own folders. systemLocations reads the
 * environment into a plain struct, and findSystem works from that struct: it first collects
 * candidate paths in order of preference, then resolves, deduplicates and probes them one by one.
 * Because the first path to a file wins, the order of collecting also decides which path is shown.
 */
#include "install/java_system.h"

#include <stdlib.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace mc::java {

namespace {

bool isRegularFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The windowless launcher beside a console one, where the system has one.
fs::path windowlessBeside(const fs::path& executable) {
    fs::path bin = executable.parent_path();
    // The layout is known only for a launcher inside "bin"; for any other place the console
    // launcher stands for both.
    if (bin.filename() != "bin") return executable;
    fs::path w = executablePath(bin.parent_path(), true);
    return isRegularFile(w) ? w : executable;
}

} // namespace

SystemLocations systemLocations() {
    SystemLocations where;
    // getenv gives null for an unset variable, so the field then stays empty, and findSystem adds
    // no candidate for an empty home.
    if (const char* home = ::getenv("JAVA_HOME")) where.javaHome = home;
    if (const char* path = ::getenv("PATH")) where.searchPath = path;
    where.jvmRoots.push_back("/usr/lib/jvm");
    return where;
}

std::vector<Installation> findSystem(const SystemLocations& where) {
    const char* exeName = platform::javaExecutableName();
    std::vector<fs::path> candidates;

    if (!where.javaHome.empty()) candidates.push_back(util::utf8ToPath(where.javaHome) / "bin" / exeName);

    for (const fs::path& root : where.jvmRoots) {
        std::vector<fs::path> homes;
        std::error_code ec;
        // A missing or unreadable root sets ec and ends the loop without throwing; entries found
        // before an error are kept. Directory order is unspecified, hence the sort below.
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) homes.push_back(it->path());
        std::sort(homes.begin(), homes.end());
        for (const fs::path& home : homes) candidates.push_back(home / "bin" / exeName);
    }

    // Only absolute folders: an empty or relative entry would mean the current folder.
    for (const std::string& dir : util::split(where.searchPath, ':', true)) {
        fs::path p = util::utf8ToPath(dir);
        if (!p.is_absolute()) continue;
        if (isRegularFile(p / exeName)) {
            candidates.push_back(p / exeName);
            // Only the first hit counts, as when a shell looks up the command.
            break;
        }
    }

    std::vector<Installation> out;
    std::set<fs::path> seen;
    for (const fs::path& exe : candidates) {
        if (!isRegularFile(exe)) continue;
        std::error_code ec;
        fs::path real = fs::canonical(exe, ec);
        // Links are resolved for the comparison only, and inst.java keeps the path as found. The
        // real path is entered before probing, so a file that gives no version is not probed again
        // through a second link.
        if (ec || !seen.insert(real).second) continue;
        ProbeResult probed = probe(exe);
        if (probed.major <= 0) {
            log::info("java", "No Java version from {}", util::pathToUtf8(exe));
            continue;
        }
        Installation inst;
        inst.java = exe;
        inst.javaw = windowlessBeside(exe);
        inst.major = probed.major;
        inst.version = std::move(probed.version);
        inst.source = "system";
        out.push_back(std::move(inst));
    }
    return out;
}

} // namespace mc::java
