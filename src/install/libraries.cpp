/*
 * Turns the library entries of a version description into rows that say which file goes where and
 * from which addresses it can be fetched. parseLibrary applies the rules, then builds up to two
 * rows per entry, a natives row and a main row. Each takes its path and address from a download
 * record when there is one, and otherwise from the maven coordinate joined to a repository base.
 * Both pass through appendChecked, which refuses paths leading out of the libraries folder and
 * fills in the mirrors.
 */
#include "install/libraries.h"

#include <stdexcept>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/net/services.h"
#include "install/safe_names.h"

namespace mc::versions {

using nlohmann::json;

// The extension is cut off before splitting, as it follows the last part:
// "org.lwjgl:lwjgl:3.3.1:natives-linux@zip" gives classifier "natives-linux" and extension "zip".
// Without "@" the extension keeps its default "jar". Parts after the fourth are ignored.
std::optional<MavenCoord> parseCoordinate(std::string_view text) {
    MavenCoord c;
    if (auto at = text.find('@'); at != std::string_view::npos) {
        c.extension = std::string(text.substr(at + 1));
        text = text.substr(0, at);
    }
    std::vector<std::string> parts = util::split(text, ':', false);
    if (parts.size() < 3) return std::nullopt;
    c.group = std::move(parts[0]);
    c.artifact = std::move(parts[1]);
    c.version = std::move(parts[2]);
    if (parts.size() > 3) c.classifier = std::move(parts[3]);
    return c;
}

// "com.mojang:brigadier:1.0.18" gives "com/mojang/brigadier/1.0.18/brigadier-1.0.18.jar". Only the
// dots of the group become folders; those in artifact and version stay.
std::string coordinatePath(const MavenCoord& c) {
    std::string p = util::replaceAll(c.group, ".", "/");
    p += '/';
    p += c.artifact + '/' + c.version + '/' + c.artifact + '-' + c.version;
    if (!c.classifier.empty()) p += '-' + c.classifier;
    p += '.' + c.extension;
    return p;
}

// The extension is left out along with the version, so two coordinates that differ only in these
// share a key.
std::string libraryKey(const MavenCoord& c) {
    std::string k = c.group + ':' + c.artifact;
    if (!c.classifier.empty()) k += ':' + c.classifier;
    return k;
}

std::vector<std::string> mavenCandidates(const std::string& relativePath, const std::string& leaveOut) {
    std::vector<std::string> out;
    for (const std::string& base : services::mavenRepositoryBases()) {
        // Joined without a separator, so the slash has to come from the base.
        std::string candidate = base + relativePath;
        if (candidate != leaveOut) out.push_back(std::move(candidate));
    }
    return out;
}

namespace {

// Every "http://" becomes "https://", except before a loopback host: those are
// local mirrors and test servers, never the public repositories that moved.
std::string upgradeToHttps(std::string url) {
    static constexpr std::string_view kPlain = "http://";
    std::size_t pos = 0;
    // Looks at the whole text, not just its start, and pos moves past every match so that none is
    // looked at twice.
    while ((pos = url.find(kPlain, pos)) != std::string::npos) {
        const std::string_view rest = std::string_view(url).substr(pos + kPlain.size());
        const bool loopback = util::startsWith(rest, "127.") || util::startsWith(rest, "localhost") ||
                              util::startsWith(rest, "[::1]");
        if (loopback) {
            pos += kPlain.size();
        } else {
            url.replace(pos, kPlain.size(), "https://");
            pos += kPlain.size() + 1;
        }
    }
    return url;
}

} // namespace

std::string fixMavenUrl(std::string url) {
    std::string host = services::forgeFileHost();
    if (auto scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
    const std::string forgeRoot = services::forgeMaven() + "/";
    url = util::replaceAll(std::move(url), "http://" + host + "/maven/", forgeRoot);
    url = util::replaceAll(std::move(url), "https://" + host + "/maven/", forgeRoot);
    // Comes last so that the address just put in by the replacements is upgraded too.
    return upgradeToHttps(std::move(url));
}

void parseArtifact(const json& record, Library& row, const std::string& defaultPath) {
    // Throws the library's own exception type, so callers see one kind of error for entries of the
    // wrong shape. The path is not checked here; parseLibrary's rows get that check in
    // appendChecked.
    if (!record.is_object()) throw json::type_error::create(302, "download record must be an object", &record);
    row.path = record.value("path", defaultPath);
    row.url = fixMavenUrl(record.value("url", std::string()));
    row.sha1 = util::toLower(record.value("sha1", std::string()));
    row.size = jsonutil::value(record, "size", std::int64_t(-1));
}

namespace {

// Rows become paths below the libraries folder: refuse any that would leave it.
void appendChecked(std::vector<Library>& out, Library row) {
    if (!isSafeRelativePath(row.path))
        throw std::runtime_error("Недопустимый путь библиотеки " + row.name + ": " + row.path);
    // Needs the final path and url: the mirrors are built from the one and leave out the other, so
    // the primary address is not tried twice.
    row.mirrors = mavenCandidates(row.path, row.url);
    out.push_back(std::move(row));
}

} // namespace

void parseLibrary(const json& entry, const Features& features, std::vector<Library>& out, const OsFacts& os) {
    // An entry that is no object skips the rules and then fails at entry.value below, which throws
    // nlohmann's type error.
    if (entry.is_object()) {
        auto rules = entry.find("rules");
        if (rules != entry.end() && !rulesAllow(*rules, features, os)) return;
    }
    const std::string name = entry.value("name", std::string());
    const std::optional<MavenCoord> coord = parseCoordinate(name);

    std::string base = fixMavenUrl(entry.value("url", services::libraryRepository() + "/"));
    if (!base.empty() && base.back() != '/') base += '/';

    // Static because downloads is a reference, which needs an object that outlives this statement
    // when the entry has no such key.
    static const json kNoDownloads = json::object();
    auto dl = entry.find("downloads");
    const json& downloads = dl != entry.end() ? *dl : kNoDownloads;

    if (auto natives = entry.find("natives"); natives != entry.end()) {
        if (natives->is_object() && natives->contains(os.name)) {
            // "natives-windows-${arch}" becomes "natives-windows-32" on x86 and
            // "natives-windows-64" on every other architecture.
            const std::string classifier = util::replaceAll(natives->at(os.name).get<std::string>(), "${arch}",
                                                            os.arch == "x86" ? "32" : "64");
            Library row;
            row.name = name + ":" + classifier;
            row.native = true;
            if (auto extract = entry.find("extract"); extract != entry.end() && extract->is_object()) {
                if (auto ex = extract->find("exclude"); ex != extract->end())
                    for (const json& prefix : *ex) row.extractExclude.push_back(prefix.get<std::string>());
            }
            std::string defaultPath;
            if (coord) {
                // Works on a copy, as the main row below still needs the coordinate without this
                // classifier.
                MavenCoord nc = *coord;
                nc.classifier = classifier;
                defaultPath = coordinatePath(nc);
            }
            const json* record = nullptr;
            if (downloads.is_object()) {
                if (auto cls = downloads.find("classifiers"); cls != downloads.end() && cls->is_object()) {
                    if (auto r = cls->find(classifier); r != cls->end()) record = &*r;
                }
            }
            if (record) {
                parseArtifact(*record, row, defaultPath);
            } else {
                // Without a record for the classifier the row follows the maven layout. If the
                // name was no coordinate either, the path is empty and the row is dropped below
                // without an error.
                row.path = defaultPath;
                row.url = base + defaultPath;
            }
            if (!row.path.empty()) appendChecked(out, std::move(row));
        }
        // An entry with natives gets a main row only if it lists a main artifact. This also ends
        // entries whose natives do not cover the current system.
        if (!downloads.is_object() || !downloads.contains("artifact")) return;
    }

    Library row;
    row.name = name;
    const std::string defaultPath = coord ? coordinatePath(*coord) : std::string();
    if (downloads.is_object() && downloads.contains("artifact")) {
        parseArtifact(downloads.at("artifact"), row, defaultPath);
    } else {
        row.path = defaultPath;
        if (!defaultPath.empty()) row.url = base + defaultPath;
        // Only a single checksum is taken; with several the hash stays empty, meaning not known.
        if (auto sums = entry.find("checksums"); sums != entry.end() && sums->is_array() && sums->size() == 1)
            row.sha1 = sums->at(0).get<std::string>();
    }
    if (!row.path.empty()) appendChecked(out, std::move(row));
}

} // namespace mc::versions
