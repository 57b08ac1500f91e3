/*
 * Builds archives for tests and lists folder trees so that runs can be compared. writeZip goes
 * through the program's own ZipWriter, while writeRawZip leaves the work to a Python script and so
 * can write names and links that the writer would not take. Both throw std::runtime_error when the
 * archive is not made. walk returns sorted relative paths, so two listings compare directly.
 */
#pragma once
// Archives made by the tests themselves.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/archive/zip.h"

namespace mc::test {

using Entries = std::vector<std::pair<std::string, std::string>>;

inline void writeZip(const std::filesystem::path& p, const Entries& entries, int level = 6) {
    ZipWriter w;
    if (!w.open(p)) throw std::runtime_error("cannot create " + p.string());
    for (const auto& [name, bytes] : entries)
        if (!w.addBytes(name, bytes, level)) throw std::runtime_error("cannot add " + name);
    if (!w.finish()) throw std::runtime_error("cannot finish " + p.string());
}

// The texts are pasted in unescaped, so a quote or backslash in them would break the JSON.
inline std::string fabricJson(const std::string& id, const std::string& name, const std::string& version) {
    return R"({"schemaVersion":1,"id":")" + id + R"(","name":")" + name + R"(","version":")" + version +
           R"(","description":"d","authors":["A"],"icon":"assets/)" + id + R"(/icon.png"})";
}

// Every regular file, folder and link below root, relative, sorted.
inline std::vector<std::string> walk(const std::filesystem::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // On a missing root, ec ends the loop before it starts and the list is empty; links are listed
    // but not followed.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.push_back(it->path().lexically_relative(root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace mc::test

#include <nlohmann/json.hpp>

#include "support/fixture_server.h"

namespace mc::test {

// A zip with any entry names (also ones our writer refuses) and link entries,
// made by Python's zipfile. entries: [{"name", "data", "link": bool}].
inline void writeRawZip(const std::filesystem::path& out, const nlohmann::json& entries) {
    // The entries travel in a file beside the archive, which is removed before the exit code is
    // judged, so a failed run leaves no listing.
    const auto listing = out.string() + ".entries.json";
    {
        std::FILE* f = std::fopen(listing.c_str(), "wb");
        const std::string text = entries.dump();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    const char* script = R"(import json, sys, zipfile
out, listing = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w") as z:
    for e in json.load(open(listing)):
        zi = zipfile.ZipInfo(e["name"])
        zi.create_system = 3
        zi.external_attr = (0o120777 if e.get("link") else 0o100644) << 16
        z.writestr(zi, e["data"])
)";
    const int rc = runProgram({"python3", "-c", script, out.string(), listing});
    std::filesystem::remove(listing);
    if (rc != 0) throw std::runtime_error("python zip failed");
}

} // namespace mc::test
