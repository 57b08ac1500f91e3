#include "core/net/downloader.h"
#include "core/base/user_message.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <iostream>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/settings.h"
#include "core/files/util.h"
#include "support/fixture_server.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using mc::test::FixtureRoute;
using mc::test::FixtureServer;

namespace {

const std::string kContent = "the real file content\n";

mc::DownloadItem item(std::vector<std::string> urls, fs::path target, std::int64_t size = -1,
                      std::string sha1 = {}) {
    mc::DownloadItem it;
    it.urls = std::move(urls);
    it.target = std::move(target);
    it.size = size;
    it.sha1 = std::move(sha1);
    return it;
}

std::vector<fs::path> partFiles(const fs::path& dir) { return mc::test::partFilesBelow(dir); }

// Content that differs at every offset, so a reordered or lost block shows.
std::string patterned(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Files of many sizes (empty, one byte, many receive blocks) fetched side by
// side from baseUrl, where each is served as /<i>; all must arrive whole.
void fetchSizesAndCompare(const std::string& baseUrl, const std::vector<std::string>& bodies,
                          const fs::path& outDir) {
    std::vector<mc::DownloadItem> items;
    for (std::size_t i = 0; i < bodies.size(); ++i)
        items.push_back(item({baseUrl + "/" + std::to_string(i)}, outDir / "deep" / std::to_string(i),
                             static_cast<std::int64_t>(bodies[i].size()), mc::hash::sha1Hex(bodies[i])));
    mc::DownloadOptions opt;
    opt.maxParallel = 16;
    auto r = mc::downloadAll(std::move(items), opt);
    EXPECT_EQ(r.downloaded, static_cast<std::int64_t>(bodies.size()));
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    for (std::size_t i = 0; i < bodies.size(); ++i)
        EXPECT_TRUE(mc::util::readFile(outDir / "deep" / std::to_string(i)).value_or("?") == bodies[i]) << i;
}

const std::vector<std::size_t> kSizes = {0, 1, 65535, 65536, 65537, 300'000, 1'048'583, 2'500'001};

std::string httpError(int status) {
    return mc::httpStatusMessage(status);
}

} // namespace

// Retry and fall-over: one file with two URLs (or one), the first URL's route
// varying, the second always good unless stated.
TEST(Downloader, RetryAndFallOverTable) {
    const std::string other(kContent.size(), 'x');  // right size, wrong content
    const std::string errorPage = "<html>" + std::string(4 * kContent.size() + 4096, 'e') + "</html>";
    struct Case {
        const char* name;
        FixtureRoute first;
        FixtureRoute second;  // unused when oneUrl
        bool oneUrl;
        std::string sha1;     // expected SHA-1 given with the item
        std::size_t firstHits, secondHits;
        std::string error;    // empty = downloaded
    };
    const std::string sha = mc::hash::sha1Hex(kContent);
    std::string upperSha = sha;
    for (auto& c : upperSha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    FixtureRoute failOnce = FixtureRoute::ok(kContent);
    failOnce.statuses = {500, 200};
    std::vector<Case> cases = {
        {"ok", FixtureRoute::ok(kContent), {}, true, sha, 1, 0, ""},
        {"upper-case sha1", FixtureRoute::ok(kContent), {}, true, upperSha, 1, 0, ""},
        {"404 next url at once", FixtureRoute::status(404), FixtureRoute::ok(kContent), false, sha, 1, 1, ""},
        {"403 next url at once", FixtureRoute::status(403), FixtureRoute::ok(kContent), false, sha, 1, 1, ""},
        {"410 next url at once", FixtureRoute::status(410), FixtureRoute::ok(kContent), false, sha, 1, 1, ""},
        {"500 twice then next url", FixtureRoute::status(500), FixtureRoute::ok(kContent), false, sha, 2, 1, ""},
        {"500 once, retry succeeds", failOnce, FixtureRoute::ok(kContent), false, sha, 2, 0, ""},
        {"dropped twice then next url", FixtureRoute::dropped(), FixtureRoute::ok(kContent), false, sha, 2, 1, ""},
        {"only url answers 500", FixtureRoute::status(500), {}, true, sha, 2, 0, httpError(500)},
        // the item's own address tells what went wrong, not the last mirror
        {"own url 500, mirror 404", FixtureRoute::status(500), FixtureRoute::status(404), false, sha, 2, 1,
         httpError(500)},
        {"own url wrong bytes, mirror 404", FixtureRoute::ok(other), FixtureRoute::status(404), false, sha, 2, 1,
         "контрольная сумма не совпала"},
        {"wrong size everywhere", FixtureRoute::ok(kContent + "extra"), FixtureRoute::ok("short"), false, sha, 2,
         2, "неверный размер"},
        {"wrong sha1 everywhere", FixtureRoute::ok(other), FixtureRoute::ok(other), false, sha, 2, 2,
         "контрольная сумма не совпала"},
        {"no sha1 given: any content of the size", FixtureRoute::ok(other), {}, true, "", 1, 0, ""},
        // an error page longer than the file: the status is judged, not the size
        {"404 page past the size", FixtureRoute::status(404, errorPage), {}, true, sha, 1, 0, httpError(404)},
        {"500 page past the size", FixtureRoute::status(500, errorPage), {}, true, sha, 2, 0, httpError(500)},
        {"503 page past the size, mirror good", FixtureRoute::status(503, errorPage), FixtureRoute::ok(kContent),
         false, sha, 2, 1, ""},
    };

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureServer srv;
        mc::test::TempDir dir;
        srv.route("/a", c.first);
        srv.route("/b", c.second);
        std::vector<std::string> urls{srv.url("/a")};
        if (!c.oneUrl) urls.push_back(srv.url("/b"));
        auto target = dir / "sub" / "file.bin";
        mc::test::writeTextFile(target, "old");  // replaced only by a verified file

        auto r = mc::downloadAll({item(urls, target, static_cast<std::int64_t>(kContent.size()), c.sha1)}, {});

        EXPECT_EQ(srv.hits("/a"), c.firstHits);
        EXPECT_EQ(srv.hits("/b"), c.secondHits);
        EXPECT_TRUE(partFiles(dir.path()).empty());
        if (c.error.empty()) {
            EXPECT_EQ(r.downloaded, 1);
            EXPECT_EQ(r.failed, 0);
            EXPECT_EQ(mc::util::readFile(target).value_or(""), c.sha1.empty() ? other : kContent);
        } else {
            EXPECT_EQ(r.downloaded, 0);
            EXPECT_EQ(r.failed, 1);
            ASSERT_EQ(r.errors.size(), 1u);
            EXPECT_EQ(r.errors[0], "file.bin: " + c.error);
            EXPECT_EQ(mc::util::readFile(target).value_or(""), "old");
        }
    }
}

TEST(Downloader, RedirectsFollowedUpToTen) {
    FixtureServer srv;
    mc::test::TempDir dir;
    srv.route("/file", FixtureRoute::ok(kContent));
    srv.route("/moved", FixtureRoute::redirectTo(srv.url("/file")));
    srv.route("/loop", FixtureRoute::redirectTo(srv.url("/loop")));

    auto r = mc::downloadAll({item({srv.url("/moved")}, dir / "a"), item({srv.url("/loop")}, dir / "b")}, {});

    EXPECT_EQ(r.downloaded, 1);
    EXPECT_EQ(mc::util::readFile(dir / "a").value_or(""), kContent);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], "b: " + mc::netFailureText(mc::NetFailure::Redirects));
    EXPECT_EQ(srv.hits("/loop"), 2u * 11u);  // the request and ten redirects, twice
}

TEST(Downloader, ManyFailuresKeepTwentyTextsAndWarnEveryOne) {
    mc::test::TempDataDir data;
    FixtureServer srv;
    // 24 items whose URL answers 404, and one without any URL: 25 failures.
    std::vector<mc::DownloadItem> items{item({}, data / "out" / "nourl")};
    for (int i = 0; i < 24; ++i) {
        auto path = "/missing" + std::to_string(i);
        srv.route(path, FixtureRoute::status(404));
        items.push_back(item({srv.url(path) + "?key=secret-token"}, data / "out" / ("f" + std::to_string(i))));
    }

    std::vector<mc::DownloadProgress> reports;
    mc::DownloadOptions opt;
    opt.maxParallel = 8;
    opt.onProgress = [&](const mc::DownloadProgress& p) { reports.push_back(p); };
    auto r = mc::downloadAll(std::move(items), opt);

    EXPECT_EQ(r.failed, 25);
    ASSERT_EQ(r.errors.size(), 20u);
    EXPECT_EQ(r.errors[0], "nourl: нет доступного источника");
    const std::string log = data.readLog();
    std::size_t warns = 0;
    for (std::size_t p = 0; (p = log.find("[WARN] [download] Failed ", p)) != std::string::npos; ++p) ++warns;
    EXPECT_EQ(warns, 25u);
    EXPECT_EQ(log.find("secret-token"), std::string::npos);
    for (auto& e : r.errors) EXPECT_EQ(e.find("secret-token"), std::string::npos);
    // Every finished transfer counts as done; the item without URLs never had one.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().doneFiles, 24u);
    EXPECT_EQ(reports.back().totalFiles, 25u);
}

TEST(Downloader, IsFileValidTable) {
    mc::test::TempDir dir;
    const auto file = dir / "f";
    mc::test::writeTextFile(file, kContent);
    fs::create_symlink(file, dir / "link");
    const auto n = static_cast<std::int64_t>(kContent.size());
    const std::string sha = mc::hash::sha1Hex(kContent);
    const std::string wrong(40, '0');
    std::string upper = sha;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        fs::path path;
        std::int64_t size;
        std::string sha1;
        bool verify;
        bool valid;
    };
    const Case cases[] = {
        {dir / "missing", -1, "", false, false},
        {dir.path(), -1, "", false, false},  // a folder
        {file, -1, "", false, true},
        {dir / "link", n, "", false, true},
        {file, n + 1, "", false, false},
        {file, n, wrong, false, true},  // size trusted without verifyHashes
        {file, n, wrong, true, false},
        {file, n, upper, true, true},
        {file, -1, wrong, false, false},  // no size: the hash is tested anyway
        {file, -1, sha, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string() + " " + std::to_string(c.size) + " " + c.sha1 + (c.verify ? " verify" : ""));
        EXPECT_EQ(mc::isFileValid(c.path, c.size, c.sha1, c.verify), c.valid);
    }
}

TEST(Downloader, ValidBatchMakesNoRequest) {
    FixtureServer srv;
    mc::test::TempDir dir;
    const auto n = static_cast<std::int64_t>(kContent.size());
    const std::string sha = mc::hash::sha1Hex(kContent);
    std::vector<mc::DownloadItem> items;
    for (int i = 0; i < 150; ++i) {  // more than one validity task
        auto target = dir / "objects" / std::to_string(i % 7) / std::to_string(i);
        mc::test::writeTextFile(target, kContent);
        items.push_back(item({srv.url("/x")}, target, n, sha));
    }
    items.push_back(item({srv.url("/x")}, dir / "objects" / "0" / "0", n, sha));  // duplicate target
    mc::test::writeTextFile(dir / "anything", "?");
    items.push_back(item({srv.url("/x")}, dir / "anything"));  // no size, no hash: exists is enough

    for (bool verify : {false, true}) {
        std::vector<mc::DownloadProgress> reports;
        mc::DownloadOptions opt;
        opt.verifyHashes = verify;
        opt.onProgress = [&](const mc::DownloadProgress& p) { reports.push_back(p); };
        auto r = mc::downloadAll(items, opt);
        EXPECT_EQ(r.upToDate, 151);
        EXPECT_EQ(r.downloaded + r.failed, 0);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].totalFiles + reports[0].totalBytes + reports[0].doneFiles, 0u);
    }
    EXPECT_TRUE(srv.requests().empty());
}

TEST(Downloader, VerifyHashesRefetchesSameSizeOtherContent) {
    FixtureServer srv;
    mc::test::TempDir dir;
    srv.route("/f", FixtureRoute::ok(kContent));
    const std::string sha = mc::hash::sha1Hex(kContent);
    const auto target = dir / "f";
    const std::string stale(kContent.size(), 'x');

    for (bool verify : {false, true}) {
        mc::test::writeTextFile(target, stale);
        mc::DownloadOptions opt;
        opt.verifyHashes = verify;
        auto r = mc::downloadAll({item({srv.url("/f")}, target, static_cast<std::int64_t>(kContent.size()), sha)}, opt);
        EXPECT_EQ(r.upToDate, verify ? 0 : 1);
        EXPECT_EQ(r.downloaded, verify ? 1 : 0);
        EXPECT_EQ(mc::util::readFile(target).value_or(""), verify ? kContent : stale);
    }
    EXPECT_EQ(srv.hits("/f"), 1u);
}

TEST(Downloader, DuplicateTargetsAndZeroParallel) {
    FixtureServer srv;
    mc::test::TempDir dir;
    srv.route("/first", FixtureRoute::ok("first"));
    srv.route("/second", FixtureRoute::ok("second"));
    srv.route("/other", FixtureRoute::ok("other"));
    mc::DownloadOptions opt;
    opt.maxParallel = 0;  // counts as 1: the batch still runs

    auto r = mc::downloadAll({item({srv.url("/first")}, dir / "t"), item({srv.url("/second")}, dir / "t"),
                              item({srv.url("/other")}, dir / "u")},
                             opt);

    EXPECT_EQ(r.downloaded, 2);
    EXPECT_EQ(r.upToDate + r.failed, 0);
    EXPECT_EQ(srv.hits("/second"), 0u);
    EXPECT_EQ(mc::util::readFile(dir / "t").value_or(""), "first");
    EXPECT_EQ(mc::util::readFile(dir / "u").value_or(""), "other");
}

TEST(Downloader, CancelRemovesRunningPartsKeepsFinished) {
    FixtureServer srv;
    mc::test::TempDir dir;
    srv.route("/quick", FixtureRoute::ok(kContent));
    // Slow enough to be running when the quick ones are done (which also shows
    // plain-HTTP transfers run side by side, not queued behind one connection).
    FixtureRoute slow = FixtureRoute::ok(std::string(64 * 1024, 's'));
    slow.trickleChunk = 1024;
    slow.tricklePause = std::chrono::milliseconds(20);
    srv.route("/slow", slow);

    std::vector<mc::DownloadItem> items;
    for (int i = 0; i < 3; ++i) items.push_back(item({srv.url("/slow")}, dir / "slow" / std::to_string(i)));
    for (int i = 0; i < 4; ++i) items.push_back(item({srv.url("/quick")}, dir / "quick" / std::to_string(i)));

    mc::CancelToken token;
    mc::DownloadOptions opt;
    opt.maxParallel = 8;
    opt.cancel = &token;
    opt.onProgress = [&](const mc::DownloadProgress& p) {
        if (p.doneFiles >= 4 && p.downloadedBytes > 4 * kContent.size()) token.cancelled = true;
    };

    EXPECT_THROW(mc::downloadAll(std::move(items), opt), mc::CancelledError);

    EXPECT_TRUE(partFiles(dir.path()).empty());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(mc::util::readFile(dir / "quick" / std::to_string(i)).value_or(""), kContent);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(dir / "slow" / std::to_string(i)));
}

// A durable batch moves its files in rounds, after their flush. Cancelled
// while many wait for theirs (in folders the batch made), it leaves no part
// file, and every final name it left holds the whole file: the same batch
// again finds each of them valid and fetches only the rest.
TEST(Downloader, CancelledWhileFilesWaitForTheirFlushLeavesOnlyWholeFiles) {
    FixtureServer srv;
    mc::test::TempDir dir;
    constexpr int kFiles = 300;
    std::vector<std::string> bodies;
    std::vector<mc::DownloadItem> items;
    for (int i = 0; i < kFiles; ++i) {
        bodies.push_back(patterned(static_cast<std::size_t>(i) * 331 % 20'000 + 1, static_cast<unsigned>(i)));
        const std::string path = "/" + std::to_string(i);
        srv.route(path, FixtureRoute::ok(bodies.back()));
        items.push_back(item({srv.url(path)},
                             dir / "new" / std::to_string(i % 10) / std::to_string(i % 3) / std::to_string(i),
                             static_cast<std::int64_t>(bodies.back().size()), mc::hash::sha1Hex(bodies.back())));
    }
    FixtureRoute slow = FixtureRoute::ok(std::string(64 * 1024, 's'));
    slow.trickleChunk = 1024;
    slow.tricklePause = std::chrono::milliseconds(200);  // over 10 s a file
    srv.route("/slow", slow);
    auto withSlow = items;
    for (int i = 0; i < 3; ++i) withSlow.push_back(item({srv.url("/slow")}, dir / "slow" / std::to_string(i)));

    mc::CancelToken token;
    mc::DownloadOptions opt;
    opt.maxParallel = 48;
    opt.cancel = &token;
    opt.onProgress = [&](const mc::DownloadProgress& p) {
        if (p.doneFiles >= 40) token.cancelled = true;
    };
    EXPECT_THROW(mc::downloadAll(std::move(withSlow), opt), mc::CancelledError);
    EXPECT_TRUE(partFiles(dir.path()).empty());
    int left = 0;
    for (int i = 0; i < kFiles; ++i) {
        const auto got = mc::util::readFile(items[static_cast<std::size_t>(i)].target);
        if (!got) continue;
        ++left;
        EXPECT_TRUE(*got == bodies[static_cast<std::size_t>(i)]) << i;
    }
    EXPECT_GE(left, 40);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(dir / "slow" / std::to_string(i)));

    mc::DownloadOptions again;
    again.maxParallel = 48;
    again.verifyHashes = true;
    const auto r = mc::downloadAll(items, again);
    EXPECT_EQ(r.upToDate, left);
    EXPECT_EQ(r.downloaded, kFiles - left);
    EXPECT_EQ(r.failed, 0);
    EXPECT_TRUE(partFiles(dir.path()).empty());
}

TEST(Downloader, ProgressAtMostEvery120ms) {
    FixtureServer srv;
    mc::test::TempDir dir;
    const std::string body(20 * 1024, 'p');
    FixtureRoute slow = FixtureRoute::ok(body);
    slow.trickleChunk = 1024;
    slow.tricklePause = std::chrono::milliseconds(30);  // about 0.6 s per file
    srv.route("/f", slow);

    std::vector<mc::DownloadItem> items;
    for (int i = 0; i < 3; ++i)
        items.push_back(item({srv.url("/f")}, dir / std::to_string(i), static_cast<std::int64_t>(body.size())));
    std::vector<std::pair<std::chrono::steady_clock::time_point, mc::DownloadProgress>> reports;
    mc::DownloadOptions opt;
    opt.onProgress = [&](const mc::DownloadProgress& p) { reports.emplace_back(std::chrono::steady_clock::now(), p); };

    auto r = mc::downloadAll(std::move(items), opt);

    EXPECT_EQ(r.downloaded, 3);
    ASSERT_GE(reports.size(), 3u);
    for (std::size_t i = 1; i + 1 < reports.size(); ++i) {  // the closing report may come sooner
        EXPECT_GE(reports[i].first - reports[i - 1].first, std::chrono::milliseconds(120));
        EXPECT_GE(reports[i].second.downloadedBytes, reports[i - 1].second.downloadedBytes);
    }
    const auto& last = reports.back().second;
    EXPECT_EQ(last.totalBytes, 3 * body.size());
    EXPECT_EQ(last.downloadedBytes, last.totalBytes);
    EXPECT_EQ(last.doneFiles, 3u);
    EXPECT_EQ(last.totalFiles, 3u);
    EXPECT_GT(last.bytesPerSecond, 0.0);
}

// A batch large enough to be shared out among network threads: sized and
// unsized files of many sizes and a few missing ones come out as one batch,
// with one progress count; a cancel then leaves no part file of any share.
TEST(Downloader, LargeBatchCountsAsOne) {
    FixtureServer srv;
    mc::test::TempDir dir;
    constexpr int kFiles = 120;
    std::vector<std::string> bodies;
    std::vector<mc::DownloadItem> items;
    std::uint64_t sizedBytes = 0, goodBytes = 0;
    for (int i = 0; i < kFiles; ++i) {
        bodies.push_back(patterned(static_cast<std::size_t>(i) * 7919 % 150'000, static_cast<unsigned>(i)));
        const bool missing = i % 17 == 5;
        const bool unsized = i % 10 == 3;
        const std::string path = "/" + std::to_string(i);
        srv.route(path, missing ? FixtureRoute::status(404) : FixtureRoute::ok(bodies.back()));
        const auto size = static_cast<std::int64_t>(bodies.back().size());
        items.push_back(item({srv.url(path)}, dir / "f" / std::to_string(i % 7) / std::to_string(i),
                             unsized ? -1 : size, mc::hash::sha1Hex(bodies.back())));
        if (!unsized) sizedBytes += static_cast<std::uint64_t>(size);
        if (!missing) goodBytes += static_cast<std::uint64_t>(size);
    }
    std::vector<mc::DownloadProgress> reports;
    mc::DownloadOptions opt;
    opt.maxParallel = 48;
    opt.onProgress = [&](const mc::DownloadProgress& p) { reports.push_back(p); };

    auto r = mc::downloadAll(items, opt);

    const int missing = (kFiles - 5 + 16) / 17;
    EXPECT_EQ(r.downloaded, kFiles - missing);
    EXPECT_EQ(r.failed, missing);
    EXPECT_EQ(r.errors.size(), static_cast<std::size_t>(missing));
    for (int i = 0; i < kFiles; ++i) {
        auto got = mc::util::readFile(dir / "f" / std::to_string(i % 7) / std::to_string(i));
        if (i % 17 == 5)
            EXPECT_FALSE(got) << i;
        else
            EXPECT_TRUE(got && *got == bodies[static_cast<std::size_t>(i)]) << i;
    }
    ASSERT_FALSE(reports.empty());
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].downloadedBytes, reports[i - 1].downloadedBytes);
        EXPECT_GE(reports[i].doneFiles, reports[i - 1].doneFiles);
    }
    const auto& last = reports.back();
    EXPECT_EQ(last.totalFiles, static_cast<std::uint64_t>(kFiles));
    EXPECT_EQ(last.doneFiles, static_cast<std::uint64_t>(kFiles));
    EXPECT_EQ(last.totalBytes, sizedBytes);
    EXPECT_EQ(last.downloadedBytes, goodBytes);
    EXPECT_TRUE(partFiles(dir.path()).empty());

    // Again into a fresh folder, with slow files among them, cancelled once
    // the quick ones are in.
    FixtureRoute slow = FixtureRoute::ok(std::string(64 * 1024, 's'));
    slow.trickleChunk = 1024;
    slow.tricklePause = std::chrono::milliseconds(200);  // over 10 s a file
    srv.route("/slow", slow);
    mc::test::TempDir again;
    for (auto& it : items) it.target = again / it.target.lexically_relative(dir.path());
    for (int i = 0; i < 3; ++i) items.push_back(item({srv.url("/slow")}, again / "slow" / std::to_string(i)));
    mc::CancelToken token;
    opt.cancel = &token;
    opt.onProgress = [&](const mc::DownloadProgress& p) {
        if (p.doneFiles >= static_cast<std::uint64_t>(kFiles)) token.cancelled = true;
    };
    EXPECT_THROW(mc::downloadAll(std::move(items), opt), mc::CancelledError);
    EXPECT_TRUE(partFiles(again.path()).empty());
    EXPECT_EQ(mc::util::readFile(again / "f" / "0" / "0").value_or("?"), bodies[0]);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(again / "slow" / std::to_string(i)));
}

// A batch shared out among sessions holds at most eight connections to one
// host at once, kept-alive idle ones included. While that host holds back
// the answers on all eight, the batch's other host still gets its files;
// then everything arrives.
TEST(Downloader, ConnectionsToOneHostStayAtEightAcrossTheSessionsOfABatch) {
    struct Hold {
        std::mutex mutex;
        std::condition_variable cv;
        int waiting = 0;
        bool open = false;
        void release() {
            std::lock_guard lock(mutex);
            open = true;
            cv.notify_all();
        }
    };
    auto hold = std::make_shared<Hold>();
    FixtureServer busy, other;
    // However the test ends, the held answers go before the servers stop.
    struct Release {
        Hold& hold;
        ~Release() { hold.release(); }
    } release{*hold};

    const std::string busyBody = patterned(20'000, 3);
    FixtureRoute held;
    held.handler = [hold, busyBody](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(hold->mutex);
        ++hold->waiting;
        // Bounded only against a hang: ten times what a loaded machine needs.
        hold->cv.wait_for(lock, std::chrono::seconds(60), [&] { return hold->open; });
        --hold->waiting;
        res.set_content(busyBody, "application/octet-stream");
    };
    const std::string otherBody = patterned(30'000, 4);
    mc::test::TempDir dir;
    std::vector<mc::DownloadItem> items;
    std::vector<fs::path> otherTargets;
    constexpr int kFiles = 120;  // every fifth from the other host
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = "/" + std::to_string(i);
        const fs::path target = dir / "f" / std::to_string(i);
        if (i % 5 == 4) {
            other.route(path, FixtureRoute::ok(otherBody));
            items.push_back(item({other.url(path)}, target, 30'000, mc::hash::sha1Hex(otherBody)));
            otherTargets.push_back(target);
        } else {
            busy.route(path, held);
            items.push_back(item({busy.url(path)}, target, 20'000, mc::hash::sha1Hex(busyBody)));
        }
    }
    bool otherArrivedWhileSaturated = false;
    mc::DownloadOptions opt;
    opt.maxParallel = 48;
    opt.onProgress = [&](const mc::DownloadProgress&) {
        bool all = true;
        for (const auto& t : otherTargets) all = all && fs::exists(t);
        std::lock_guard lock(hold->mutex);
        if (all && hold->waiting >= 8 && !hold->open) {
            otherArrivedWhileSaturated = true;
            hold->open = true;
            hold->cv.notify_all();
        }
    };

    const auto r = mc::downloadAll(items, opt);
    EXPECT_TRUE(otherArrivedWhileSaturated);
    EXPECT_EQ(r.downloaded, kFiles);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(busy.peakConnections(), 8u);
    EXPECT_LE(other.peakConnections(), 8u);
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(mc::util::readFile(dir / "f" / std::to_string(i)).value_or("?"), i % 5 == 4 ? otherBody : busyBody)
            << i;
    EXPECT_TRUE(partFiles(dir.path()).empty());
}

TEST(Downloader, LargeFilesArriveWhole) {
    FixtureServer srv;
    mc::test::TempDir dir;
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < kSizes.size(); ++i) {
        bodies.push_back(patterned(kSizes[i], static_cast<unsigned>(i)));
        srv.route("/" + std::to_string(i), FixtureRoute::ok(bodies.back()));
    }
    fetchSizesAndCompare(srv.baseUrl(), bodies, dir.path());
}

TEST(Downloader, Http2MultiplexesOneConnection) {
    if (!mc::test::NghttpdServer::available()) GTEST_SKIP() << "nghttpd not installed";
    mc::test::TempDir dir;
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < kSizes.size(); ++i) {
        bodies.push_back(patterned(kSizes[i], static_cast<unsigned>(100 + i)));
        mc::test::writeTextFile(dir / "www" / std::to_string(i), bodies.back());
    }
    mc::test::NghttpdServer srv(dir / "www", dir / "nghttpd");
    ASSERT_TRUE(srv.started()) << srv.log();
    struct TrustTestCa {
        explicit TrustTestCa(const fs::path& ca) {
            mc::Settings::instance().set<std::string>("http_ca_file", mc::util::pathToUtf8(ca));
        }
        ~TrustTestCa() { mc::Settings::instance().set<std::string>("http_ca_file", ""); }
    } trust(srv.caFile());

    fetchSizesAndCompare(srv.baseUrl(), bodies, dir / "out");

    EXPECT_EQ(srv.connections(), 1);
}

namespace {

// A transfer stops as soon as it passes the item's size, announced or not:
// a 1 GiB answer for a 1000-byte file grows no 1 GiB part file.
TEST(Downloader, OversizedTransferStopsAtTheExpectedSize) {
    for (bool announce : {false, true}) {
        SCOPED_TRACE(announce ? "length announced" : "chunked");
        mc::test::TempDir dir;
        mc::test::FixtureServer srv;
        auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
        mc::test::FixtureRoute r;
        r.handler = [=](const httplib::Request&, httplib::Response& res) {
            auto provide = [=](std::size_t offset, httplib::DataSink& sink) {
                static const std::string block(256 * 1024, 'x');
                if (offset >= (1u << 30)) {
                    sink.done();
                    return true;
                }
                if (!sink.write(block.data(), block.size())) return false;
                *sent += block.size();
                return true;
            };
            if (announce)
                res.set_content_provider(1u << 30, "application/octet-stream",
                                         [=](std::size_t o, std::size_t, httplib::DataSink& s) { return provide(o, s); });
            else
                res.set_chunked_content_provider("application/octet-stream",
                                                 [=](std::size_t o, httplib::DataSink& s) { return provide(o, s); });
        };
        srv.route("/big", r);
        const auto start = std::chrono::steady_clock::now();
        auto result = mc::downloadAll({item({srv.url("/big")}, dir / "f.bin", 1000)}, {});
        EXPECT_EQ(result.failed, 1);
        ASSERT_FALSE(result.errors.empty());
        EXPECT_NE(result.errors[0].find("неверный размер"), std::string::npos) << result.errors[0];
        EXPECT_LT(sent->load(), 64ull << 20);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_FALSE(fs::exists(dir / "f.bin"));
        EXPECT_TRUE(partFiles(dir.path()).empty());
    }
}

// A link planted at an item's part file is replaced, never written through.
TEST(Downloader, PartFileLinkIsNotFollowed) {
    mc::test::TempDir dir;
    mc::test::FixtureServer srv;
    srv.route("/f", mc::test::FixtureRoute::ok(kContent));
    mc::test::writeTextFile(dir / "victim.txt", "keep");
    fs::create_directories(dir / "out");
    fs::create_symlink(dir / "victim.txt", dir / "out" / "f.bin.part");
    auto result = mc::downloadAll({item({srv.url("/f")}, dir / "out" / "f.bin", kContent.size())}, {});
    EXPECT_EQ(result.failed, 0);
    EXPECT_EQ(mc::util::readFile(dir / "victim.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / "out" / "f.bin"));
    EXPECT_EQ(mc::util::readFile(dir / "out" / "f.bin"), kContent);
}

} // namespace

namespace {

// Waits until pred holds, at most 20 s (far beyond what the step takes).
template <class Pred>
bool waitFor(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Two batches fetch one target at once: A from /a, B from /b, where B is
// held at half its body until A has finished. A must move its own whole file
// into place, and whatever B does after (finish, fail its checksum, be
// cancelled) leaves the target whole and no part file behind.
TEST(Downloader, TwoBatchesSharingATargetEachMoveOnlyTheirOwnFile) {
    enum class B { Finishes, WrongBytes, Cancelled };
    struct Case {
        const char* name;
        B b;
    };
    const std::string body = patterned(3 * 1024 * 1024 + 17, 7);
    const std::string sha = mc::hash::sha1Hex(body);
    for (const Case& c : {Case{"B finishes too", B::Finishes}, Case{"B gets wrong bytes", B::WrongBytes},
                          Case{"B is cancelled", B::Cancelled}}) {
        SCOPED_TRACE(c.name);
        mc::test::TempDir dir;
        FixtureServer srv;
        auto bAsked = std::make_shared<std::atomic<bool>>(false);
        auto bRelease = std::make_shared<std::atomic<bool>>(false);
        FixtureRoute a;
        a.handler = [=](const httplib::Request&, httplib::Response& res) {
            waitFor([&] { return bAsked->load(); });  // B's part file exists by now
            res.set_content(body, "application/octet-stream");
        };
        srv.route("/a", a);
        const bool wrong = c.b == B::WrongBytes;
        FixtureRoute b;
        b.handler = [=](const httplib::Request&, httplib::Response& res) {
            *bAsked = true;
            res.set_content_provider(
                body.size(), "application/octet-stream",
                [=](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    const std::size_t half = body.size() / 2;
                    if (offset == half) waitFor([&] { return bRelease->load(); });
                    const std::size_t n = std::min({length, std::size_t(64 * 1024), (offset < half ? half : body.size()) - offset});
                    std::string piece = body.substr(offset, n);
                    if (wrong && offset >= half) piece[0] = static_cast<char>(piece[0] ^ 1);
                    return sink.write(piece.data(), piece.size());
                });
        };
        srv.route("/b", b);

        const fs::path target = dir / "versions" / "x" / "x.jar";
        const auto size = static_cast<std::int64_t>(body.size());
        mc::DownloadResult resultA, resultB;
        bool bThrewCancel = false;
        mc::CancelToken tokenB;
        std::thread ta([&] { resultA = mc::downloadAll({item({srv.url("/a")}, target, size, sha)}, {}); });
        ASSERT_TRUE(waitFor([&] { return srv.hits("/a") >= 1; }));
        std::thread tb([&] {
            mc::DownloadOptions opt;
            opt.cancel = &tokenB;
            try {
                resultB = mc::downloadAll({item({srv.url("/b")}, target, size, sha)}, opt);
            } catch (const mc::CancelledError&) {
                bThrewCancel = true;
            }
        });
        ta.join();
        // What A reports as done is done: its own whole file, while B still writes.
        EXPECT_EQ(resultA.downloaded, 1);
        EXPECT_EQ(mc::hash::sha1Hex(mc::util::readFile(target).value_or("")), sha);

        if (c.b == B::Cancelled) {
            tokenB.cancelled = true;
            tb.join();
            *bRelease = true;
            EXPECT_TRUE(bThrewCancel);
        } else {
            *bRelease = true;
            tb.join();
            EXPECT_FALSE(bThrewCancel);
            if (c.b == B::Finishes) {
                EXPECT_EQ(resultB.downloaded, 1);
            } else {
                EXPECT_EQ(resultB.failed, 1);
                ASSERT_FALSE(resultB.errors.empty());
                EXPECT_NE(resultB.errors[0].find("контрольная сумма не совпала"), std::string::npos);
            }
        }
        EXPECT_EQ(mc::hash::sha1Hex(mc::util::readFile(target).value_or("")), sha);
        EXPECT_TRUE(partFiles(dir.path()).empty());
    }
}

// Holds the lock of a part file from a process in a pid namespace of its own
// (a container's or a sandboxed copy's download), or from a plain process
// where this machine allows no namespace; its pid means nothing here.
class OtherWriter {
public:
    explicit OtherWriter(const fs::path& part) {
        for (bool ownNamespace : {true, false}) {
            pid = ::fork();
            if (pid == 0) {
                ::setpgid(0, 0);
                if (ownNamespace)
                    ::execlp("unshare", "unshare", "--pid", "--fork", "--kill-child", "flock", "-x", part.c_str(),
                             "sleep", "600", nullptr);
                else
                    ::execlp("flock", "flock", "-x", part.c_str(), "sleep", "600", nullptr);
                ::_exit(127);
            }
            bool exited = false;
            if (waitFor([&] { return holdsLock(part) || (exited = ::waitpid(pid, nullptr, WNOHANG) == pid); }) &&
                !exited) {
                inNamespace = ownNamespace;
                return;
            }
            stop();
        }
    }
    ~OtherWriter() { stop(); }
    bool holding() const { return pid > 0; }
    bool inNamespace = false;

    static bool holdsLock(const fs::path& p) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }

private:
    void stop() {
        if (pid <= 0) return;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    pid_t pid = -1;
};

// Part files beside a target that nobody writes go when a batch fetches that
// target; a live download's stays though its pid is nobody's here (it runs in
// another pid namespace), and so do other targets' parts and a user's files
// that only look like parts.
TEST(Downloader, OnlyPartFilesNobodyWritesOfItsTargetsAreRemoved) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // a process id nobody holds now

    mc::test::TempDir dir;
    FixtureServer srv;
    srv.route("/f", FixtureRoute::ok(kContent));
    const fs::path out = dir / "out";
    const std::string dead = std::to_string(child);
    mc::test::writeTextFile(out / "f.bin.part", "an older version's");
    mc::test::writeTextFile(out / ("f.bin.part" + dead + "-3"), "dead run");
    const fs::path live = out / ("f.bin.part" + dead + "-4");
    mc::test::writeTextFile(live, "running elsewhere");
    const std::vector<std::string> others = {"other.jar.part", "asset.part" + dead + "-3", "notes.part4000000-7"};
    for (const auto& name : others) mc::test::writeTextFile(out / name, "keep");
    OtherWriter writer(live);
    ASSERT_TRUE(writer.holding());
    if (!writer.inNamespace) std::cerr << "no pid namespace here: the writer is a plain process\n";

    auto r = mc::downloadAll({item({srv.url("/f")}, out / "f.bin", kContent.size())}, {});
    EXPECT_EQ(r.downloaded, 1);
    EXPECT_EQ(mc::util::readFile(out / "f.bin"), kContent);
    EXPECT_FALSE(fs::exists(out / "f.bin.part"));
    EXPECT_FALSE(fs::exists(out / ("f.bin.part" + dead + "-3")));
    EXPECT_EQ(mc::util::readFile(live), "running elsewhere");
    for (const auto& name : others) EXPECT_TRUE(fs::exists(out / name)) << name;
}

// Fetches bodies (served as <base>/f<i>) as items of unknown size under cap;
// every file must arrive whole while the part files never hold more than
// cap together, as a watcher sees them on disk. Gives the most it saw.
std::uint64_t fetchUnsizedUnderCap(const std::string& base, const std::vector<std::string>& bodies,
                                   const fs::path& dir, std::uint64_t cap) {
    std::vector<mc::DownloadItem> items;
    for (std::size_t i = 0; i < bodies.size(); ++i)
        items.push_back(item({base + "/f" + std::to_string(i)}, dir / "mods" / ("m" + std::to_string(i) + ".jar"), -1,
                             mc::hash::sha1Hex(bodies[i])));
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> most{0};
    std::thread watcher([&] {
        while (!done.load()) {
            std::uint64_t sum = 0;
            for (const auto& p : partFiles(dir)) {
                std::error_code ec;
                const auto n = fs::file_size(p, ec);
                if (!ec) sum += n;
            }
            if (sum > most.load()) most = sum;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    mc::DownloadOptions opt;
    opt.maxParallel = 16;
    opt.maxUnknownSize = cap;
    const auto start = std::chrono::steady_clock::now();
    auto result = mc::downloadAll(std::move(items), opt);
    done = true;
    watcher.join();
    // far below the stall limit: nothing waited on a held-up connection
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
    EXPECT_EQ(result.downloaded, static_cast<std::int64_t>(bodies.size()));
    EXPECT_TRUE(result.errors.empty()) << result.errors.front();
    for (std::size_t i = 0; i < bodies.size(); ++i)
        EXPECT_TRUE(mc::util::readFile(dir / "mods" / ("m" + std::to_string(i) + ".jar")).value_or("?") == bodies[i])
            << i;
    EXPECT_LE(most.load(), cap);
    EXPECT_TRUE(partFiles(dir).empty());
    return most.load();
}

// Items of unknown size together: their part files never hold more than the
// cap at once, however many run side by side, over HTTP/1.1 and over one
// multiplexed HTTP/2 connection; every file still arrives whole, younger ones
// starting over when the oldest needs the room.
TEST(Downloader, PartFilesOfUnknownSizeTogetherStayUnderTheCap) {
    constexpr std::uint64_t kCap = 1 << 20;
    struct Case {
        const char* name;
        int files;
        std::size_t size;
    };
    const std::vector<Case> cases = {Case{"six of 700 KiB", 6, 700u << 10}, Case{"four of 900 KiB", 4, 900u << 10},
                                     Case{"three of exactly the cap", 3, std::size_t(kCap)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mc::test::TempDir dir;
        FixtureServer srv;
        std::vector<std::string> bodies;
        for (int i = 0; i < c.files; ++i) {
            bodies.push_back(patterned(c.size, static_cast<unsigned>(i + 1)));
            FixtureRoute r = FixtureRoute::ok(bodies.back());
            r.trickleChunk = 64 * 1024;  // slow enough that all run at once
            r.tricklePause = std::chrono::milliseconds(5);
            srv.route("/f" + std::to_string(i), r);
        }
        EXPECT_GT(fetchUnsizedUnderCap(srv.baseUrl(), bodies, dir.path(), kCap), 0u);
    }

    if (!mc::test::NghttpdServer::available()) GTEST_SKIP() << "nghttpd not installed";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("HTTP/2: ") + c.name);
        mc::test::TempDir dir;
        std::vector<std::string> bodies;
        for (int i = 0; i < c.files; ++i) {
            bodies.push_back(patterned(c.size, static_cast<unsigned>(i + 50)));
            mc::test::writeTextFile(dir / "www" / ("f" + std::to_string(i)), bodies.back());
        }
        mc::test::NghttpdServer srv(dir / "www", dir / "nghttpd");
        ASSERT_TRUE(srv.started()) << srv.log();
        mc::Settings::instance().set<std::string>("http_ca_file", mc::util::pathToUtf8(srv.caFile()));
        fetchUnsizedUnderCap(srv.baseUrl(), bodies, dir / "out", kCap);
        mc::Settings::instance().set<std::string>("http_ca_file", "");
    }
}

// An item without a size stops at the caller's cap: a stream of 1 GiB for a
// pack file is cut at the cap, fails with a Russian text, is not asked for
// again and leaves no part file; a file of exactly the cap is accepted.
TEST(Downloader, UnknownSizeStopsAtTheCap) {
    constexpr std::uint64_t kCap = 1 << 20;
    struct Case {
        const char* name;
        bool announce;
        std::uint64_t bytes;
        bool ok;
    };
    for (const Case& c : {Case{"chunked stream past the cap", false, 1ull << 30, false},
                          Case{"announced length past the cap", true, 1ull << 30, false},
                          Case{"chunked, exactly the cap", false, kCap, true},
                          Case{"announced, exactly the cap", true, kCap, true}}) {
        SCOPED_TRACE(c.name);
        mc::test::TempDir dir;
        FixtureServer srv;
        auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
        srv.route("/pack-file", FixtureRoute::streamed(c.bytes, c.announce, sent));
        mc::DownloadOptions opt;
        opt.maxUnknownSize = kCap;
        auto result = mc::downloadAll({item({srv.url("/pack-file")}, dir / "mods" / "big.jar")}, opt);
        if (c.ok) {
            EXPECT_EQ(result.downloaded, 1);
            EXPECT_EQ(fs::file_size(dir / "mods" / "big.jar"), kCap);
        } else {
            EXPECT_EQ(result.failed, 1);
            ASSERT_FALSE(result.errors.empty());
            EXPECT_EQ(result.errors[0], "big.jar: файл больше допустимых 1,0 МБ");
            EXPECT_EQ(srv.hits("/pack-file"), 1u);
            EXPECT_LT(sent->load(), 64ull << 20);
            EXPECT_FALSE(fs::exists(dir / "mods" / "big.jar"));
        }
        EXPECT_TRUE(partFiles(dir.path()).empty());
    }
    EXPECT_GT(mc::DownloadOptions{}.maxUnknownSize, 0u);  // never unbounded by default
}

} // namespace
