/*
 * Decides which runtime folders on disk hold a usable Java and describes them as Installation
 * records. launcherProof measures a launcher, completeMarkerText turns that into the marker's
 * text, and isComplete later reads the marker back and compares it with the launcher as it then
 * is. findInstalled returns a component or adoptium folder only when isComplete agrees, while
 * listInstalled takes every folder with a launcher and works out the major from names and text.
 * The proof has to be taken once the launcher has its final bytes, or isComplete will answer false
 * afterwards.
 */
#include "install/java_runtimes.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/paths.h"
#include <sys/stat.h>
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace mc::java {

namespace {

struct ComponentRow {
    int major;
    const char* component;
};

// Searched in both directions, by major and by component, and the first match wins. A major or a
// component entered twice would hide the later row.
constexpr ComponentRow kComponents[] = {
    {8, "jre-legacy"},
    {16, "java-runtime-alpha"},
    {17, "java-runtime-gamma"},
    {21, "java-runtime-delta"},
    {25, "java-runtime-epsilon"},
};

// Follows links, so a dangling link counts as absent. An error such as denied access also reads as
// absent. A folder passes too, as the type is not looked at.
bool pathExists(const fs::path& p) {
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

bool isDirectory(const fs::directory_entry& entry) {
    std::error_code ec;
    // A link, or a type the listing did not give, is asked for its status.
    if (!entry.is_symlink(ec) && entry.is_directory(ec)) return true;
    return fs::is_directory(entry.path(), ec);
}

// Leading decimal number of text (without sign); 0 when there is none.
int leadingNumber(std::string_view text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first character that is no digit, so "17.0.8" gives 17. A number too
    // large for int is reported as an error and ends up as 0, like text without digits.
    if (ec != std::errc() || end == text.data()) return 0;
    return value;
}

} // namespace

int majorFromVersionText(std::string_view text) {
    // The digit test comes first because from_chars accepts a minus sign: "-17" has to give 0, not
    // -17. The cast keeps isdigit defined for bytes above 127.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return 0;
    int first = leadingNumber(text);
    // Old numbering puts the major second: "1.8.0_392" gives first 1 with the dot at index 1, and
    // the text from index 2, "8.0_392", gives 8. A plain "1", or "1." without a number above 0
    // after it, stays 1.
    if (first == 1) {
        std::size_t dot = text.find('.');
        if (dot != std::string_view::npos && dot == 1) {
            int second = leadingNumber(text.substr(2));
            if (second > 0) return second;
        }
    }
    return first;
}

namespace {

// Tries the folder name first, then the component table, then the version text; a 0 from one step
// falls through to the next. "adoptium-21" gives 21 and "jre8" gives 8. "jre-legacy" also starts
// with "jre", but no digit follows, so it reaches the table and gives 8 there.
int majorFromFolderName(const std::string& name, const std::string& version) {
    constexpr std::string_view adoptium = "adoptium-";
    constexpr std::string_view jre = "jre";
    if (name.rfind(adoptium, 0) == 0) {
        if (int m = leadingNumber(std::string_view(name).substr(adoptium.size()))) return m;
    } else if (name.rfind(jre, 0) == 0 && name.size() > jre.size() &&
               std::isdigit(static_cast<unsigned char>(name[jre.size()]))) {
        if (int m = leadingNumber(std::string_view(name).substr(jre.size()))) return m;
    }
    if (int m = majorForComponent(name)) return m;
    return majorFromVersionText(version);
}

} // namespace

std::string componentForMajor(int major) {
    for (const auto& row : kComponents)
        if (row.major == major) return row.component;
    return {};
}

int majorForComponent(std::string_view component) {
    for (const auto& row : kComponents)
        if (component == row.component) return row.major;
    return 0;
}

// An empty name is refused because joining it to the runtime folder would give that folder itself,
// and ".." would give its parent. A zero byte would end the path early in C calls.
bool isSafeComponentName(std::string_view component) {
    if (component.empty() || component == "." || component == "..") return false;
    for (char c : component)
        if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
    return true;
}

fs::path executablePath(const fs::path& runtimeFolder, bool windowless) {
    return runtimeFolder / "bin" /
           (windowless ? platform::javawExecutableName() : platform::javaExecutableName());
}

Installation makeInstallation(const fs::path& runtimeFolder, int major, std::string version, std::string source) {
    Installation inst;
    inst.java = executablePath(runtimeFolder, false);
    inst.javaw = executablePath(runtimeFolder, true);
    // A runtime may lack the windowless launcher even where the system has a name for it, so javaw
    // falls back to the console one. Whether java itself exists is not checked here; the callers
    // do that first.
    if (!pathExists(inst.javaw)) inst.javaw = inst.java;
    inst.major = major;
    inst.version = std::move(version);
    inst.source = std::move(source);
    return inst;
}

std::optional<LauncherProof> launcherProof(const fs::path& runtimeFolder) {
    const fs::path launcher = executablePath(runtimeFolder, false);
    struct stat st{};
    // stat follows links, so a link to a regular file passes. Size and hash come from two separate
    // looks at the file, which must therefore not change in between.
    if (::stat(launcher.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto sha1 = hash::sha1File(launcher);
    if (!sha1) return std::nullopt;
    return LauncherProof{static_cast<std::uint64_t>(st.st_size), std::move(*sha1)};
}

// With version "17.0.8" and size 12345 the text is "17.0.8", a newline, then "java 12345" and the
// hash. The version must hold no newline itself, since readers take the first one as its end.
std::string completeMarkerText(std::string_view version, const LauncherProof& proof) {
    return std::string(version) + "\njava " + std::to_string(proof.size) + " " + proof.sha1 + "\n";
}

// Without a newline find gives npos and substr keeps the whole text, which is what a marker
// holding the version alone needs.
std::string markerVersion(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

bool isComplete(const fs::path& runtimeFolder) {
    const auto marker = util::readFile(runtimeFolder / kCompleteMarker);
    if (!marker) return false;
    const fs::path launcher = executablePath(runtimeFolder, false);
    struct stat st{};
    if (::stat(launcher.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // "<version>\njava <size> <sha1>\n"; an older marker holds the version alone
    const auto nl = marker->find('\n');
    const std::string proofLine = nl == std::string::npos ? std::string() : marker->substr(nl + 1);
    // A marker that ends right after its first newline lands here as well. With no proof to
    // compare, a launcher that is not empty is enough.
    if (proofLine.empty()) return st.st_size > 0;
    unsigned long long size = 0;
    // Forty hex digits of a SHA-1 and the terminating zero; the width in "%40s" keeps sscanf
    // within the array.
    char sha1[41] = {};
    if (std::sscanf(proofLine.c_str(), "java %llu %40s", &size, sha1) != 2) return false;
    // Comparing sizes first spares hashing a launcher that is plainly different.
    if (static_cast<unsigned long long>(st.st_size) != size) return false;
    // A launcher that cannot be read hashes to an empty string here. That never equals sha1,
    // because a successful "%40s" stored at least one character.
    return hash::sha1File(launcher).value_or(std::string()) == sha1;
}

std::vector<Installation> listInstalled() {
    std::vector<Installation> out;
    std::error_code ec;
    fs::directory_iterator it(paths::runtimeDir(), ec);
    if (ec) return out;
    for (const fs::directory_entry& entry : it) {
        if (!isDirectory(entry)) continue;
        const fs::path& folder = entry.path();
        if (!pathExists(executablePath(folder, false))) continue;
        const auto marker = util::readFile(folder / kCompleteMarker);
        // "?" has no leading digit, so majorFromVersionText gives 0 for it and the major then
        // rests on the folder name alone.
        std::string version = marker ? markerVersion(*marker) : "?";
        std::string name = util::pathToUtf8(folder.filename());
        // Has to run before the next line, which moves both version and name away.
        int major = majorFromFolderName(name, version);
        out.push_back(makeInstallation(folder, major, std::move(version), std::move(name)));
    }
    return out;
}

// The major is used to build folder names and is copied into the result as given; it is not
// compared with what the folder holds. An empty component fails the name check, so the search goes
// straight to the folders named after the major.
std::optional<Installation> findInstalled(const std::string& component, int major) {
    const fs::path root = paths::runtimeDir();
    const auto version = [](const fs::path& folder) {
        return markerVersion(util::readFile(folder / kCompleteMarker).value_or(""));
    };
    if (isSafeComponentName(component)) {
        fs::path folder = root / util::utf8ToPath(component);
        if (isComplete(folder)) return makeInstallation(folder, major, version(folder), "mojang");
    }
    fs::path adoptium = root / ("adoptium-" + std::to_string(major));
    if (isComplete(adoptium)) return makeInstallation(adoptium, major, version(adoptium), "adoptium");
    fs::path jre = root / ("jre" + std::to_string(major));
    struct stat st{};
    // These folders have no marker to consult, so a regular launcher that is not empty decides,
    // and the version is a fixed text.
    if (::stat(executablePath(jre, false).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        return makeInstallation(jre, major, "v1", "adoptium");
    return std::nullopt;
}

} // namespace mc::java
