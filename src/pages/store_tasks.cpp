/*
 * Runs the slow work behind a store page (searches, project details and versions, the scan of
 * local files) on pool threads and keeps the answers in shared records. A request first resets its
 * record under the mutex, then a task does the slow call without the lock, and finally takes the
 * lock again to store the answer. Before storing, the task compares a generation number or the
 * selected project id with the record and drops a stale answer. Readers take copies through
 * snapshot or lookupInstalled, and a stored answer wakes the main thread so it can read them.
 */
#include "pages/store_tasks.h"

#include <chrono>
#include <exception>
#include <set>
#include <utility>
#include <thread>

#include "core/base/main_thread.h"
#include "core/base/text.h"
#include "core/base/thread_pool.h"
#include "core/base/user_message.h"
#include "mods/identify.h"
#include "mods/scan.h"
#include "pages/store_model.h"
#include "store/project.h"
#include "store/search.h"
#include "store/translate.h"
#include "store/versions.h"

namespace mc::pages::store {

// ---------------------------------------------------------------- search

namespace {

// Appends the hits not in the list yet (a service that ignores the offset
// sends the same page again); how many it added.
std::size_t appendNew(std::vector<mc::store::ProjectHit>& list, const std::vector<mc::store::ProjectHit>& page) {
    // The key pairs the repository with the id, so equal ids from different repositories count as
    // different hits. The set also grows while the page is read, which drops repeats within the
    // page itself.
    std::set<std::pair<int, std::string>> seen;
    for (const auto& h : list) seen.emplace(static_cast<int>(h.source), h.id);
    std::size_t added = 0;
    for (const auto& h : page)
        if (seen.emplace(static_cast<int>(h.source), h.id).second) {
            list.push_back(h);
            ++added;
        }
    return added;
}

} // namespace

// Copies every field under one lock, so the hits, total and flags belong together and the caller
// can use them without holding the mutex.
ResultsView snapshot(Results& r) {
    std::lock_guard lock(r.mutex);
    return {r.hits, r.total, r.loading, r.error, r.unavailable, r.more};
}

void clearResults(Results& r) {
    std::lock_guard lock(r.mutex);
    r.hits.clear();
    r.total = 0;
    // With this false, beginSearch refuses a next page until a first page has been loaded.
    r.more = false;
}

std::optional<SearchTask> beginSearch(Results& r, mc::store::SearchQuery q, bool append) {
    {
        std::lock_guard lock(r.mutex);
        // The refusal comes before any change to the record or the generation, so a page load
        // already running stays the newest and can still store its answer.
        if (append && (r.loading || !r.more)) return std::nullopt;
        if (append) {
            // The next page starts after the hits kept so far: with 40 in the list the offset is
            // 40.
            q.offset = static_cast<std::int32_t>(r.hits.size());
            // the combined search continues each repository where its last page ended
            q.modrinthOffset = r.modrinthNext;
            q.curseOffset = r.curseNext;
        } else {
            r.hits.clear();
            r.total = 0;
            r.more = false;
        }
        r.loading = true;
        r.error.clear();
    }
    SearchTask t;
    t.query = std::move(q);
    // From here on, tasks with a lower number fail the check in runSearch and their answers are
    // dropped.
    t.generation = ++r.generation;
    t.append = append;
    return t;
}

void runSearch(const std::shared_ptr<Results>& r, const SearchTask& task) {
    mc::store::SearchResult res;
    std::string error;
    try {
        res = mc::store::search(task.query);
    } catch (const std::exception&) {
        res = {};
        error = userMessageLogged(std::current_exception(), "store", "Search");
    }
    {
        std::lock_guard lock(r->mutex);
        // A stale task leaves even loading alone, because that flag now belongs to the newer
        // search.
        if (r->generation.load() != task.generation) return;
        r->loading = false;
        r->error = error;
        r->unavailable = res.unavailable;
        // Counted before the hits are moved away below. After a failure the result is empty, so a
        // failed next page adds nothing and the list stays as it was.
        std::size_t added = res.hits.size();
        if (task.append) added = appendNew(r->hits, res.hits);
        else r->hits = std::move(res.hits);
        r->total = res.total;
        if (error.empty()) {
            r->modrinthNext = res.modrinthNext;
            r->curseNext = res.curseNext;
            // If 20 hits are shown and the same 20 come back, added is 0 and paging ends even when
            // the service reports more; otherwise the same page would be requested again and
            // again.
            r->more = res.more && added > 0;
        } else if (!task.append) {
            r->more = false;
        }  // a failed next page may be retried from where it was
    }
    wakeMainThread();
}

void startSearch(const std::shared_ptr<Results>& r, mc::store::SearchQuery q, bool append) {
    auto task = beginSearch(*r, std::move(q), append);
    if (!task) return;
    // The task holds its own shared_ptr, so the record lives until the task ends, even if the page
    // has let go of it.
    ThreadPool::instance().enqueue([r, t = std::move(*task)] { runSearch(r, t); });
}

// ---------------------------------------------------------------- project

ProjectView snapshot(Project& p) {
    std::lock_guard lock(p.mutex);
    return {p.details, p.versions, p.detailsLoading, p.versionsLoading, p.detailsError};
}

void openDetails(const std::shared_ptr<Project>& p, const std::string& projectId) {
    {
        std::lock_guard lock(p->mutex);
        p->selectedId = projectId;
        p->details.reset();
        p->versions.clear();
        p->detailsError.clear();
        p->detailsLoading = true;
        // The task below fetches only the details; this flag stays set until a loadVersions task
        // for the same project stores its list.
        p->versionsLoading = true;
    }
    ThreadPool::instance().enqueue([p, projectId] {
        std::optional<mc::store::ProjectDetails> details;
        std::string error;
        try {
            details = mc::store::project(projectId);
        } catch (const std::exception&) {
            error = userMessageLogged(std::current_exception(), "store", "Project " + projectId);
        }
        {
            std::lock_guard lock(p->mutex);
            // The selected id serves as the request number here: once another project is opened,
            // this answer is dropped and the flags stay with the newer request.
            if (p->selectedId != projectId) return;
            p->details = std::move(details);
            p->detailsError = error;
            p->detailsLoading = false;
        }
        wakeMainThread();
    });
}

// Does not select the project itself, so openDetails must have run for the same id before;
// otherwise the answer is dropped below and versionsLoading stays true.
void loadVersions(const std::shared_ptr<Project>& p, const std::string& projectId, const std::string& gameVersion,
                  const std::string& loader, mc::store::Kind kind) {
    {
        std::lock_guard lock(p->mutex);
        p->versionsLoading = true;
        p->versions.clear();
    }
    ThreadPool::instance().enqueue([p, projectId, gameVersion, loader, kind] {
        std::vector<mc::store::ProjectVersion> list;
        try {
            list = mc::store::projectVersions(projectId, gameVersion, loader, kind);
        } catch (const std::exception&) {
            // A failed request looks the same as a project with no matching versions: an empty
            // list and no error text.
            list.clear();
        }
        {
            std::lock_guard lock(p->mutex);
            if (p->selectedId != projectId) return;
            p->versions = std::move(list);
            p->versionsLoading = false;
        }
        wakeMainThread();
    });
}

std::string translateDetails(Project& p, const std::string& lang) {
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lock(p.mutex);
            // The lock is released before each sleep; holding it would keep the details task from
            // storing the answer this loop waits for.
            if (!p.detailsLoading) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string text;
    {
        std::lock_guard lock(p.mutex);
        // Only the text is taken under the lock, so the slow translation does not block readers.
        // Without details, after a failure or a timeout, the text stays empty.
        if (p.details) text = bodyText(p.details->body, p.details->bodyIsHtml);
    }
    // never cut inside a character: the translator would get invalid text
    text = util::utf8Truncate(text, 20000);
    try {
        return mc::store::translate(text, lang);
    } catch (const std::exception&) {
        return {};
    }
}

// ---------------------------------------------------------------- installed

int restartInstalled(Installed& in) {
    std::lock_guard lock(in.mutex);
    in.byProject.clear();
    in.byTitle.clear();
    // The caller hands this number to scanInstalled; scans started with an earlier one can no
    // longer publish.
    return ++in.generation;
}

void publishInstalled(Installed& in, int generation, const std::vector<mods::LocalFile>& files) {
    {
        std::lock_guard lock(in.mutex);
        if (generation != in.generation) return;
        // Both maps are rebuilt from scratch, so a second publish of the same scan leaves no
        // entries from the first.
        in.byProject.clear();
        in.byTitle.clear();
        for (const auto& f : files) {
            // When two files share a project id or a title key, the later one in the list wins.
            if (!f.projectId.empty()) in.byProject[f.projectId] = f;
            const std::string key = titleKey(f.remoteTitle.empty() ? f.name : f.remoteTitle);
            if (!key.empty()) in.byTitle[key] = f;
        }
    }
    wakeMainThread();
}

std::optional<mods::LocalFile> lookupInstalled(Installed& in, const mc::store::ProjectHit& hit) {
    std::lock_guard lock(in.mutex);
    // The project id is tried first as the more exact match; the title finds files that carry no
    // project id, such as those not identified yet.
    if (auto it = in.byProject.find(hit.id); it != in.byProject.end()) return it->second;
    if (auto it = in.byTitle.find(titleKey(hit.title)); it != in.byTitle.end()) return it->second;
    return std::nullopt;
}

void scanInstalled(const std::shared_ptr<Installed>& in, int generation, const Instance& target,
                   mc::store::Kind kind) {
    try {
        auto files = mods::scan(target.gameDir(), kind);
        // Publishing before identification lets marks appear early, from whatever the folder scan
        // alone knows; the second publish replaces them with the identified files.
        publishInstalled(*in, generation, files);
        // The loader type is passed for mods only; other kinds get an empty string.
        mods::identify(files, target.mcVersion, kind == mc::store::Kind::Mods ? target.loaderType : std::string(),
                       true);
        publishInstalled(*in, generation, files);
    } catch (const std::exception&) {
        // the marks of the folder scan (if any) stay
    }
}

} // namespace mc::pages::store
