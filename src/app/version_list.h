#pragma once
// The game versions every picker offers: the manifest's ids filtered by the
// three list switches and labelled for display. One process-wide list owned by
// the UI thread, rebuilt on the pool when missing or when a switch changed.

#include <cstdint>
#include <string>
#include <vector>

#include "install/manifest.h"

namespace mc::common {

struct VersionList {
    std::vector<std::string> ids;     // manifest order
    std::vector<std::string> labels;  // labels[i] belongs to ids[i]
};

// The settings "olvane_show_snapshots", "olvane_april_fools", "olvane_show_old".
struct VersionSwitches {
    bool snapshots = false;
    bool aprilFools = false;
    bool old = false;
};

VersionSwitches readVersionSwitches();
// Equal exactly when the switches are equal.
std::string versionSignature(const VersionSwitches& s);
// Whether an entry of this type (special: an April-fools build) is listed.
bool keepVersion(const std::string& type, bool special, const VersionSwitches& s);
// The id with its suffix: latest, April-fools, snapshot, none for a release,
// else the type in parentheses.
std::string versionLabel(const ManifestEntry& e, const std::string& latest);
VersionList buildVersionList(const std::vector<ManifestEntry>& entries, const std::string& latest,
                             const VersionSwitches& s);

// The cache and its rebuild rules, without the pool or the settings.
struct VersionCache {
    VersionList list;
    std::string signature;
    bool loading = false;
    // An empty result is not current, but it is not asked for again at once:
    // while the manifest is empty (first run offline) calls back off, so an
    // idle window does not rebuild on every frame.
    int emptyResults = 0;
    std::int64_t retryAtMs = 0;
    std::int64_t lastEmptyMs = 0;  // when the last empty result came
    bool retrying = false;         // a retry the user asked for runs
};

// Whether a call with this signature starts a build (force: always).
bool needsBuild(const VersionCache& c, const std::string& signature, bool force, std::int64_t nowMs);
// Installs a finished build (always, also when the switches changed meanwhile).
void installVersions(VersionCache& c, VersionList list, std::string signature, std::int64_t nowMs);
// Installs the list a build made from the cache file before it asks the
// network, which may take long: only when it has versions and nothing or a
// list of other switches is shown. The build still runs. True when installed.
bool installPreliminary(VersionCache& c, VersionList list, std::string signature);
// No list, and the last build ended without one (not merely the first build running).
bool unavailable(const VersionCache& c);
// "Попыток: 2, последняя в 00:15:03" (local time).
std::string attemptText(int attempts, std::int64_t atMs);
// Wait before the next build after this many empty results in a row.
std::int64_t emptyBackoffMs(int emptyResults);

// UI thread. Starts a rebuild on the pool unless the list is current.
void refreshVersions(bool force);
// UI thread. The list (empty until the first build finished); valid for the whole run.
const VersionList& versions();
// UI thread. Position of the id in versions().ids, -1 when absent.
int versionIndex(const std::string& id);
// UI thread. A build was started and its result is not installed yet.
bool versionsLoading();
// UI thread. Why the list is empty after its last build (the manifest could
// not be fetched); empty while there is a list or no build has finished.
std::string versionsError();
// UI thread. There is no list and the last build found none: pickers say so
// (versionsUnavailableText, versionsAttemptText) with a retry instead of a spinner.
bool versionsUnavailable();
// "Список версий недоступен: <why>".
std::string versionsUnavailableText();
// How many builds found no list in a row and when the last one ended, so a
// retry that fails again visibly ran; empty while the list is not unavailable.
std::string versionsAttemptText();
// UI thread. Why a launch without a game version is refused: the list's
// failure in the words the pickers use, or that it is still loading.
std::string noVersionText();
// UI thread. The user's retry: a forced build; versionsRetrying() until it ends.
void retryVersions();
bool versionsRetrying();
// Forgets the list and any backing off (the data folder changed; tests).
void resetVersions();

} // namespace mc::common
