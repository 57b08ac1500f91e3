/*
 * Converts an instance between its JSON document and its fields, and works out the paths those
 * fields lead to. fromJson keeps the whole document in extra and toJson starts from it, so keys
 * unknown to this code survive a load and save. The icon and Java paths are checked each time they
 * are asked for, not on loading, and come back empty when they do not qualify. importInstanceIcon
 * gives the file name that iconPath later resolves against the game folder.
 */
#include "instances/instance.h"

#include <cmath>
#include <limits>
#include <iterator>
#include <system_error>

#include <unistd.h>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace mc {
namespace {

[[noreturn]] void wrongType(const json& v, const char* wanted) {
    throw json::type_error::create(302, std::string("type must be ") + wanted + ", but is " + v.type_name(), &v);
}

// The default stands in for an absent key only; a null or a number under the key throws.
std::string readText(const json& doc, const char* key, std::string def) {
    auto it = doc.find(key);
    if (it == doc.end()) return def;
    if (!it->is_string()) wrongType(*it, "string");
    return it->get<std::string>();
}

// Floating-point values are cut toward zero; what the target cannot hold
// is clamped instead of overflowing.
template <class T>
T truncated(double d) {
    if (std::isnan(d)) return 0;
    // The largest int64 becomes 2^63 as a double, one more than the type holds. Testing with >=
    // catches that value too, so the cast below stays in range.
    if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    if (d <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    return static_cast<T>(d);
}

int readRam(const json& doc) {
    auto it = doc.find("ramMb");
    if (it == doc.end()) return 0;
    switch (it->type()) {
    case json::value_t::boolean: return it->get<bool>() ? 1 : 0;
    case json::value_t::number_integer:
    // 4294967297 becomes 1, and -1 stays -1.
    case json::value_t::number_unsigned:
        // Low 32 bits, as a 32-bit field would take them.
        return static_cast<int>(static_cast<std::uint32_t>(it->get<std::uint64_t>()));
    case json::value_t::number_float: return truncated<int>(it->get<double>());
    default: wrongType(*it, "number");
    }
}

std::int64_t readTime(const json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end()) return 0;
    switch (it->type()) {
    case json::value_t::number_integer: return it->get<std::int64_t>();
    case json::value_t::number_unsigned:
        // nlohmann parses non-negative integers as unsigned, so ordinary times come this way;
        // values above the int64 maximum are clamped to it.
        return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(),
                                                                 std::numeric_limits<std::int64_t>::max()));
    case json::value_t::number_float: return truncated<std::int64_t>(it->get<double>());
    default: wrongType(*it, "number");
    }
}

} // namespace

json Instance::toJson() const {
    json doc = extra.is_object() ? extra : json::object();
    doc["name"] = name;
    doc["mcVersion"] = mcVersion;
    doc["loaderType"] = loaderType;
    doc["loaderVersion"] = loaderVersion;
    doc["icon"] = icon;
    doc["source"] = source;
    jsonutil::setOrErase(doc, "ramMb", ramMb);
    jsonutil::setOrErase(doc, "jvmArgs", jvmArgs);
    jsonutil::setOrErase(doc, "javaPath", javaPath);
    jsonutil::setOrErase(doc, "group", group);
    jsonutil::setOrErase(doc, "created", created);
    jsonutil::setOrErase(doc, "lastPlayed", lastPlayed);
    // fromJson takes the id from the folder name, so a stored one is dropped.
    doc.erase("id");
    doc.erase("size");
    return doc;
}

Instance Instance::fromJson(const std::string& folderName, const json& doc) {
    Instance r;
    r.id = folderName;
    r.extra = doc;
    // Needed because find() on an array or a number just reports no match: such a document would
    // pass for an instance made of defaults.
    if (!doc.is_object())
        throw json::type_error::create(306, std::string("cannot use value() with ") + doc.type_name(), &doc);
    r.name = readText(doc, "name", folderName);
    r.mcVersion = readText(doc, "mcVersion", "");
    r.loaderType = util::toLower(readText(doc, "loaderType", "vanilla"));
    r.loaderVersion = readText(doc, "loaderVersion", "");
    // The word "Авто" is read as no fixed loader version, the same as an absent key.
    if (r.loaderVersion == "Авто") r.loaderVersion.clear();
    r.icon = readText(doc, "icon", "");
    r.source = readText(doc, "source", "custom");
    r.ramMb = readRam(doc);
    r.jvmArgs = readText(doc, "jvmArgs", "");
    r.javaPath = readText(doc, "javaPath", "");
    r.created = readTime(doc, "created");
    r.lastPlayed = readTime(doc, "lastPlayed");
    r.group = readText(doc, "group", "");
    return r;
}

namespace {

// Compares whole parts, so "/a/bc" is not below "/a/b", as a text prefix would suggest. The root
// itself does not count as below.
bool isStrictlyBelow(const fs::path& root, const fs::path& p) {
    auto r = root.begin(), re = root.end();
    auto q = p.begin(), qe = p.end();
    // "a/b/" ends in an empty part: it adds nothing.
    if (r != re && std::prev(re)->empty()) --re;
    for (; r != re; ++r, ++q)
        if (q == qe || *r != *q) return false;
    return q != qe && !q->empty();
}

} // namespace

fs::path Instance::gameDir() const { return paths::instanceDir(id); }

fs::path Instance::iconPath() const {
    if (icon.empty() || util::startsWith(icon, "http")) return {};
    // instance.json may come from a shared pack: its icon must not make us
    // read a file outside the instance's folder, by a path or through a link.
    const fs::path dir = gameDir();
    fs::path p = util::utf8ToPath(icon);
    if (!p.is_absolute()) p = dir / p;
    std::error_code ec;
    const fs::path realDir = fs::weakly_canonical(dir, ec);
    if (ec) return {};
    const fs::path real = fs::weakly_canonical(p, ec);
    // With links resolved, a link inside the folder that leads out of it is refused.
    if (ec || !isStrictlyBelow(realDir, real)) return {};
    // The path as written must be inside too: one that starts elsewhere and gets back in through a
    // link passes the test above but not this one.
    if (!isStrictlyBelow(dir.lexically_normal(), p.lexically_normal())) return {};
    return p;
}

fs::path Instance::customJava() const {
    if (javaPath.empty()) return {};
    // It decides what runs: only an absolute path to an executable file named
    // like the Java launcher is taken.
    const fs::path p = util::utf8ToPath(javaPath);
    if (!p.is_absolute()) return {};
    const std::string name = util::pathToUtf8(p.filename());
    if (name != "java" && name != "javaw" && name != "java.exe" && name != "javaw.exe") return {};
    std::error_code ec;
    // Folders often have the execute bit as well, so the access test alone would let them through.
    if (!fs::is_regular_file(p, ec) || ec) return {};
    if (::access(p.c_str(), X_OK) != 0) return {};
    return p;
}

std::string importInstanceIcon(const fs::path& gameDir, const fs::path& source) {
    std::error_code ec;
    if (source.empty() || !fs::exists(source, ec) || ec) return {};
    std::string ext = util::toLower(util::pathToUtf8(source.extension()));
    // "photo.PNG" is stored as "icon.png", and so is a source without an extension.
    if (ext.empty()) ext = ".png";
    const std::string fileName = "icon" + ext;
    const fs::path target = gameDir / fileName;
    // The source is already the icon in place: returning here keeps the clean-up below from
    // deleting it.
    if (fs::equivalent(source, target, ec) && !ec) return fileName;

    // Read first: the old icons are deleted next, and the source may be one of them.
    auto bytes = util::readFile(source);
    // Icons with other extensions go too, so a new "icon.jpg" does not leave an old "icon.png"
    // beside it.
    for (const char* old : {".png", ".jpg", ".jpeg", ".gif", ".webp"}) fs::remove(gameDir / (std::string("icon") + old), ec);
    if (!bytes || !util::writeFileAtomic(target, *bytes)) return {};
    return fileName;
}

} // namespace mc
