/*
 * Runs the installer's processors, Java programs that turn downloaded files into the ones the
 * loader needs. runProcessors picks the client entries and takes them in array order: an entry
 * whose outputs are already valid is skipped, otherwise its jars are checked, its arguments filled
 * in and Java started. The DataMap built by the installer is read-only here and supplies the
 * values for arguments, output paths and checksums alike. The first failure throws and leaves the
 * remaining entries unrun.
 */
#include "install/forge_processors.h"

#include <cerrno>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "core/archive/zip.h"
#include "core/base/log.h"
#include "core/base/user_message.h"
#include "core/base/write_failure.h"
#include "core/files/paths.h"
#include "core/files/process.h"
#include "core/files/util.h"
#include "core/net/downloader.h"
#include "install/libraries.h"
#include "install/mod_loaders.h"

namespace mc::loaders {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Limits one processor run, not the whole list: 1800 seconds is half an hour.
constexpr int kProcessorTimeoutSec = 1800;
constexpr std::size_t kOutputTail = 1500;
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

// No "sides" means both sides, ["server"] is left out, and a "sides" that is no array counts as no
// match. An entry that is no object is let through on purpose of being noticed: reading its "jar"
// then throws instead of the entry vanishing silently.
bool runsOnClient(const json& entry) {
    if (!entry.is_object()) return true;
    auto sides = entry.find("sides");
    if (sides == entry.end()) return true;
    if (!sides->is_array()) return false;
    for (const json& side : *sides)
        if (side.is_string() && side.get_ref<const std::string&>() == "client") return true;
    return false;
}

// The file an "outputs" member names, and whether it holds the expected content.
bool outputValid(const DataMap& data, const std::string& pathTemplate, const json& sha1Template) {
    // Path and checksum are both templates, so either may be a placeholder such as {KEY} whose
    // value comes from the profile's data.
    const fs::path file = util::utf8ToPath(substituteData(data, pathTemplate));
    const std::string sha1 = substituteData(data, sha1Template.get<std::string>());
    return isFileValid(file, -1, sha1, true);
}

bool allOutputsValid(const DataMap& data, const json& entry) {
    auto outputs = entry.find("outputs");
    // Without declared outputs there is nothing to prove the work was done, so such a processor
    // runs on each install.
    if (outputs == entry.end() || !outputs->is_object() || outputs->empty()) return false;
    for (const auto& [path, sha1] : outputs->items())
        if (!outputValid(data, path, sha1)) return false;
    return true;
}

std::optional<std::string> mainClassOf(const fs::path& jarPath) {
    ZipReader zip;
    if (!zip.open(jarPath)) return std::nullopt;
    const std::optional<std::string> manifest = zip.read("META-INF/MANIFEST.MF", kMaxManifestBytes);
    if (!manifest) return std::nullopt;
    static constexpr std::string_view kKey = "Main-Class:";
    for (const std::string& raw : util::split(*manifest, '\n', false)) {
        // Trimming also removes the carriage return left when lines end in CR LF, so "Main-Class:
        // a.B\r" yields "a.B".
        const std::string line = util::trim(raw);
        if (util::startsWith(line, kKey)) return util::trim(std::string_view(line).substr(kKey.size()));
    }
    return std::nullopt;
}

// A processor's library that is gone is named, not left to Java to report
// as a class it cannot find.
void requireLibrary(const fs::path& library, const std::string& displayName) {
    struct stat st {};
    const std::string file = util::pathToUtf8(library.filename());
    if (::stat(library.c_str(), &st) != 0) {
        // Saved at once, since later calls may change errno.
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            throw std::runtime_error(removedDuringText("Библиотека «" + file + "»", "установки " + displayName));
        throw std::runtime_error(unreadFileText(file, std::error_code(err, std::generic_category())));
    }
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(notRegularFileText(file));
}

// The last bytes of a processor's output, cut at a character boundary.
std::string outputTail(const std::string& output) {
    // For 1600 bytes of output the tail starts at byte 100. If that is the second byte of a
    // two-byte letter, the loop moves on to 101, so the message does not begin with half a
    // character.
    if (output.size() <= kOutputTail) return output;
    std::size_t start = output.size() - kOutputTail;
    while (start < output.size() && (static_cast<unsigned char>(output[start]) & 0xC0) == 0x80) ++start;
    return output.substr(start);
}

} // namespace

// A value wholly in brackets becomes a library path; otherwise it is scanned once from left to
// right. With ROOT set to /d, "{ROOT}/x" gives "/d/x". Inserted text is not scanned again, so
// braces inside a value stay as they are.
std::string substituteData(const DataMap& data, const std::string& t) {
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']')
        return util::pathToUtf8(mavenPath(std::string_view(t).substr(1, t.size() - 2)));

    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size();) {
        const char c = t[i];
        if (c == '{') {
            const std::size_t close = t.find('}', i + 1);
            if (close != std::string::npos) {
                auto it = data.find(t.substr(i + 1, close - i - 1));
                if (it != data.end()) {
                    out += it->second;
                    i = close + 1;
                    continue;
                }
            }
            // An unknown or unclosed placeholder is kept literally. Only the brace is consumed, so
            // in "{X{ROOT}" the inner {ROOT} is still replaced.
            out += c;
        } else if (c == '\'' && (i == 0 || i + 1 == t.size())) {
            // quotes around a whole value are the installer's own literal markers
        } else {
            out += c;
        }
        ++i;
    }
    return out;
}

void runProcessors(const json& processors, const DataMap& data, const JavaGetter& javaGetter,
                   const std::string& displayName, const ProgressCallback& progress, const CancelToken* cancel) {
    if (processors.is_null()) return;
    if (!processors.is_array()) throw json::type_error::create(302, "\"processors\" must be an array", &processors);
    // Pointers into the caller's array, which has to stay unchanged until the loop ends.
    std::vector<const json*> selected;
    for (const json& entry : processors)
        if (runsOnClient(entry)) selected.push_back(&entry);

    const std::size_t n = selected.size();
    std::optional<java::Installation> javaInstall;
    for (std::size_t i = 0; i < n; ++i) {
        if (cancel) cancel->throwIfCancelled();
        const json& entry = *selected[i];
        // Checked right before each turn, so files made by earlier processors count, and an
        // install repeated after an interruption skips finished work.
        if (allOutputsValid(data, entry)) continue;

        // Asked for at most once, and not at all when every selected entry is already satisfied.
        if (!javaInstall) javaInstall = javaGetter();

        const std::string jar = entry.value("jar", std::string());
        const fs::path jarPath = mavenPath(jar);
        requireLibrary(jarPath, displayName);
        const std::optional<std::string> mainClass = mainClassOf(jarPath);
        if (!mainClass) throw std::runtime_error("Не найден Main-Class в " + jar);

        std::vector<std::string> classPath{util::pathToUtf8(jarPath)};
        if (auto cp = entry.find("classpath"); cp != entry.end())
            for (const json& coordinate : *cp) {
                const fs::path library = mavenPath(coordinate.get<std::string>());
                requireLibrary(library, displayName);
                classPath.push_back(util::pathToUtf8(library));
            }

        // The main class is named explicitly because java -jar would ignore the class path given
        // with -cp.
        std::vector<std::string> args{"-cp", util::join(classPath, util::osName() == "windows" ? ";" : ":"),
                                      *mainClass};
        if (auto a = entry.find("args"); a != entry.end())
            for (const json& arg : *a) args.push_back(substituteData(data, arg.get<std::string>()));

        const std::optional<MavenCoord> coord = versions::parseCoordinate(jar);
        const std::string name = coord ? coord->artifact : jar;
        // Reported before the run, so the fraction counts the entries already passed: the third of
        // five shows 3/5 with 0.4.
        progress(
            "Установка " + displayName + ": " + name + " (" + std::to_string(i + 1) + "/" + std::to_string(n) + ")",
            static_cast<float>(i) / static_cast<float>(n));
        log::info("forge", "Processor {} {}", jar, util::join(args, " "));

        // argv straight to the program: installer data never passes through a shell
        const CaptureResult run = runCapture(javaInstall->java, args, paths::dataDir(), kProcessorTimeoutSec);
        // The log gets the full output, the user only its tail.
        if (run.exitCode != 0) {
            log::error("forge", "Processor failed ({}): {}", run.exitCode, run.output);
            throw std::runtime_error("Ошибка установщика " + displayName + " (" + name + "):\n" +
                                     outputTail(run.output));
        }

        // An exit code of 0 is not enough: each declared output has to exist with its expected
        // content before the next processor builds on it.
        if (auto outputs = entry.find("outputs"); outputs != entry.end() && outputs->is_object()) {
            for (const auto& [path, sha1] : outputs->items()) {
                if (!outputValid(data, path, sha1))
                    throw std::runtime_error("Установщик " + displayName + " создал неверный файл " +
                                             util::pathToUtf8(util::utf8ToPath(substituteData(data, path)).filename()));
            }
        }
    }
}

} // namespace mc::loaders
