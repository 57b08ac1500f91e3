// The store page's pool tasks against the loopback store: newest search wins,
// page loads, project answers kept for the selected project only, and the
// installed marks of a scan.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/base/main_thread.h"
#include "core/files/settings.h"
#include "pages/store_tasks.h"
#include "support/store_fixtures.h"
#include "support/test_env.h"

namespace mc::pages::store {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Tests the condition before the clock, so one that already holds returns without sleeping.
// Otherwise it polls every 5 ms and gives false once the timeout has passed. A predicate that
// blocks can stretch the wait, because the clock is read only between calls.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The number in a hit is its place in the repository's whole listing: hitsFor("m", 24, 2) gives "m
// 24" and "m 25". A title therefore tells which query and which offset it came from. A count of 0
// gives an empty array.
json hitsFor(const std::string& prefix, int from, int count) {
    std::vector<json> hits;
    for (int i = from; i < from + count; ++i) hits.push_back(test::modrinthSearchHit(prefix + std::to_string(i), prefix + std::to_string(i), prefix + " " + std::to_string(i)));
    return hits;
}

class StoreTasks : public ::testing::Test {
protected:
    // Declared before the servers, so it is set up first and destroyed after them.
    test::TempDataDir data;
    test::StoreServers srv;
    // Shared ownership, because startSearch returns while the search still has to write its answer
    // here.
    std::shared_ptr<Results> results = std::make_shared<Results>();

    // The wait's result is ignored: a search that hangs delays the teardown by up to ten seconds
    // but does not fail it. Only the shared search state is watched, so a test that loads a
    // Project has to wait for that itself.
    void TearDown() override {
        // pool tasks of a test end before its servers go
        waitFor([&] { return !snapshot(*results).loading; });
        drainMainThread();
    }
    // The limit of 24 is the page size that the offsets 24 and 48 in the paging tests are built
    // on. The offset is left alone here; beginSearch works it out for a further page.
    static mc::store::SearchQuery query(const std::string& text, const std::string& source) {
        mc::store::SearchQuery q;
        q.text = text;
        q.source = source;
        q.limit = 24;
        return q;
    }
};

TEST_F(StoreTasks, ASlowSearchNeverReplacesTheNewerOne) {
    // The query text comes back in the titles, so the hits show which of the two searches filled
    // the list.
    srv.modrinth.route("/v2/search", {.handler = [](const httplib::Request& req, httplib::Response& res) {
        const std::string q = req.get_param_value("query");
        if (q == "slow") std::this_thread::sleep_for(600ms);
        res.set_content(test::modrinthSearchAnswer(hitsFor(q, 0, 2), 2).dump(), "application/json");
    }});
    // The last argument tells a fresh search (false) from a request for the next page (true). Both
    // searches here are fresh, and the second is started without waiting for the first.
    startSearch(results, query("slow", "modrinth"), false);
    startSearch(results, query("fast", "modrinth"), false);
    ASSERT_TRUE(waitFor([&] { return !snapshot(*results).loading; }));
    // Loading already ends with the newer search, so the slow one may not have been asked yet.
    // Both requests must have reached the server before the fixed sleep starts, or 900 ms would
    // not be sure to outlast the 600 ms handler.
    ASSERT_TRUE(waitFor([&] { return srv.modrinth.hits("/v2/search") == 2; }));
    std::this_thread::sleep_for(900ms);  // the slow answer has arrived and was dropped
    const auto v = snapshot(*results);
    // Two and not four: the late answer is neither put in place of the newer hits nor appended to
    // them.
    ASSERT_EQ(v.hits.size(), 2u);
    EXPECT_EQ(v.hits[0].title, "fast 0");
    EXPECT_FALSE(v.loading);
}

TEST_F(StoreTasks, PageLoadsContinueEachRepositoryAndAFailedOneStopsPaging) {
    srv.modrinth.route("/v2/search", {.handler = [](const httplib::Request& req, httplib::Response& res) {
        // std::stoi throws on an empty text, so a request without an offset never gets a page from
        // this handler.
        const int offset = std::stoi(req.get_param_value("offset"));
        // Offsets 0 and 24 give full pages and 48 fails. The claimed total of 100 leaves more to
        // ask for at that point, so it is the failure that ends the paging.
        if (offset >= 48) {
            res.status = 500;
            return;
        }
        res.set_content(test::modrinthSearchAnswer(hitsFor("m", offset, 24), 100, offset, 24).dump(), "application/json");
    }});
    // CurseForge has nothing: the combined list is Modrinth's alone
    srv.curse.route("/v1/mods/search", test::FixtureRoute::json(test::curseSearchAnswer({}, 0).dump()));

    startSearch(results, query("", "both"), false);
    ASSERT_TRUE(waitFor([&] { return !snapshot(*results).loading; }));
    EXPECT_EQ(snapshot(*results).hits.size(), 24u);
    EXPECT_EQ(snapshot(*results).total, 100);

    // Taking the task without running it keeps the page load open, so the second beginSearch is
    // certain to meet an unfinished one. With startSearch the load could be over by then.
    auto task = beginSearch(*results, query("", "both"), true);
    ASSERT_TRUE(task);
    EXPECT_FALSE(beginSearch(*results, query("", "both"), true)) << "one page load at a time";
    EXPECT_EQ(task->query.offset, 24);
    // Runs on the test's own thread, so the snapshot that follows needs no wait.
    runSearch(results, *task);
    auto v = snapshot(*results);
    ASSERT_EQ(v.hits.size(), 48u);
    EXPECT_EQ(v.hits[24].title, "m 24") << "Modrinth's second page starts where its first ended";
    // (the plain half of the combined offset would have asked for 12 again)
    EXPECT_EQ(srv.modrinth.requests("/v2/search").back().query.find("offset=24") != std::string::npos, true);

    startSearch(results, query("", "both"), true);  // Modrinth fails: no error from the combined search
    ASSERT_TRUE(waitFor([&] { return !snapshot(*results).loading; }));
    v = snapshot(*results);
    EXPECT_EQ(v.hits.size(), 48u);
    EXPECT_EQ(v.total, 0) << "no further page is offered";

    // A fresh search replaces the 48 combined hits with Modrinth's first 24. The next page brings
    // them to 48, and the failing request after that leaves them as they are.
    startSearch(results, query("", "modrinth"), false);
    ASSERT_TRUE(waitFor([&] { return !snapshot(*results).loading; }));
    startSearch(results, query("", "modrinth"), true);  // offset 24: fine
    ASSERT_TRUE(waitFor([&] { return !snapshot(*results).loading; }));
    startSearch(results, query("", "modrinth"), true);  // offset 48: one repository's failure is shown
    ASSERT_TRUE(waitFor([&] { return !snapshot(*results).loading; }));
    v = snapshot(*results);
    EXPECT_EQ(v.hits.size(), 48u);
    EXPECT_EQ(v.total, 0);
    EXPECT_FALSE(v.error.empty());
}

// A service that ignores the offset sends its first page again and again
// while claiming 100 hits: the second page adds nothing and paging ends.
TEST_F(StoreTasks, APageThatAddsNothingEndsThePaging) {
    // Every request gets m0 to m23, whatever offset it asks for.
    srv.modrinth.route("/v2/search", test::FixtureRoute::json(test::modrinthSearchAnswer(hitsFor("m", 0, 24), 100, 0, 24).dump()));
    startSearch(results, query("", "modrinth"), false);
    ASSERT_TRUE(waitFor([&] { return !snapshot(*results).loading; }));
    EXPECT_TRUE(snapshot(*results).more);
    auto task = beginSearch(*results, query("", "modrinth"), true);
    ASSERT_TRUE(task);
    runSearch(results, *task);
    const auto v = snapshot(*results);
    EXPECT_EQ(v.hits.size(), 24u) << "the repeated page is not shown twice";
    EXPECT_FALSE(v.more);
    EXPECT_FALSE(beginSearch(*results, query("", "modrinth"), true)) << "no page after the end";
    // One request for the first page and one for the repeated page; the refused beginSearch sent
    // nothing.
    EXPECT_EQ(srv.modrinth.hits("/v2/search"), 2u);
}

TEST_F(StoreTasks, AnswersBelongToTheSelectedProjectOnly) {
    // A's two answers are held back for 500 ms while B's come at once, so A's arrive when B is
    // already selected.
    srv.modrinth.route("/v2/project/aaa", {.body = test::modrinthProject("aaa", "a", "A").dump(),
                                           .contentType = "application/json",
                                           .delay = 500ms});
    srv.modrinth.route("/v2/project/bbb", test::FixtureRoute::json(test::modrinthProject("bbb", "b", "B").dump()));
    srv.modrinth.route("/v2/project/aaa/version", {.body = json::array({test::modrinthVersion("v1", "aaa", "1", {})}).dump(),
                                                   .contentType = "application/json",
                                                   .delay = 500ms});
    srv.modrinth.route("/v2/project/bbb/version", test::FixtureRoute::json("[]"));
    // One Project serves both selections, as a late answer for A can only do harm in state that B
    // now uses.
    auto p = std::make_shared<Project>();
    openDetails(p, "aaa");
    loadVersions(p, "aaa", "", "", mc::store::Mods);
    openDetails(p, "bbb");
    loadVersions(p, "bbb", "", "", mc::store::Mods);
    // A's request has to be at the server before the sleep begins, so that 800 ms covers its 500
    // ms delay.
    ASSERT_TRUE(waitFor([&] { return srv.modrinth.hits("/v2/project/aaa") == 1; }));
    std::this_thread::sleep_for(800ms);
    const auto v = snapshot(*p);
    ASSERT_TRUE(v.details);
    EXPECT_EQ(v.details->hit.title, "B");
    // A has one version and B has none, so any entry in this list could only be A's.
    EXPECT_TRUE(v.versions.empty()) << "A's versions never show in B's window";
    EXPECT_FALSE(v.detailsLoading);
    EXPECT_FALSE(v.versionsLoading);

    // a project that cannot be fetched carries the error text
    openDetails(p, "missing");
    ASSERT_TRUE(waitFor([&] { return !snapshot(*p).detailsLoading; }));
    EXPECT_FALSE(snapshot(*p).detailsError.empty());
    // B's details were held here until now; they must be gone, not left standing beside the error.
    EXPECT_FALSE(snapshot(*p).details);
}

TEST_F(StoreTasks, TranslationTakesTheConvertedBodyAndFailsQuietly) {
    auto p = std::make_shared<Project>();
    mc::store::ProjectDetails d;
    d.body = "<p>Hello</p><p>World</p>";
    d.bodyIsHtml = true;
    // Set directly, without a fetch; no task has been started on this Project, so nothing else
    // touches it.
    p->details = d;
    srv.translate.route("/translate_a/single", {.handler = [](const httplib::Request& req, httplib::Response& res) {
        // the text arrives as HTML turned into lines
        const bool asLines = req.get_param_value("q") == "Hello\nWorld";
        // Any other text is answered with "?", so a body sent with its tags or without the line
        // break fails the first expectation.
        res.set_content(test::translateAnswer({asLines ? "Привет\nМир" : "?"}).dump(), "application/json");
    }});
    EXPECT_EQ(translateDetails(*p, "ru"), "Привет\nМир");
    srv.translate.route("/translate_a/single", test::FixtureRoute::status(503));
    // The body is the same as before, so the empty result also shows that the earlier translation
    // is not handed out again.
    EXPECT_EQ(translateDetails(*p, "ru"), "");
}

TEST_F(StoreTasks, MarksMatchByProjectOrTitleAndOnlyTheNewestScanPublishes) {
    Installed in;
    // Each restart gives the number its scan must publish under. Taking the second number makes
    // the first one stale before its scan has published.
    const int first = restartInstalled(in);
    const int second = restartInstalled(in);
    mods::LocalFile byId, byName;
    byId.projectId = "P1";
    byId.fileName = "one.jar";
    // The outer spaces and the capitals are there to be ignored: this name has to match the title
    // "iron chests".
    byName.name = "  Iron Chests ";
    byName.fileName = "chests.jar";
    publishInstalled(in, first, {byId});
    mc::store::ProjectHit hit;
    hit.id = "P1";
    EXPECT_FALSE(lookupInstalled(in, hit)) << "an older scan publishes nothing";
    publishInstalled(in, second, {byId, byName});
    EXPECT_EQ(lookupInstalled(in, hit)->fileName, "one.jar");
    // No file has this id, so from here on only the title can match.
    hit.id = "other";
    hit.title = "iron chests";
    EXPECT_EQ(lookupInstalled(in, hit)->fileName, "chests.jar");
    // The start of a name is not enough; the whole title has to match.
    hit.title = "Iron";
    EXPECT_FALSE(lookupInstalled(in, hit));
    // The marks go with the restart itself, before any new scan has published.
    restartInstalled(in);
    hit.title = "iron chests";
    EXPECT_FALSE(lookupInstalled(in, hit)) << "a new target starts unmarked";
}

} // namespace
} // namespace mc::pages::store
