/*
 * Keeps the list of Minecraft versions offered to the user, filtered by the settings' switches, in
 * one cache that the UI thread owns. Asking for the list starts a build when needsBuild says so.
 * The build runs on the thread pool, first from the manifest's stored copy and then after a
 * refresh, and posts each result back to the main thread, which installs it. An epoch number ties
 * a result to the cache it was started for, and empty results are tried again after a growing
 * delay.
 */
#include "app/version_list.h"

#include <algorithm>
#include <utility>

#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/base/thread_pool.h"
#include "core/files/settings.h"
#include "ui/motion.h"

namespace mc::common {

namespace {

bool isOld(const std::string& type) { return type == "old_beta" || type == "old_alpha"; }

struct CacheState {
    VersionCache cache;
    // Results of builds started before a reset are dropped.
    std::uint64_t epoch = 0;
    std::string error;  // why the last build found no versions
};

CacheState& state() {  // UI thread only
    static CacheState s;
    return s;
}

} // namespace

VersionSwitches readVersionSwitches() {
    auto& st = Settings::instance();
    return {st.get<bool>("olvane_show_snapshots", false), st.get<bool>("olvane_april_fools", false),
            st.get<bool>("olvane_show_old", false)};
}

// One digit per switch in a fixed order: snapshots on, April Fools off and old on give "101". A
// different signature is what tells the cache that its list was filtered by other switches.
std::string versionSignature(const VersionSwitches& s) {
    std::string sig;
    sig += s.snapshots ? '1' : '0';
    sig += s.aprilFools ? '1' : '0';
    sig += s.old ? '1' : '0';
    return sig;
}

// The April Fools switch does more than add entries: while it is on, ordinary snapshots are hidden
// even if snapshots are on. A special old version is kept by either of two switches, and a type
// not named here is kept only when special.
bool keepVersion(const std::string& type, bool special, const VersionSwitches& s) {
    if (type == "release") return true;
    if (type == "snapshot") return special ? s.aprilFools : (s.snapshots && !s.aprilFools);
    if (isOld(type)) return special ? (s.aprilFools || s.old) : s.old;
    return special && s.aprilFools;
}

// The first match wins, so the latest release gets its own mark before its type is looked at.
std::string versionLabel(const ManifestEntry& e, const std::string& latest) {
    if (e.id == latest) return e.id + "  (последняя)";
    if (e.aprilFools) return e.id + "  (первоапрельская)";
    if (e.type == "snapshot") return e.id + "  (снапшот)";
    if (e.type == "release") return e.id;
    return e.id + "  (" + e.type + ")";
}

VersionList buildVersionList(const std::vector<ManifestEntry>& entries, const std::string& latest,
                             const VersionSwitches& s) {
    VersionList out;
    for (const auto& e : entries) {
        if (!keepVersion(e.type, e.aprilFools, s)) continue;
        out.ids.push_back(e.id);
        out.labels.push_back(versionLabel(e, latest));
    }
    return out;
}

std::int64_t emptyBackoffMs(int emptyResults) {
    if (emptyResults <= 0) return 0;
    // 5 s, 10 s, 20 s, ... up to a minute
    const int doublings = std::min(emptyResults - 1, 4);
    return std::min<std::int64_t>(std::int64_t{5000} << doublings, 60000);
}

// The order of the tests matters. A running build blocks another even if the switches changed; the
// new signature is noticed once that build is installed. A filled list with the same signature is
// kept, and only an empty one waits for the retry time.
bool needsBuild(const VersionCache& c, const std::string& signature, bool force, std::int64_t nowMs) {
    if (force) return true;
    if (c.loading) return false;
    if (signature != c.signature) return true;
    if (!c.list.ids.empty()) return false;
    return nowMs >= c.retryAtMs;
}

// Ends a build, full or empty. An empty result also replaces the old list and sets the next retry
// time; a full one clears the failure count, so the delay starts again from 5 s.
void installVersions(VersionCache& c, VersionList list, std::string signature, std::int64_t nowMs) {
    c.list = std::move(list);
    c.signature = std::move(signature);
    c.loading = false;
    c.retrying = false;
    if (c.list.ids.empty()) {
        ++c.emptyResults;
        c.retryAtMs = nowMs + emptyBackoffMs(c.emptyResults);
        c.lastEmptyMs = nowMs;
    } else {
        c.emptyResults = 0;
        c.retryAtMs = 0;
    }
}

// Leaves loading set, because the network build is still under way. A filled list with the same
// signature is not replaced by the stored copy.
bool installPreliminary(VersionCache& c, VersionList list, std::string signature) {
    if (list.ids.empty()) return false;
    if (!c.list.ids.empty() && c.signature == signature) return false;
    c.list = std::move(list);
    c.signature = std::move(signature);
    return true;
}

bool unavailable(const VersionCache& c) { return c.list.ids.empty() && c.emptyResults > 0; }

std::string attemptText(int attempts, std::int64_t atMs) {
    return "Попыток: " + std::to_string(attempts) + ", последняя в " + util::formatClock(atMs);
}

// The worker does not touch the state: it gets signature and epoch by value, and the cache is
// changed only in the tasks posted to the main thread. A forced call starts a build even while
// another is loading.
void refreshVersions(bool force) {
    auto& s = state();
    const std::string sig = versionSignature(readVersionSwitches());
    if (!needsBuild(s.cache, sig, force, util::nowMs())) return;
    s.cache.loading = true;
    const std::uint64_t epoch = s.epoch;
    ThreadPool::instance().enqueue([sig, force, epoch] {
        VersionManifest& manifest = VersionManifest::instance();
        // the list kept on disk is shown at once: the network may take long or never answer
        if (manifest.loadCache()) {
            VersionList cached = buildVersionList(manifest.entries(), manifest.latestRelease(), readVersionSwitches());
            postToMain([cached = std::move(cached), sig, epoch]() mutable {
                auto& s = state();
                if (epoch != s.epoch) return;
                if (installPreliminary(s.cache, std::move(cached), sig)) ui::requestFrames(3);
            });
        }
        manifest.refresh(force);
        VersionList list = buildVersionList(manifest.entries(), manifest.latestRelease(), readVersionSwitches());
        std::string error = list.ids.empty() ? manifest.lastError() : std::string();
        postToMain([list = std::move(list), sig, epoch, error = std::move(error)]() mutable {
            auto& s = state();
            // resetVersions has run since this build started, so neither its list nor its error
            // may reach the new cache.
            if (epoch != s.epoch) return;
            if (error != s.error) ui::requestFrames(3);
            s.error = std::move(error);
            // a failed build shows its attempt count and time; a successful one
            // that changes nothing needs no frame
            const bool shows = list.ids.empty() || list.ids != s.cache.list.ids || s.cache.emptyResults > 0;
            installVersions(s.cache, std::move(list), sig, util::nowMs());
            if (shows) ui::requestFrames(3);
        });
    });
}

// The reference is to the live cache, so a later install or reset changes what it shows. While a
// build runs, the previous list is still returned.
const VersionList& versions() {
    refreshVersions(false);
    return state().cache.list;
}

// Gives -1 both for an unknown id and while the list is still empty.
int versionIndex(const std::string& id) {
    const auto& ids = versions().ids;
    const auto it = std::find(ids.begin(), ids.end(), id);
    return it == ids.end() ? -1 : static_cast<int>(it - ids.begin());
}

bool versionsLoading() { return state().cache.loading; }

std::string versionsError() { return state().error; }

bool versionsUnavailable() { return unavailable(state().cache); }

std::string versionsUnavailableText() {
    const std::string error = versionsError();
    return "Список версий недоступен" + (error.empty() ? std::string() : ": " + error);
}

std::string versionsAttemptText() {
    const VersionCache& c = state().cache;
    if (!unavailable(c)) return {};
    return attemptText(c.emptyResults, c.lastEmptyMs);
}

std::string noVersionText() {
    const std::string why =
        versionsUnavailable() ? versionsUnavailableText() : std::string("Список версий ещё загружается, попробуйте чуть позже");
    return "Версия Minecraft не выбрана. " + why;
}

void retryVersions() {
    refreshVersions(true);
    // Set after the build is queued; installVersions clears it when the result comes in.
    state().cache.retrying = true;
}

bool versionsRetrying() { return state().cache.retrying; }

// The epoch lies outside the replaced cache and so keeps counting. With loading false and the list
// empty, the next versions call starts a build without delay.
void resetVersions() {
    auto& s = state();
    s.cache = VersionCache{};
    s.error.clear();
    ++s.epoch;
}

} // namespace mc::common
