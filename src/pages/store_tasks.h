#pragma once
// The store page's state shared with pool tasks, and the tasks: searches,
// project details and versions, and the scan of the target's content that
// marks installed projects. Each record has its own mutex; a task stores its
// result only while it still belongs to the newest request.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "instances/instance.h"
#include "mods/local_file.h"
#include "store/types.h"

namespace mc::pages::store {

// ---- search results

struct Results {
    std::mutex mutex;
    std::vector<mc::store::ProjectHit> hits;  // all pages loaded so far
    std::int64_t total = 0;
    bool loading = false;
    std::string error;
    std::string unavailable;  // one repository failed, the other answered
    // Where each repository's next page starts (combined searches).
    std::int32_t modrinthNext = 0;
    std::int32_t curseNext = 0;
    // A next page may add hits: false once a page added none or every
    // repository reached its total.
    bool more = false;
    std::atomic<int> generation{0};
};

struct ResultsView {
    std::vector<mc::store::ProjectHit> hits;
    std::int64_t total = 0;
    bool loading = false;
    std::string error;
    std::string unavailable;
    bool more = false;
};
ResultsView snapshot(Results& r);
// Empties the list (kind change): the grid clears at once.
void clearResults(Results& r);

struct SearchTask {
    mc::store::SearchQuery query;
    int generation = 0;
    bool append = false;
};
// UI thread: prepares a search of q (the first page, or with append the next
// one). None for a next page while a page load runs or when there is none.
std::optional<SearchTask> beginSearch(Results& r, mc::store::SearchQuery q, bool append);
// Pool thread: searches and stores the answer if it is still the newest. A
// next page keeps only hits not shown yet; adding none ends the paging.
void runSearch(const std::shared_ptr<Results>& r, const SearchTask& task);
// Both steps, the second on the shared pool.
void startSearch(const std::shared_ptr<Results>& r, mc::store::SearchQuery q, bool append);

// ---- the project window

struct Project {
    std::mutex mutex;
    std::string selectedId;  // the project whose answers are kept
    std::optional<mc::store::ProjectDetails> details;
    std::vector<mc::store::ProjectVersion> versions;
    bool detailsLoading = false;
    bool versionsLoading = false;
    std::string detailsError;
};

struct ProjectView {
    std::optional<mc::store::ProjectDetails> details;
    std::vector<mc::store::ProjectVersion> versions;
    bool detailsLoading = false;
    bool versionsLoading = false;
    std::string detailsError;
};
ProjectView snapshot(Project& p);

// UI thread: selects the project and starts its details task.
void openDetails(const std::shared_ptr<Project>& p, const std::string& projectId);
// UI thread: fetches the versions of the selected project with these filters.
void loadVersions(const std::shared_ptr<Project>& p, const std::string& projectId, const std::string& gameVersion,
                  const std::string& loader, mc::store::Kind kind);
// Pool thread: waits (100 × 100 ms at most) for the details, then translates
// their text (20000 bytes at most); empty when anything fails.
std::string translateDetails(Project& p, const std::string& lang);

// ---- installed marks

struct Installed {
    std::mutex mutex;
    std::map<std::string, mods::LocalFile> byProject;
    std::map<std::string, mods::LocalFile> byTitle;
    int generation = 0;
};

// Forgets the marks; the number of the scan that replaces them.
int restartInstalled(Installed& in);
// Stores a scan's files when the scan is still the newest.
void publishInstalled(Installed& in, int generation, const std::vector<mods::LocalFile>& files);
// The local file of a hit: by project id, else by title.
std::optional<mods::LocalFile> lookupInstalled(Installed& in, const mc::store::ProjectHit& hit);
// Pool thread: scan of the target's folder for the kind, published, then
// identified with update checks and published again.
void scanInstalled(const std::shared_ptr<Installed>& in, int generation, const Instance& target,
                   mc::store::Kind kind);

} // namespace mc::pages::store
