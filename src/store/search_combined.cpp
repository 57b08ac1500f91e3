#include "store/search.h"

#include <exception>
#include <future>
#include <stdexcept>

#include "core/base/jobs.h"
#include "core/base/log.h"
#include "core/base/user_message.h"
#include "core/files/util.h"
#include "store/repository.h"

namespace mc::store {

namespace {

struct Half {
    SearchResult result;
    std::exception_ptr failure;  // set when the repository failed
};

// One repository's half: a failure is logged and kept, with an empty page that
// starts again at the same offset next time.
Half half(const char* name, SearchResult (*fn)(const SearchQuery&, std::int32_t), const SearchQuery& q,
          std::int32_t offset) {
    try {
        return {fn(q, offset), nullptr};
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        log::warn("store", "{}: {}", name, e.what());
        Half h;
        h.result.modrinthNext = h.result.curseNext = offset;
        h.failure = std::current_exception();
        return h;
    }
}

struct Side {
    std::vector<ProjectHit> hits;  // as the repository sent them
    std::vector<bool> dropped;     // duplicate of a preferred hit
    std::int32_t start = 0;
    std::size_t next = 0;  // index of the next hit to take
};

} // namespace

std::string titleKey(const std::string& title) {
    std::string key;
    for (char ch : title) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 'A' && c <= 'Z')
            key.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            key.push_back(ch);
    }
    return key;
}

bool isSameProject(const ProjectHit& kept, const ProjectHit& other) {
    if (!kept.slug.empty() && util::toLower(kept.slug) == util::toLower(other.slug)) return true;
    std::string key = titleKey(kept.title);
    return key.size() > 2 && key == titleKey(other.title);
}

SearchResult search(const SearchQuery& q) {
    if (q.source == "modrinth") {
        SearchResult r = searchModrinth(q, q.offset);
        r.more = !r.hits.empty() && r.modrinthNext < r.total;
        return r;
    }
    if (q.source == "curseforge") {
        SearchResult r = searchCurse(q, q.offset);
        r.more = !r.hits.empty() && r.curseNext < r.total;
        return r;
    }

    // Each list advances by what it contributed, so the caller passes the
    // per-repository offsets back for the next page; offset / 2 is only the
    // guess for a caller that did not keep them.
    std::int32_t mStart = q.modrinthOffset >= 0 ? q.modrinthOffset : q.offset / 2;
    std::int32_t cStart = q.curseOffset >= 0 ? q.curseOffset : q.offset / 2;

    auto mFuture = std::async(std::launch::async, [&q, mStart] { return half("Modrinth", searchModrinth, q, mStart); });
    std::future<Half> cFuture;
    try {
        cFuture = std::async(std::launch::async, [&q, cStart] { return half("CurseForge", searchCurse, q, cStart); });
    } catch (...) {
        mFuture.wait();
        throw;
    }
    Half mh, ch;
    std::exception_ptr failure;
    try {
        mh = mFuture.get();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        ch = cFuture.get();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    // Without a key CurseForge is simply not searched: only Modrinth counts.
    const bool curseSearched = !curseApiKey().empty();
    if (mh.failure && (ch.failure || !curseSearched)) std::rethrow_exception(mh.failure);
    std::string unavailable;
    if (mh.failure) unavailable = "Modrinth недоступен: " + userMessage(mh.failure);
    else if (ch.failure && curseSearched) unavailable = "CurseForge недоступен: " + userMessage(ch.failure);
    SearchResult m = std::move(mh.result), c = std::move(ch.result);

    Side ms{std::move(m.hits), {}, mStart, 0};
    Side cs{std::move(c.hits), {}, cStart, 0};
    ms.dropped.assign(ms.hits.size(), false);
    cs.dropped.assign(cs.hits.size(), false);
    auto dedupe = [](const Side& kept, Side& other) {
        for (std::size_t i = 0; i < other.hits.size(); ++i)
            for (const auto& k : kept.hits)
                if (isSameProject(k, other.hits[i])) {
                    other.dropped[i] = true;
                    break;
                }
    };
    if (q.preferred == "modrinth") dedupe(ms, cs);
    if (q.preferred == "curseforge") dedupe(cs, ms);

    SearchResult out;
    out.total = m.total + c.total;
    Side& lead = q.preferred == "curseforge" ? cs : ms;
    Side& follow = q.preferred == "curseforge" ? ms : cs;
    // Takes the side's next hit that survived deduplication; false when none is left.
    auto take = [&out](Side& s) {
        while (s.next < s.hits.size() && s.dropped[s.next]) ++s.next;
        if (s.next >= s.hits.size()) return false;
        out.hits.push_back(s.hits[s.next++]);
        return true;
    };
    std::size_t limit = q.limit > 0 ? static_cast<std::size_t>(q.limit) : 0;
    while (out.hits.size() < limit) {
        bool a = take(lead);
        bool b = out.hits.size() < limit && take(follow);
        if (!a && !b) break;
    }
    // Dropped duplicates right behind the last taken hit are consumed too:
    // their preferred twin is on this page.
    for (Side* s : {&lead, &follow})
        while (s->next < s->hits.size() && s->dropped[s->next]) ++s->next;
    out.modrinthNext = ms.start + static_cast<std::int32_t>(ms.next);
    out.curseNext = cs.start + static_cast<std::int32_t>(cs.next);
    // The merged total counts a project both list twice, so the shown count
    // may never reach it: paging ends when each repository's own offset has
    // reached its own total (a failed one reports 0 and counts as done).
    out.more = !out.hits.empty() && (out.modrinthNext < m.total || out.curseNext < c.total);
    out.unavailable = std::move(unavailable);
    return out;
}

} // namespace mc::store
