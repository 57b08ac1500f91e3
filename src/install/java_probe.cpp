// Reading the version of a Java executable from its "-version" banner.

#include <regex>
#include <string>
#include <system_error>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "core/process.h"
#include "install/java_runtimes.h"

namespace fs = std::filesystem;

namespace mc::java {

namespace {

constexpr int kProbeTimeoutSec = 15;

using SvMatch = std::match_results<std::string_view::const_iterator>;

// Built once: constructing a std::regex is far dearer than matching it.
const std::regex& majorPattern() {
    static const std::regex pattern(R"re(version "(\d+)(?:\.(\d+))?)re", std::regex::ECMAScript);
    return pattern;
}

const std::regex& textPattern() {
    static const std::regex pattern(R"re(version "([^"\n]*)")re", std::regex::ECMAScript);
    return pattern;
}

int toInt(const std::string& digits) {
    // A run long enough to overflow is no Java version.
    if (digits.empty() || digits.size() > 6) return 0;
    return std::stoi(digits);
}

} // namespace

int majorFromVersionOutput(std::string_view output) {
    SvMatch m;
    if (!std::regex_search(output.begin(), output.end(), m, majorPattern())) return 0;
    int major = toInt(m[1].str());
    if (major == 1 && m[2].matched) major = toInt(m[2].str());
    return major;
}

std::string versionTextFromOutput(std::string_view output) {
    SvMatch m;
    if (!std::regex_search(output.begin(), output.end(), m, textPattern())) return {};
    return m[1].str();
}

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

std::string versionFromProperties(std::string_view output) {
    std::string version;
    for (const auto& line : util::split(output, '\n', false)) {
        const std::string l = util::trim(line);
        const std::size_t eq = l.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = util::trim(std::string_view(l).substr(0, eq));
        const std::string value = util::trim(std::string_view(l).substr(eq + 1));
        if (key == "java.specification.version" && !value.empty()) return value;
        if (key == "java.version" && version.empty()) version = value;
    }
    return version;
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

ProbeResult probe(const fs::path& javaExecutable) {
    std::error_code ec;
    fs::file_status st = fs::status(javaExecutable, ec);
    if (ec || st.type() == fs::file_type::not_found) return {};
    if (ProbeResult released = fromReleaseFile(javaExecutable); released.major > 0) return released;

    CaptureResult r = runCapture(javaExecutable, {"-version"}, {}, kProbeTimeoutSec);
    ProbeResult out;
    out.major = majorFromVersionOutput(r.output);
    if (out.major > 0) {
        out.version = versionTextFromOutput(r.output);
        return out;
    }
    // a second run would wait as long again
    if (r.timedOut) {
        log::warn("java", "Version probe of {} timed out", util::pathToUtf8(javaExecutable));
        return out;
    }
    r = runCapture(javaExecutable, {"-XshowSettings:properties", "-version"}, {}, kProbeTimeoutSec);
    if (r.timedOut) log::warn("java", "Version probe of {} timed out", util::pathToUtf8(javaExecutable));
    out = fromVersionText(versionFromProperties(r.output));
    if (out.major == 0) out.major = majorFromVersionOutput(r.output);
    if (out.major == 0) log::info("java", "No Java version from {}", util::pathToUtf8(javaExecutable));
    return out;
}

int probeVersion(const fs::path& javaExecutable) { return probe(javaExecutable).major; }

} // namespace mc::java
