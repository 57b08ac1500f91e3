// Reading the version of a Java executable from its "-version" banner.

#include <regex>
#include <string>
#include <system_error>

#include "core/files.h"
#include "core/log.h"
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

ProbeResult probe(const fs::path& javaExecutable) {
    std::error_code ec;
    fs::file_status st = fs::status(javaExecutable, ec);
    if (ec || st.type() == fs::file_type::not_found) return {};
    CaptureResult r = runCapture(javaExecutable, {"-version"}, {}, kProbeTimeoutSec);
    if (r.timedOut) log::warn("java", "Version probe of {} timed out", util::pathToUtf8(javaExecutable));
    ProbeResult out;
    out.major = majorFromVersionOutput(r.output);
    if (out.major > 0) out.version = versionTextFromOutput(r.output);
    return out;
}

int probeVersion(const fs::path& javaExecutable) { return probe(javaExecutable).major; }

} // namespace mc::java
