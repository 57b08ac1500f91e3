/*
 * Holds the list of game versions in memory and judges version ids by their text. refresh fills an
 * empty list from the cache file, then downloads a new one; both routes end in parse, which swaps
 * the entries in under the mutex. A good download also goes to the cache file, for a later start
 * without network. Readers get copies, so a replaced list does not change under them. The mutex is
 * not recursive: parse and loaded lock it themselves and must be called without it.
 */
#include "install/manifest.h"

#include <utility>

#include <charconv>
#include <limits>
#include <optional>
#include <set>

#include <re2/re2.h>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/system.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/net/http.h"
#include "core/net/services.h"

namespace mc {

using nlohmann::json;

namespace {

constexpr std::int64_t kFreshSeconds = 600;
constexpr int kFetchTimeoutSec = 20;

std::filesystem::path cacheFile() { return paths::versionsDir() / "version_manifest_v2.json"; }

} // namespace

VersionManifest& VersionManifest::instance() {
    // Leaked on purpose, like every process-wide service: job threads may still
    // use it while statics are destroyed.
    static VersionManifest& manifest = *new VersionManifest;
    return manifest;
}

bool VersionManifest::loaded() const {
    std::lock_guard lock(mutex);
    return !entries_.empty();
}

std::string VersionManifest::latestRelease() const {
    std::lock_guard lock(mutex);
    return latestRelease_;
}

std::string VersionManifest::latestSnapshot() const {
    std::lock_guard lock(mutex);
    return latestSnapshot_;
}

std::optional<ManifestEntry> VersionManifest::find(const std::string& id) const {
    std::lock_guard lock(mutex);
    for (const ManifestEntry& e : entries_)
        if (e.id == id) return e;
    return std::nullopt;
}

std::vector<ManifestEntry> VersionManifest::entries() const {
    std::lock_guard lock(mutex);
    return entries_;
}

void VersionManifest::clear() {
    std::lock_guard lock(mutex);
    entries_.clear();
    latestRelease_.clear();
    latestSnapshot_.clear();
    // Zero stands for no successful fetch yet, so the next refresh goes to the network even
    // without force.
    lastFetch = 0;
    lastError_.clear();
    ++rev;
}

void VersionManifest::parse(const json& document) {
    const json& versions = document.at("versions");
    std::vector<ManifestEntry> fresh;
    fresh.reserve(versions.size());
    for (const json& v : versions) {
        if (!v.is_object()) throw json::type_error::create(302, "version entry must be an object", &v);
        ManifestEntry e;
        e.id = v.value("id", std::string());
        e.type = v.value("type", std::string("release"));
        e.url = v.value("url", std::string());
        e.sha1 = v.value("sha1", std::string());
        e.releaseTime = v.value("releaseTime", std::string());
        e.aprilFools = versions::isAprilFools(e.id);
        fresh.push_back(std::move(e));
    }
    // Checked before anything is replaced: a bad document leaves the list as it was.
    std::optional<std::pair<std::string, std::string>> latestIds;
    if (auto latest = document.find("latest"); latest != document.end()) {
        if (!latest->is_object()) throw json::type_error::create(302, "\"latest\" must be an object", &*latest);
        latestIds.emplace(latest->value("release", std::string()), latest->value("snapshot", std::string()));
    }
    // Everything that can throw is done by now. Entries and latest ids change under one lock,
    // though separate accessor calls may still fall on either side of the swap.
    std::lock_guard lock(mutex);
    entries_ = std::move(fresh);
    if (latestIds) {
        latestRelease_ = std::move(latestIds->first);
        latestSnapshot_ = std::move(latestIds->second);
    }
    // Raised while the lock is held: a caller that sees the new number and then reads the list
    // waits for the lock and gets the new entries.
    ++rev;
}

bool VersionManifest::loadCache() {
    if (loaded()) return true;
    if (auto text = util::readFile(cacheFile())) {
        try {
            parse(jsonutil::parse(*text));
        } catch (const std::exception&) {
            // a damaged cache is simply not used
        }
    }
    // Asked again instead of trusting the parse: a file with an empty "versions" array parses well
    // but still counts as not loaded.
    return loaded();
}

bool VersionManifest::refresh(bool force) {
    const std::filesystem::path cache = cacheFile();
    // The result does not matter here: the cache is only what to fall back on if the fetch fails.
    loadCache();
    {
        std::lock_guard lock(mutex);
        // After a fetch at second 1000, a call at 1599 returns here and one at 1600 fetches again.
        // Loading the cache file does not set lastFetch, so the first refresh of a process goes to
        // the network.
        if (!force && lastFetch != 0 && util::nowSec() - lastFetch < kFreshSeconds) return true;
    }

    http::Response resp =
        http::get(services::versionManifestHost() + "/mc/game/version_manifest_v2.json", {}, kFetchTimeoutSec);
    // Comes before the failure branch, so a cancelled fetch is thrown to the caller and not
    // recorded in lastError_.
    http::throwIfCancelled(resp);
    if (!resp.error.empty() || resp.status < 200 || resp.status > 299) {
        log::warn("versions", "Manifest fetch failed: {} {}", resp.status, resp.error);
        std::lock_guard lock(mutex);
        // lastFetch stays as it was, so a failed fetch does not start a new waiting period.
        lastError_ = http::failureText(resp);
        return !entries_.empty();
    }
    try {
        // Parsed before it is written, so a damaged answer cannot replace a good cache file. The
        // lock is taken only afterwards because parse needs the mutex itself.
        parse(jsonutil::parse(resp.body));
        util::writeFileAtomic(cache, resp.body);
        std::lock_guard lock(mutex);
        lastFetch = util::nowSec();
        lastError_.clear();
        return true;
    } catch (const std::exception& e) {
        log::warn("versions", "Manifest parse failed: {}", e.what());
        std::lock_guard lock(mutex);
        lastError_ = "Сервер прислал повреждённый список версий";
        return !entries_.empty();
    }
}

std::string VersionManifest::lastError() const {
    std::lock_guard lock(mutex);
    return lastError_;
}

} // namespace mc

namespace mc::versions {

bool isAprilFools(const std::string& id) {
    // Never destroyed: pool workers building version lists may still ask at exit.
    static const auto& kFixed = *new std::set<std::string>{
        "15w14a", "1.RV-Pre1", "3D Shareware v1.34", "20w14infinite", "20w14\xE2\x88\x9E",
        "22w13oneblockatatime", "23w13a_or_b", "24w14potato", "25w14craftmine", "2.0",
    };
    // RE2: linear time and no recursion, however long an id the manifest holds.
    static const RE2& kPattern = *new RE2(R"(\d\dw1[34][a-z_]{2,})");
    if (kFixed.count(id)) return true;
    // The whole id must match, with at least two characters after the week: "22w13ab" is a joke
    // build, the ordinary snapshot "22w13a" is not.
    return RE2::FullMatch(id, kPattern);
}

namespace {

// Digits as a number; nullopt past int's range (an id may carry any number of them).
std::optional<int> smallNumber(re2::StringPiece digits) {
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Text without digits also ends here, as from_chars reports an error for it; javaMajorFor
    // therefore tests for a missing patch first.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

} // namespace

int javaMajorFor(const std::string& id) {
    // Never destroyed, for the same reason as above.
    static const RE2& kRelease = *new RE2(R"(^1\.(\d+)(?:\.(\d+))?)");
    static const RE2& kYearly = *new RE2(R"(^(\d\d)\.\d)");
    static const RE2& kSnapshot = *new RE2(R"(^(\d\d)w(\d\d)[a-z])");
    re2::StringPiece first, second;
    // Only the start of the id is matched, so suffixes do no harm: "1.20.5-pre1" reads as minor
    // 20, patch 5 and gives 21.
    if (RE2::PartialMatch(id, kRelease, &first, &second)) {
        const std::optional<int> minorNumber = smallNumber(first);
        if (!minorNumber) return 21;  // past any release there is
        const int minor = *minorNumber;
        // A missing patch counts as 0, so "1.20" gives 17. One too large for int becomes the
        // largest int and falls on the newer side of the test for 1.20.
        const int patch = second.empty() ? 0 : smallNumber(second).value_or(std::numeric_limits<int>::max());
        if (minor <= 16) return 8;
        if (minor == 17) return 16;
        if (minor <= 19) return 17;
        if (minor == 20) return patch <= 4 ? 17 : 21;
        return 21;
    }
    if (RE2::PartialMatch(id, kYearly, &first)) {
        // "26.1" gives 25 and "25.4" gives 21.
        return smallNumber(first).value_or(0) >= 26 ? 25 : 21;
    }
    if (RE2::PartialMatch(id, kSnapshot, &first, &second)) {
        const int year = smallNumber(first).value_or(0);
        const int week = smallNumber(second).value_or(0);
        if (year >= 26) return 25;
        if (year == 25) return 21;
        // The need changes within this year: "24w13a" gives 17, "24w14a" gives 21.
        if (year == 24) return week >= 14 ? 21 : 17;
        if (year >= 21) return 17;
        return 8;
    }
    return 21;
}

} // namespace mc::versions
