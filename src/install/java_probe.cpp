// Reading the version of a Java executable: its runtime's "release" file, or
// what the runtime lists of its own properties.

#include <string>
#include <system_error>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/process.h"
#include "install/java_runtimes.h"

namespace fs = std::filesystem;

namespace mc::java {

namespace {

constexpr int kProbeTimeoutSec = 15;

} // namespace

std::string versionFromReleaseFile(std::string_view text) {
    for (const auto& line : util::split(text, '\n', false)) {
        std::string_view l = line;
        if (!l.starts_with("JAVA_VERSION=")) continue;
        l.remove_prefix(13);
        while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.remove_suffix(1);
        if (l.size() >= 2 && l.front() == '"' && l.back() == '"') l = l.substr(1, l.size() - 2);
        return std::string(l);
    }
    return {};
}

ReportedVersion reportedVersion(std::string_view output) {
    ReportedVersion out;
    bool listing = false;
    bool twoAnswers = false;
    auto take = [&](std::string& slot, const std::string& value) {
        if (!slot.empty() && slot != value) twoAnswers = true;
        slot = value;
    };
    for (const auto& line : util::split(output, '\n', false)) {
        std::string_view l = line;
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (util::trim(l) == "Property settings:") {
            listing = true;
            continue;
        }
        // the listing's entries are indented; the first line that is not ends it
        if (l.empty() || (l.front() != ' ' && l.front() != '\t')) {
            listing = false;
            continue;
        }
        if (!listing) continue;
        const std::size_t eq = l.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key = util::trim(l.substr(0, eq));
        const std::string value = util::trim(l.substr(eq + 1));
        if (value.empty()) continue;
        if (key == "java.specification.version") take(out.platformVersion, value);
        else if (key == "java.version") take(out.version, value);
    }
    if (twoAnswers) return {};
    return out;
}

namespace {

ProbeResult fromVersionText(std::string version) {
    ProbeResult out;
    out.major = majorFromVersionText(version);
    if (out.major > 0) out.version = std::move(version);
    return out;
}

// The runtime's own "release" file: <home>/bin/java -> <home>/release.
ProbeResult fromReleaseFile(const fs::path& javaExecutable) {
    std::error_code ec;
    const fs::path real = fs::canonical(javaExecutable, ec);
    if (ec) return {};
    const fs::path release = real.parent_path().parent_path() / "release";
    if (!fs::is_regular_file(release, ec)) return {};
    const auto text = util::readFile(release, 64 * 1024);
    return text ? fromVersionText(versionFromReleaseFile(*text)) : ProbeResult{};
}

} // namespace

// Only the runtime's own listing of its properties says which Java it is:
// a wrapper or a helper may print a "version" line of its own before the
// real banner, and an old-looking one would put the access token on the
// command line of a new Java.
ProbeResult probe(const fs::path& javaExecutable) {
    std::error_code ec;
    fs::file_status st = fs::status(javaExecutable, ec);
    if (ec || st.type() == fs::file_type::not_found) return {};
    if (ProbeResult released = fromReleaseFile(javaExecutable); released.major > 0) return released;

    const CaptureResult r = runCapture(javaExecutable, {"-XshowSettings:properties", "-version"}, {}, kProbeTimeoutSec);
    if (r.timedOut) log::warn("java", "Version probe of {} timed out", util::pathToUtf8(javaExecutable));
    ReportedVersion reported = reportedVersion(r.output);
    ProbeResult out;
    out.major = majorFromVersionText(reported.platformVersion);
    if (out.major > 0) {
        out.version = reported.version.empty() || majorFromVersionText(reported.version) != out.major
                          ? std::move(reported.platformVersion)
                          : std::move(reported.version);
    } else {
        log::info("java", "No Java version from {}", util::pathToUtf8(javaExecutable));
    }
    return out;
}

int probeVersion(const fs::path& javaExecutable) { return probe(javaExecutable).major; }

} // namespace mc::java
