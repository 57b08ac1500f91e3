// The combined search: repository choice, parallel halves, duplicates,
// interleaving, one side failing, and paging that neither repeats nor skips.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "core/base/user_message.h"
#include "core/net/http.h"
#include "store/repository.h"
#include "store/search.h"
#include "support/store_fixtures.h"
#include "support/test_env.h"

namespace mc::store {
namespace {

using nlohmann::json;
using test::FixtureRoute;

// A parameter that the request lacks reads as an empty string, on which std::stoi throws, so these
// fixtures answer only requests that carry their paging parameters.
int intParam(const httplib::Request& req, const char* name) {
    return std::stoi(req.get_param_value(name));
}

// Serves ids prefix + 1..count as a paged Modrinth search.
FixtureRoute modrinthList(std::string prefix, int count, std::vector<std::string> slugs = {}) {
    FixtureRoute r;
    // Captured by value, because the handler runs long after this function has returned.
    r.handler = [prefix, count, slugs](const httplib::Request& req, httplib::Response& res) {
        int offset = intParam(req, "offset"), limit = intParam(req, "limit");
        std::vector<json> hits;
        // An offset at or past count gives no hits, while the answer still reports count as the
        // total. With offset 48, limit 24 and count 100 the names run from m49 to m72.
        for (int i = offset; i < std::min(count, offset + limit); ++i) {
            std::string n = prefix + std::to_string(i + 1);
            hits.push_back(test::modrinthSearchHit(n, i < static_cast<int>(slugs.size()) ? slugs[i] : n, n));
        }
        res.set_content(test::modrinthSearchAnswer(hits, count, offset, limit).dump(), "application/json");
    };
    return r;
}

// The CurseForge counterpart, paged by index and pageSize. A given slug replaces only the slug:
// the title stays prefix + number, so a test can tell from the titles which repository a hit came
// from even when the slugs collide.
FixtureRoute curseList(std::string prefix, int count, std::vector<std::string> slugs = {}) {
    FixtureRoute r;
    r.handler = [prefix, count, slugs](const httplib::Request& req, httplib::Response& res) {
        int index = intParam(req, "index"), size = intParam(req, "pageSize");
        std::vector<json> mods;
        for (int i = index; i < std::min(count, index + size); ++i) {
            json m = test::curseMod(1000 + i, i < static_cast<int>(slugs.size()) ? slugs[i] : prefix + std::to_string(i + 1),
                                    prefix + std::to_string(i + 1));
            mods.push_back(m);
        }
        res.set_content(test::curseSearchAnswer(mods, count, index, size).dump(), "application/json");
    };
    return r;
}

// Keeps the order of the hits, so comparing the result checks interleaving as well as content.
std::vector<std::string> titles(const SearchResult& r) {
    std::vector<std::string> out;
    for (const auto& h : r.hits) out.push_back(h.title);
    return out;
}

TEST(StoreCombinedSearch, SingleRepositoryPassesThrough) {
    test::StoreServers s;
    s.modrinth.route("/v2/search", modrinthList("m", 100));
    // With this route an unwanted CurseForge request would meet a 500. The Modrinth search must
    // send none, and the last check of the test then uses the same route to provoke an error.
    s.curse.route("/v1/mods/search", FixtureRoute::status(500));
    SearchQuery q;
    q.source = "modrinth";
    q.offset = 48;
    q.limit = 24;
    SearchResult r = search(q);
    EXPECT_EQ(r.hits.size(), 24u);
    EXPECT_EQ(r.hits.front().title, "m49");
    EXPECT_EQ(s.modrinth.requests("/v2/search").at(0).query.find("&offset=48&") != std::string::npos, true);
    EXPECT_EQ(s.curse.requests().size(), 0u);
    EXPECT_TRUE(r.more);
    // 96 plus the four hits left reaches the total of 100, so there is no further page.
    q.offset = 96;
    EXPECT_FALSE(search(q).more) << "the last four of 100";

    // With a single repository chosen its error is thrown; there is no other half whose hits could
    // be shown instead.
    q.source = "curseforge";
    EXPECT_THROW(search(q), HttpError);
}

TEST(StoreCombinedSearch, InterleavesHalvesFromHalfTheOffset) {
    test::StoreServers s;
    s.modrinth.route("/v2/search", modrinthList("m", 100));
    s.curse.route("/v1/mods/search", curseList("c", 100));
    SearchQuery q;
    // No per-repository offsets are set, so each half starts at 48 / 2 = 24 and its first hit is
    // number 25. A page of 24 then takes 12 from each, ending with c36.
    q.offset = 48;
    q.limit = 24;
    SearchResult r = search(q);
    ASSERT_EQ(r.hits.size(), 24u);
    EXPECT_EQ(r.hits[0].title, "m25");
    EXPECT_EQ(r.hits[1].title, "c25");
    EXPECT_EQ(r.hits[2].title, "m26");
    EXPECT_EQ(r.hits[23].title, "c36");
    EXPECT_EQ(r.total, 200);
    // Each half is asked for the full 24 and not for 12, enough to fill the page alone if the
    // other side runs short.
    EXPECT_NE(s.modrinth.requests().at(0).query.find("&limit=24&offset=24&"), std::string::npos);
    EXPECT_NE(s.curse.requests().at(0).query.find("&pageSize=24&index=24&"), std::string::npos);
    // The next offsets count the hits used, not those fetched: 24 + 12 = 36. Continuing from 24 +
    // 24 = 48 would skip numbers 37 to 48.
    EXPECT_EQ(r.modrinthNext, 36);
    EXPECT_EQ(r.curseNext, 36);
}

TEST(StoreCombinedSearch, PreferenceDecidesLeadAndDuplicates) {
    test::StoreServers s;
    // Modrinth: sodium, lithium, extra. CurseForge: Sodium (slug case differs), jei, lithium.
    s.modrinth.route("/v2/search", FixtureRoute::json(test::modrinthSearchAnswer(
        {test::modrinthSearchHit("A", "sodium", "Sodium"), test::modrinthSearchHit("B", "lithium", "Lithium"),
         test::modrinthSearchHit("C", "extra", "Extra")}, 3).dump()));
    s.curse.route("/v1/mods/search", FixtureRoute::json(test::curseSearchAnswer(
        {test::curseMod(1, "SODIUM", "Sodium [Fabric]"), test::curseMod(2, "jei", "JEI"),
         test::curseMod(3, "lithium-cf", "Lithium")}, 3).dump()));
    SearchQuery q;

    // With no preference nothing is removed, so both Sodiums and both Lithiums stay, and Modrinth
    // leads.
    q.preferred = "both";
    EXPECT_EQ(titles(search(q)), (std::vector<std::string>{"Sodium", "Sodium [Fabric]", "Lithium", "JEI", "Extra", "Lithium"}));

    // CurseForge's Sodium goes because the slugs match in any case, its Lithium because the titles
    // match although the slugs differ. Only JEI is left to interleave, and it takes the second
    // place.
    q.preferred = "modrinth";
    SearchResult m = search(q);
    EXPECT_EQ(titles(m), (std::vector<std::string>{"Sodium", "JEI", "Lithium", "Extra"}));
    EXPECT_EQ(m.total, 6);  // as reported, before removal
    EXPECT_FALSE(m.more) << "both repositories are at their totals although 4 of 6 show";

    // The preferred side leads and keeps all three of its hits; of Modrinth's, only Extra survives
    // and comes second.
    q.preferred = "curseforge";
    SearchResult c = search(q);
    ASSERT_FALSE(c.hits.empty());
    EXPECT_EQ(c.hits[0].source, CurseForge);
    // Modrinth's Sodium goes by slug (any case), its Lithium by title key.
    EXPECT_EQ(titles(c), (std::vector<std::string>{"Sodium [Fabric]", "Extra", "JEI", "Lithium"}));
}

TEST(StoreCombinedSearch, DuplicateTestTable) {
    // Sets only the slug and the title, the two fields the rows vary.
    auto hit = [](std::string slug, std::string title) {
        ProjectHit h;
        h.slug = std::move(slug);
        h.title = std::move(title);
        return h;
    };
    struct Row { ProjectHit kept, other; bool same; };
    const Row rows[] = {
        {hit("jei", "x"), hit("JEI", "y"), true},
        {hit("a", "Just Enough Items"), hit("b", "just-enough-items!"), true},
        {hit("a", "AB"), hit("b", "ab"), false},                  // key of 2 characters
        {hit("a", "Жуки"), hit("b", "Жуки"), false},              // Cyrillic titles have empty keys
        {hit("", "Same Title"), hit("", "same title"), true},     // empty slug: title only
        {hit("", "Other"), hit("", "Different"), false},
    };
    for (const auto& r : rows) EXPECT_EQ(isSameProject(r.kept, r.other), r.same) << r.kept.title << " / " << r.other.title;
    // The key keeps ASCII letters, lowered, and digits; spaces, brackets, the dot and the
    // exclamation mark drop out. A title without such characters has an empty key, which must not
    // count as a match, or all Cyrillic titles would be duplicates of one another.
    EXPECT_EQ(titleKey("Just Enough Items (JEI) 1.20!"), "justenoughitemsjei120");
    EXPECT_EQ(titleKey("Жук"), "");
}

TEST(StoreCombinedSearch, OneSideFailingLeavesTheOther) {
    test::TempDataDir data;
    test::StoreServers s;
    s.modrinth.route("/v2/search", FixtureRoute::status(403));
    s.curse.route("/v1/mods/search", curseList("c", 30));
    SearchQuery q;
    // The failed half leaves no gaps: all five places go to CurseForge, and the total is its 30
    // alone.
    q.limit = 5;
    SearchResult r = search(q);
    EXPECT_EQ(titles(r), (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5"}));
    EXPECT_EQ(r.total, 30);
    std::string log = data.readLog();
    EXPECT_NE(log.find("[WARN] [store] Modrinth: " + httpStatusMessage(403) + " ("), std::string::npos) << log;
    // The page says which repository is missing and why.
    EXPECT_TRUE(r.unavailable.starts_with("Modrinth недоступен: " + httpStatusMessage(403))) << r.unavailable;

    // Without a key, CurseForge is out and Modrinth's hits are shown alone.
    s.setCurseKey("");
    // Takes the place of the 403 answer on the same path, so from here on Modrinth works and
    // CurseForge is the side left out.
    s.modrinth.route("/v2/search", modrinthList("m", 3));
    r = search(q);
    EXPECT_EQ(titles(r), (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(r.unavailable, "");  // not searched is not unavailable
    EXPECT_NE(data.readLog().find(std::string("[WARN] [store] CurseForge: ") + kNoCurseKeyText), std::string::npos);
    EXPECT_TRUE(s.requestsWithKey().size() == 1u);  // only the first search's CurseForge call
}

TEST(StoreCombinedSearch, EveryRepositoryFailingIsAnError) {
    test::StoreServers s;
    s.modrinth.route("/v2/search", FixtureRoute::status(401));
    // An answer that arrives but does not parse counts as a failure too. With both sides failing,
    // the error thrown is Modrinth's 401, not the parse error.
    s.curse.route("/v1/mods/search", FixtureRoute::ok("not json", "text/plain"));
    // Not an empty page, which would read as "nothing found".
    EXPECT_TRUE(test::errorOf([] { search(SearchQuery{}); }).starts_with(httpStatusMessage(401)));
    // Modrinth alone (no CurseForge key) failing is every repository failing.
    s.setCurseKey("");
    EXPECT_TRUE(test::errorOf([] { search(SearchQuery{}); }).starts_with(httpStatusMessage(401)));
}

// Follows the per-repository offsets page by page; every hit shows exactly once.
void expectPagingCoversEverything(int mCount, int cCount, const std::string& preferred,
                                  std::size_t expectedDistinct) {
    SearchQuery q;
    q.limit = 10;
    q.preferred = preferred;
    std::vector<std::string> seen;
    bool more = true;
    // The cap ends the loop if the offsets stop advancing; the longest case here, 32 hits at 10 a
    // page, needs four pages.
    for (int page = 0; page < 20 && more; ++page) {
        SearchResult r = search(q);
        EXPECT_FALSE(r.hits.empty()) << "page " << page << " was asked for but holds nothing";
        for (const auto& h : r.hits) seen.push_back(h.title);
        // The shared offset grows by the hits shown, while the two below take what each repository
        // has used up. They part when duplicates are dropped: in the 12/12 case with "modrinth",
        // 20 hits are shown but 24 are consumed.
        q.offset += static_cast<std::int32_t>(r.hits.size());
        q.modrinthOffset = r.modrinthNext;
        q.curseOffset = r.curseNext;
        more = r.more;
    }
    EXPECT_FALSE(more) << "paging never ended";
    std::set<std::string> distinct(seen.begin(), seen.end());
    // Titles are unique across both fixtures, so a set smaller than the list means that some hit
    // came twice.
    EXPECT_EQ(distinct.size(), seen.size()) << "a hit was repeated";
    EXPECT_EQ(distinct.size(), expectedDistinct) << mCount << "/" << cCount;
    // where it ended, nothing was left
    const SearchResult after = search(q);
    EXPECT_TRUE(after.hits.empty()) << mCount << "/" << cCount;
    EXPECT_FALSE(after.more);
}

TEST(StoreCombinedSearch, PagingOverUnevenListsNeitherRepeatsNorSkips) {
    test::StoreServers s;
    s.modrinth.route("/v2/search", modrinthList("m", 30));
    s.curse.route("/v1/mods/search", curseList("c", 2));
    // CurseForge runs dry on the first page. If that page takes c1, c2 and m1 to m8, the next must
    // start at Modrinth offset 8; half the shared offset, 5, would repeat m6 to m8.
    expectPagingCoversEverything(30, 2, "both", 32);

    // The same with the long list on the other side, so neither repository is favoured when one
    // runs out.
    s.modrinth.route("/v2/search", modrinthList("m", 3));
    s.curse.route("/v1/mods/search", curseList("c", 25));
    expectPagingCoversEverything(3, 25, "both", 28);

    // Each repository lists the same single project
    s.modrinth.route("/v2/search", modrinthList("m", 1, {"same"}));
    // The slugs are equal but the titles are m1 and c1, so a preference leaves one hit and "both"
    // leaves two.
    s.curse.route("/v1/mods/search", curseList("c", 1, {"same"}));
    expectPagingCoversEverything(1, 1, "modrinth", 1);
    expectPagingCoversEverything(1, 1, "both", 2);

    // Duplicates dropped: CurseForge's first four hits are Modrinth's m1..m4
    // by slug; they are consumed, never shown, never asked for again.
    s.modrinth.route("/v2/search", modrinthList("m", 12));
    s.curse.route("/v1/mods/search", curseList("c", 12, {"m1", "m2", "m3", "m4"}));
    // 12 + 12 hits less the four dropped duplicates makes 20.
    expectPagingCoversEverything(12, 12, "modrinth", 20);
}

TEST(StoreCombinedSearch, HalvesRunInParallel) {
    test::StoreServers s;
    // Each repository holds its answer until the other's request has come
    // too: asked one after the other, the first would wait out its bound.
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0, sawBoth = 0;
    auto together = [&](FixtureRoute r) {
        // The original handler is copied out before r.handler is overwritten, and the new one
        // holds it by value because r leaves this lambda. The counters are captured by reference,
        // since both handlers must share them.
        auto inner = r.handler;
        r.handler = [&, inner](const httplib::Request& req, httplib::Response& res) {
            {
                // The lock covers only the counting and waiting; it is released before the answer
                // is built.
                std::unique_lock lock(m);
                ++arrived;
                cv.notify_all();
                // The second request finds arrived at 2 and passes at once, having woken the
                // first. If the requests came one after the other, the first would give up after
                // five seconds without counting, so the test would fail and not hang.
                if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 2; })) ++sawBoth;
            }
            inner(req, res);
        };
        return r;
    };
    s.modrinth.route("/v2/search", together(modrinthList("m", 5)));
    s.curse.route("/v1/mods/search", together(curseList("c", 5)));
    SearchResult r = search(SearchQuery{});
    EXPECT_EQ(r.hits.size(), 10u);
    // sawBoth is written on the server's threads, so it is read under the same mutex.
    std::lock_guard lock(m);
    EXPECT_EQ(sawBoth, 2) << "one repository was asked only after the other had answered";
}

} // namespace
} // namespace mc::store
