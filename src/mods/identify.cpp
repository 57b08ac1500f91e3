/*
 * Ties local content files to repository projects and notes newer versions in the same records.
 * The SHA-1 lookup runs on its own thread while the calling thread does the update check. The
 * fingerprint lookup waits for the join, because it asks only about files the SHA-1 lookup did not
 * match. Results are then merged into the records by hash or fingerprint and, if asked, saved to
 * the folder's index file.
 */
#include "mods/identify.h"

#include <future>
#include <map>
#include <thread>

#include "core/base/log.h"
#include "core/net/http.h"
#include "mods/scan.h"
#include "store/identify.h"

namespace mc::mods {

using json = nlohmann::json;

namespace {

// A lookup the repository refused for too many requests is told; any other
// failure leaves the files unknown.
std::string lookupFailure(std::exception_ptr error) {
    // Called from inside catch blocks; rethrowing is how the exception's type is found.
    try {
        std::rethrow_exception(error);
    } catch (const HttpError& e) {
        if (e.status == 429) return std::string("Не удалось определить файлы: ") + e.what();
    } catch (...) {
    }
    return {};
}

} // namespace

Identified identify(std::vector<LocalFile>& files, const std::string& gameVersion, const std::string& loader,
                    bool checkForUpdates, bool remember) {
    Identified outcome;
    std::vector<std::string> hashes;
    for (const auto& f : files)
        if (!f.sha1.empty()) hashes.push_back(f.sha1);

    std::map<std::string, store::RemoteMatch> modrinth;
    std::string modrinthError;
    // Both threads only read hashes, and the two results belong to the new thread until the join.
    // Everything is caught, since an exception leaving a std::thread's function ends the program.
    std::thread lookup([&hashes, &modrinth, &modrinthError] {
        try {
            modrinth = store::identifyByHashes(hashes);
        } catch (...) {
            modrinth.clear();
            modrinthError = lookupFailure(std::current_exception());
        }
    });

    std::map<std::string, store::ProjectVersion> updates;
    if (checkForUpdates && !hashes.empty()) {
        try {
            updates = store::checkUpdates(hashes, gameVersion, loader);
        } catch (const std::exception& e) {
            updates.clear();
            outcome.updateCheckError = e.what();
        }
    }
    lookup.join();

    log::debug("mods", "identify: {} files, {} modrinth matches, {} update entries", files.size(), modrinth.size(),
               updates.size());

    std::vector<std::uint32_t> fingerprints;
    for (const auto& f : files)
        if (!modrinth.count(f.sha1) && f.fp != 0) fingerprints.push_back(f.fp);
    std::map<std::uint32_t, store::RemoteMatch> curse;
    std::string curseError;
    try {
        curse = store::identifyByFingerprints(fingerprints);
    } catch (...) {
        curse.clear();
        curseError = lookupFailure(std::current_exception());
    }
    // When both lookups were refused, only the Modrinth text is kept.
    outcome.lookupError = !modrinthError.empty() ? modrinthError : curseError;

    for (auto& f : files) {
        // A file with no match keeps the remote fields it came with.
        if (auto it = modrinth.find(f.sha1); it != modrinth.end()) {
            f.projectId = it->second.projectId;
            f.remoteTitle = it->second.title;
            f.iconUrl = it->second.iconUrl;
            f.source = "modrinth";
        } else if (auto ct = curse.find(f.fp); f.fp != 0 && ct != curse.end()) {
            f.projectId = ct->second.projectId;
            f.remoteTitle = ct->second.title;
            f.iconUrl = ct->second.iconUrl;
            f.source = "curseforge";
        }
        if (auto ut = updates.find(f.sha1); ut != updates.end()) {
            // With local hash "a", a primary file hashed "b" is an update; one hashed "a" is what
            // the user already has.
            const store::FileInfo* pf = store::primaryFile(ut->second);
            if (pf && pf->sha1 != f.sha1) {
                f.hasUpdate = true;
                f.latestVersion = ut->second.versionNumber;
                f.updateUrl = pf->url;
                f.updateFileName = pf->filename;
                f.updateSha1 = pf->sha1;
            }
        }
    }

    if (remember) rememberIdentified(files);
    return outcome;
}

// The files must share one folder, because the index path is taken from the first.
void rememberIdentified(const std::vector<LocalFile>& files) {
    if (files.empty()) return;
    const auto indexPath = files.front().path.parent_path() / kIndexFileName;
    // Re-read under the cache lock so entries a scan wrote meanwhile survive.
    updateIndexFile(indexPath, [&](json& cache) {
        // Files without a project are skipped, so a failed lookup does not erase what the cache
        // already holds.
        for (const auto& f : files) {
            const std::string key = indexKey(f);
            if (f.projectId.empty() || !cache.contains(key)) continue;
            json& e = cache.at(key);
            // Indexing a null value by key would quietly turn it into an object, so the type is
            // checked first.
            if (!e.is_object()) throw json::type_error::create(302, "cache entry is not an object", &e);
            e["projectId"] = f.projectId;
            e["remoteTitle"] = f.remoteTitle;
            e["iconUrl"] = f.iconUrl;
            e["source"] = f.source;
        }
        return true;
    });
}

} // namespace mc::mods
