#include "core/net/http.h"
#include "core/net/http_curl.h"
#include "core/net/http_json.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/base/user_message.h"
#include "core/files/hash.h"
#include "core/files/settings.h"
#include "core/files/util.h"
#include "core/net/downloader.h"
#include "support/fixture_server.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
namespace http = mc::http;
using mc::test::FixtureRoute;
using mc::test::FixtureServer;
using Clock = std::chrono::steady_clock;

namespace {

long msBetween(Clock::time_point a, Clock::time_point b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

std::string curlText(CURLcode c) {
    return http::transferErrorText(c);
}

TEST(HttpErrors, EachLibcurlFailureHasItsClass) {
    using mc::NetFailure;
    const std::pair<CURLcode, NetFailure> cases[] = {
        {CURLE_OPERATION_TIMEDOUT, NetFailure::Timeout},
        {CURLE_COULDNT_RESOLVE_HOST, NetFailure::NameResolution},
        {CURLE_COULDNT_RESOLVE_PROXY, NetFailure::NameResolution},
        {CURLE_COULDNT_CONNECT, NetFailure::Refused},
        {CURLE_RECV_ERROR, NetFailure::Reset},
        {CURLE_SEND_ERROR, NetFailure::Reset},
        {CURLE_GOT_NOTHING, NetFailure::Reset},
        {CURLE_SSL_CONNECT_ERROR, NetFailure::Tls},
        {CURLE_PEER_FAILED_VERIFICATION, NetFailure::Tls},
        {CURLE_PARTIAL_FILE, NetFailure::Partial},
        {CURLE_HTTP2_STREAM, NetFailure::Partial},
        {CURLE_FILESIZE_EXCEEDED, NetFailure::TooLarge},
        {CURLE_TOO_MANY_REDIRECTS, NetFailure::Redirects},
        {CURLE_URL_MALFORMAT, NetFailure::BadAddress},
        {CURLE_WRITE_ERROR, NetFailure::WriteFailed},
        {CURLE_OUT_OF_MEMORY, NetFailure::Other},
    };
    for (const auto& [code, failure] : cases) {
        SCOPED_TRACE(curl_easy_strerror(code));
        EXPECT_EQ(http::netFailureOf(code), failure);
        EXPECT_EQ(http::transferErrorText(code), mc::netFailureText(failure));
    }
}

// Points the client at a test CA for the lifetime of the object.
struct CaFileSetting {
    explicit CaFileSetting(const fs::path& ca) {
        mc::Settings::instance().set<std::string>("http_ca_file", mc::util::pathToUtf8(ca));
    }
    ~CaFileSetting() { mc::Settings::instance().set<std::string>("http_ca_file", ""); }
};

std::string patterned(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return s;
}

http::Request requestTo(const std::string& url, std::string method = "GET", std::string body = {}) {
    http::Request r;
    r.url = url;
    r.method = std::move(method);
    r.body = std::move(body);
    return r;
}

} // namespace

// ------------------------------------------------------------------ client

TEST(HttpClient, GetReturnsStatusBodyAndNormalisedHeaders) {
    FixtureServer srv;
    FixtureRoute r = FixtureRoute::json(R"({"ok":true})");
    r.headers = {{"X-Dup", "first"}, {"X-Dup", "second"}, {"X-Mixed-Case", "  spaced value  "}};
    srv.route("/a.json", r);

    http::Response resp = http::request(requestTo(srv.url("/a.json")));
    EXPECT_EQ(resp.error, "");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, R"({"ok":true})");
    EXPECT_EQ(resp.effectiveUrl, srv.url("/a.json"));
    EXPECT_EQ(resp.headers["x-dup"], "second");
    EXPECT_EQ(resp.headers["x-mixed-case"], "spaced value");
    EXPECT_EQ(resp.headers["content-type"], "application/json");
    EXPECT_EQ(resp.headers.count("X-Dup"), 0u);

    auto logged = srv.requests("/a.json");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].header("User-Agent"), "OlvaneLauncher/2.0.0 (+https://olvane.ru)");
    EXPECT_EQ(http::userAgent(), "OlvaneLauncher/2.0.0 (+https://olvane.ru)");
    EXPECT_NE(logged[0].header("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST(HttpClient, CompressedBodiesArriveDecoded) {
    FixtureServer srv;
    std::string big(20000, 'z');  // the fixture gzips JSON when the client accepts it
    srv.route("/big.json", FixtureRoute::json("\"" + big + "\""));
    http::Response resp = http::request(requestTo(srv.url("/big.json")));
    EXPECT_FALSE(resp.headers["content-encoding"].empty());
    EXPECT_EQ(resp.body, "\"" + big + "\"");
}

TEST(HttpClient, MethodsAndBodies) {
    FixtureServer srv;
    srv.route("/m", FixtureRoute::ok("answer", "text/plain"));
    struct Case {
        std::string method, body;
        std::string sentMethod, sentBody, contentLength;
    };
    const std::vector<Case> cases = {
        {"POST", "", "POST", "", "0"},           // empty POST still announces its length
        {"POST", "a=1", "POST", "a=1", "3"},
        {"GET", "ignored", "GET", "", ""},       // a GET never carries the body
        {"post", "ignored", "GET", "", ""},      // methods are exact-case
        {"PUT", "put-body", "PUT", "put-body", "8"},
        {"PATCH", "{}", "PATCH", "{}", "2"},
        {"DELETE", "gone", "DELETE", "gone", "4"},
        {"HEAD", "", "HEAD", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.body);
        srv.clearLog();
        http::Response resp = http::request(requestTo(srv.url("/m"), c.method, c.body));
        EXPECT_EQ(resp.error, "");
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.body, c.method == "HEAD" ? "" : "answer");
        auto logged = srv.requests("/m");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].method, c.sentMethod);
        EXPECT_EQ(logged[0].body, c.sentBody);
        EXPECT_EQ(logged[0].header("Content-Length"), c.contentLength);
    }
}

TEST(HttpClient, HeadersAreSentInOrder) {
    FixtureServer srv;
    srv.route("/h", FixtureRoute::ok("x"));
    http::Request r = requestTo(srv.url("/h"));
    r.headers = {{"X-Key", "one"}, {"Authorization", "Bearer t"}, {"X-Key", "two"}};
    http::request(r);
    auto logged = srv.requests("/h");
    ASSERT_EQ(logged.size(), 1u);
    auto range = logged[0].headers.equal_range("X-Key");
    std::vector<std::string> values;
    for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
    EXPECT_EQ(values, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(logged[0].header("Authorization"), "Bearer t");
}

TEST(HttpClient, MultipartFormIsAPostWhateverTheMethod) {
    mc::test::TempDir dir;
    mc::test::writeTextFile(dir / "skin.png", "PNGDATA");
    FixtureServer srv;
    srv.route("/upload", FixtureRoute::ok("done"));

    http::Request r = requestTo(srv.url("/upload"), "PUT", "not sent");
    r.parts = {
        {"field", "plain value", {}, {}, {}},
        {"file", {}, dir / "skin.png", {}, "image/png"},
        {"renamed", {}, dir / "skin.png", "other.png", {}},
        {"missing", {}, dir / "nope.bin", {}, {}},  // unreadable: sent empty
    };
    http::Response resp = http::request(r);
    EXPECT_EQ(resp.error, "");
    EXPECT_EQ(resp.status, 200);

    auto logged = srv.requests("/upload");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].method, "POST");
    EXPECT_NE(logged[0].header("Content-Type").find("multipart/form-data"), std::string::npos);
    std::map<std::string, mc::test::LoggedPart> parts;
    for (const auto& p : logged[0].parts) parts[p.name] = p;
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts["field"].content, "plain value");
    EXPECT_EQ(parts["field"].fileName, "");
    EXPECT_EQ(parts["file"].content, "PNGDATA");
    EXPECT_EQ(parts["file"].fileName, "skin.png");
    EXPECT_EQ(parts["file"].contentType, "image/png");
    EXPECT_EQ(parts["renamed"].fileName, "other.png");
    EXPECT_EQ(parts["missing"].content, "");
    EXPECT_EQ(parts["missing"].fileName, "nope.bin");
}

TEST(HttpClient, HttpErrorStatusIsNotATransferError) {
    FixtureServer srv;
    srv.route("/missing", FixtureRoute::status(404, "not here"));
    http::Response resp = http::request(requestTo(srv.url("/missing")));
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(resp.body, "not here");
    EXPECT_EQ(resp.error, "");
}

TEST(HttpClient, TransferFailuresComeBackInTheResponse) {
    FixtureServer srv;
    srv.route("/drop", FixtureRoute::dropped());
    FixtureRoute slow = FixtureRoute::ok("late");
    slow.delay = std::chrono::milliseconds(5000);
    srv.route("/slow", slow);

    http::Response dropped = http::request(requestTo(srv.url("/drop")));
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(dropped.error, curlText(CURLE_GOT_NOTHING));

    http::Request r = requestTo(srv.url("/slow"));
    r.timeout = 1;
    auto t0 = Clock::now();
    http::Response timedOut = http::request(r);
    EXPECT_LT(msBetween(t0, Clock::now()), 3000);
    EXPECT_EQ(timedOut.status, 0);
    EXPECT_EQ(timedOut.error, curlText(CURLE_OPERATION_TIMEDOUT));

    // Nothing listens on a port the fixture just gave up.
    int port;
    {
        FixtureServer gone;
        port = gone.port();
    }
    http::Response refused = http::request(requestTo("http://127.0.0.1:" + std::to_string(port) + "/x"));
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.error, curlText(CURLE_COULDNT_CONNECT));
}

TEST(HttpClient, RedirectsAreFollowedUpToTen) {
    FixtureServer srv;
    srv.route("/hop/0", FixtureRoute::ok("arrived"));
    for (int i = 1; i <= 11; ++i) {
        FixtureRoute r = FixtureRoute::redirectTo("/hop/" + std::to_string(i - 1));
        r.headers = {{"X-Hop-" + std::to_string(i), "yes"}};
        srv.route("/hop/" + std::to_string(i), r);
    }

    http::Response ten = http::request(requestTo(srv.url("/hop/10")));
    EXPECT_EQ(ten.error, "");
    EXPECT_EQ(ten.status, 200);
    EXPECT_EQ(ten.body, "arrived");
    EXPECT_EQ(ten.effectiveUrl, srv.url("/hop/0"));
    // Headers of every response of the chain land in one map.
    EXPECT_EQ(ten.headers["x-hop-10"], "yes");
    EXPECT_EQ(ten.headers["x-hop-1"], "yes");

    http::Response eleven = http::request(requestTo(srv.url("/hop/11")));
    EXPECT_EQ(eleven.error, curlText(CURLE_TOO_MANY_REDIRECTS));
    EXPECT_EQ(srv.hits("/hop/0"), 1u);  // only the ten-hop chain got there

    http::Request noFollow = requestTo(srv.url("/hop/3"));
    noFollow.followRedirects = false;
    http::Response first = http::request(noFollow);
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(first.status, 302);
    EXPECT_EQ(first.headers["location"], "/hop/2");
}

TEST(HttpClient, HttpsNeverRedirectsToPlainHttp) {
    mc::test::TempDir dir;
    auto certs = mc::test::makeTestCertificates(dir / "certs");
    ASSERT_FALSE(certs.caFile.empty());
    FixtureServer plain;
    plain.route("/target", FixtureRoute::ok("in the clear"));
    mc::test::TlsFixtureServer tls(certs);
    ASSERT_TRUE(tls.started());
    std::string plainTarget = plain.url("/target");
    tls.server().Get("/down", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plainTarget);
    });
    tls.server().Get("/up", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/secure");
    });
    tls.server().Get("/secure", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("secure", "text/plain");
    });
    CaFileSetting ca(certs.caFile);

    http::Response same = http::request(requestTo(tls.baseUrl() + "/up"));
    EXPECT_EQ(same.error, "");
    EXPECT_EQ(same.body, "secure");

    http::Response down = http::request(requestTo(tls.baseUrl() + "/down"));
    EXPECT_EQ(down.error, curlText(CURLE_UNSUPPORTED_PROTOCOL));
    EXPECT_EQ(plain.hits("/target"), 0u);

    // A plain start may still be sent on to plain addresses.
    FixtureServer other;
    other.route("/r", FixtureRoute::redirectTo(plainTarget));
    EXPECT_EQ(http::request(requestTo(other.url("/r"))).body, "in the clear");
}

// A request that carries a password or a token follows no redirect of any
// kind, to another port, over http or https; the same request without a
// secret is sent on as before.
TEST(HttpClient, ASecretStaysWithItsAddress) {
    FixtureServer srv, elsewhere;
    elsewhere.route("/catch", FixtureRoute::ok("caught"));
    enum class Secret { None, Header, Body };
    for (const int code : {301, 302, 303, 307, 308}) {
        srv.route("/r" + std::to_string(code), FixtureRoute::redirectTo(elsewhere.url("/catch"), code));
        for (const Secret secret : {Secret::Header, Secret::Body, Secret::None}) {
            SCOPED_TRACE(std::to_string(code) + " " + std::to_string(int(secret)));
            http::Request req = requestTo(srv.url("/r" + std::to_string(code)));
            req.method = "POST";
            req.body = R"({"password":"pw"})";
            if (secret == Secret::Header) req.headers = {{"Authorization", "token"}};
            req.carriesSecret = secret == Secret::Body;
            const std::size_t before = elsewhere.hits("/catch");
            const http::Response resp = http::request(req);
            if (secret == Secret::None) {
                EXPECT_EQ(resp.body, "caught");
                EXPECT_EQ(elsewhere.hits("/catch"), before + 1);
                continue;
            }
            EXPECT_EQ(resp.status, code);
            EXPECT_EQ(resp.error, http::kSecretRedirected);
            EXPECT_EQ(resp.body, "");
            EXPECT_EQ(elsewhere.hits("/catch"), before);
        }
    }

    mc::test::TempDir dir;
    auto certs = mc::test::makeTestCertificates(dir / "certs");
    ASSERT_FALSE(certs.caFile.empty());
    mc::test::TlsFixtureServer tls(certs), tlsElsewhere(certs);
    ASSERT_TRUE(tls.started() && tlsElsewhere.started());
    std::atomic<int> caught{0};
    tlsElsewhere.server().Post("/catch", [&](const httplib::Request&, httplib::Response& res) {
        ++caught;
        res.set_content("caught", "text/plain");
    });
    const std::string target = tlsElsewhere.baseUrl() + "/catch";
    tls.server().Post("/r", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(target, 307); });
    CaFileSetting ca(certs.caFile);
    http::Request req = requestTo(tls.baseUrl() + "/r");
    req.method = "POST";
    req.body = R"({"password":"pw"})";
    req.carriesSecret = true;
    EXPECT_EQ(http::request(req).error, http::kSecretRedirected);
    EXPECT_EQ(caught.load(), 0);
}

TEST(HttpClient, UntrustedCertificateFails) {
    mc::test::TempDir dir;
    auto certs = mc::test::makeTestCertificates(dir / "certs");
    ASSERT_FALSE(certs.caFile.empty());
    mc::test::TlsFixtureServer tls(certs);
    ASSERT_TRUE(tls.started());
    tls.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    // No test CA configured: the system bundle does not know it.
    http::Response resp = http::request(requestTo(tls.baseUrl() + "/x"));
    EXPECT_EQ(resp.status, 0);
    EXPECT_EQ(resp.error, curlText(CURLE_PEER_FAILED_VERIFICATION));
}

TEST(HttpClient, CancelStopsTheTransfer) {
    FixtureServer srv;
    FixtureRoute trickle = FixtureRoute::ok(patterned(128 * 1024));
    trickle.trickleChunk = 1024;
    trickle.tricklePause = std::chrono::milliseconds(20);  // ~2.6 s in all
    srv.route("/slow.bin", trickle);
    srv.route("/fast", FixtureRoute::ok("fast"));

    mc::CancelToken preset;
    preset.cancelled = true;
    http::Request r = requestTo(srv.url("/fast"));
    r.cancel = &preset;
    http::Response resp = http::request(r);
    EXPECT_EQ(resp.error, "Отменено");

    mc::CancelToken token;
    std::uint64_t lastTotal = 0;
    http::Request slow = requestTo(srv.url("/slow.bin"));
    slow.cancel = &token;
    slow.progress = [&](std::uint64_t now, std::uint64_t total) {
        lastTotal = total;
        if (now >= 4096) token.cancelled = true;
    };
    auto t0 = Clock::now();
    http::Response stopped = http::request(slow);
    EXPECT_EQ(stopped.error, "Отменено");
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(lastTotal, 128u * 1024);
    EXPECT_LT(msBetween(t0, Clock::now()), 1500);
}

// A stopped transfer is a cancel for every helper that reads the response:
// none of them may turn it into an error text of its own.
TEST(HttpClient, CancelledTransfersStayCancelsInTheHelpers) {
    FixtureServer srv;
    srv.route("/a.json", FixtureRoute::json("{}"));
    mc::CancelToken token;
    token.cancelled = true;
    mc::ScopedCancelToken ambient(&token);  // as inside a job

    http::Response resp = http::get(srv.url("/a.json"));
    EXPECT_TRUE(resp.cancelled);
    EXPECT_THROW(http::failureText(resp), mc::CancelledError);
    EXPECT_THROW(http::throwIfCancelled(resp), mc::CancelledError);
    for (int retries : {0, 2}) {
        EXPECT_THROW(http::getString(srv.url("/a.json"), retries), mc::CancelledError) << retries;
        EXPECT_THROW(http::getJson(srv.url("/a.json"), {}, retries), mc::CancelledError) << retries;
    }
    EXPECT_EQ(srv.hits("/a.json"), 0u);

    // a failure that is no cancel keeps its text
    http::Response refused;
    refused.status = 503;
    EXPECT_FALSE(refused.cancelled);
    EXPECT_NO_THROW(http::throwIfCancelled(refused));
    EXPECT_FALSE(http::failureText(refused).empty());
}

TEST(HttpClient, OutputFile) {
    mc::test::TempDir dir;
    FixtureServer srv;
    std::string content = patterned(300000);
    srv.route("/f.bin", FixtureRoute::ok(content));

    http::Request r = requestTo(srv.url("/f.bin"));
    r.outputPath = dir / "new" / "sub" / "f.bin";  // folders do not exist yet
    http::Response resp = http::request(r);
    EXPECT_EQ(resp.error, "");
    EXPECT_EQ(resp.body, "");
    EXPECT_EQ(mc::util::readFile(r.outputPath).value_or(""), content);

    // A body cut short is a failed transfer; the partial file is left to the caller.
    FixtureRoute cut = FixtureRoute::ok(content);
    cut.cutAfter = 10000;
    srv.route("/cut.bin", cut);
    http::Request c = requestTo(srv.url("/cut.bin"));
    c.outputPath = dir / "cut.bin";
    resp = http::request(c);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.error, curlText(CURLE_PARTIAL_FILE));
    EXPECT_EQ(fs::file_size(c.outputPath), 10000u);

    // A folder where the file should go: nothing is sent.
    fs::create_directories(dir / "blocked");
    r.outputPath = dir / "blocked";
    resp = http::request(r);
    EXPECT_EQ(resp.status, 0);
    EXPECT_EQ(resp.error, "Не удалось открыть файл для записи: " + mc::util::pathToUtf8(dir / "blocked"));
    EXPECT_EQ(srv.hits("/f.bin"), 1u);
}

// A server that sends a little and then almost nothing: every transfer ends
// with the stall error within the (shortened) stall time, none hangs.
TEST(HttpClient, StalledTransfersEndWithinTheStallLimit) {
    FixtureServer srv;
    mc::test::TempDir dir;
    FixtureRoute stalled = FixtureRoute::ok(std::string(256 * 1024, 'x'));
    stalled.trickleChunk = 64;
    stalled.tricklePause = std::chrono::milliseconds(2000);  // 32 bytes a second
    srv.route("/stalled", stalled);
    http::setStallSeconds(1);
    struct Restore {
        ~Restore() { http::setStallSeconds(http::kStallSeconds); }
    } restore;
    const std::string stallText = mc::netFailureText(mc::NetFailure::Stalled);

    http::Request r = requestTo(srv.url("/stalled"));
    r.timeout = 0;  // no whole-transfer limit: only the stall limit can end it
    auto start = Clock::now();
    http::Response resp = http::request(r);
    EXPECT_EQ(resp.error, stallText);
    EXPECT_LT(msBetween(start, Clock::now()), 10000);

    // the single-file download: three attempts, each ended by the limit
    start = Clock::now();
    const std::string err = mc::test::errorOf([&] { http::downloadFile(srv.url("/stalled"), dir / "f.bin", 1ull << 30); });
    EXPECT_NE(err.find(stallText), std::string::npos) << err;
    EXPECT_LT(msBetween(start, Clock::now()), 30000);
    EXPECT_TRUE(mc::test::partFilesBelow(dir.path()).empty());

    // the parallel downloader
    std::vector<mc::DownloadItem> items(1);
    items[0].urls = {srv.url("/stalled")};
    items[0].target = dir / "g.bin";
    start = Clock::now();
    const mc::DownloadResult result = mc::downloadAll(std::move(items), {});
    EXPECT_EQ(result.failed, 1);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0], "g.bin: " + stallText);
    EXPECT_LT(msBetween(start, Clock::now()), 30000);
}

TEST(HttpClient, ConnectionIsReusedByTheThread) {
    FixtureServer srv;
    srv.route("/a", FixtureRoute::ok("a"));
    srv.route("/b", FixtureRoute::ok("b"));
    EXPECT_EQ(http::request(requestTo(srv.url("/a"))).body, "a");
    EXPECT_EQ(http::request(requestTo(srv.url("/b"))).body, "b");
    EXPECT_EQ(http::request(requestTo(srv.url("/a"))).body, "a");
    EXPECT_EQ(srv.connections(), 1u);

    // The kept-alive connection must not leak into child processes.
    int found = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(e.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != srv.port())
            continue;
        ++found;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
    }
    EXPECT_EQ(found, 1);
}

TEST(HttpClient, ManyThreadsAtOnce) {
    http::init();  // share handle in play
    FixtureServer srv;
    for (int i = 0; i < 8; ++i) srv.route("/t" + std::to_string(i), FixtureRoute::ok("body" + std::to_string(i)));
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 10; ++k) {
                auto resp = http::request(requestTo(srv.url("/t" + std::to_string((t + k) % 8))));
                if (resp.error.empty() && resp.body == "body" + std::to_string((t + k) % 8)) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 80);
    // Each thread kept its own connection.
    EXPECT_EQ(srv.connections(), 8u);
}

TEST(HttpClient, SpeedLimitIsHonoured) {
    FixtureServer srv;
    // libcurl reads whatever already sits in the socket at once, so the body
    // has to be well beyond loopback's buffers for the limit to show.
    const std::size_t size = 2 * 1024 * 1024;
    srv.route("/f", FixtureRoute::ok(patterned(size)));
    http::setSpeedLimit(1024 * 1024);
    auto t0 = Clock::now();
    http::Response limited = http::request(requestTo(srv.url("/f")));
    long limitedMs = msBetween(t0, Clock::now());
    http::setSpeedLimit(0);
    EXPECT_EQ(limited.body.size(), size);
    EXPECT_GE(limitedMs, 1000);
    EXPECT_LT(limitedMs, 8000);
}

TEST(HttpClient, UserAgentCanBeReplaced) {
    FixtureServer srv;
    srv.route("/ua", FixtureRoute::ok("x"));
    std::string original = http::userAgent();
    http::setUserAgent("Probe/1");
    http::request(requestTo(srv.url("/ua")));
    http::setUserAgent(original);
    http::request(requestTo(srv.url("/ua")));
    auto logged = srv.requests("/ua");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].header("User-Agent"), "Probe/1");
    EXPECT_EQ(logged[1].header("User-Agent"), original);
}

// Answers DNS-over-HTTPS queries (RFC 8484 wire format): every A question
// with 127.0.0.1, every other question with no records.
void answerDnsQuery(const httplib::Request& req, httplib::Response& res) {
    const std::string& q = req.body;
    if (q.size() < 12) {
        res.status = 400;
        return;
    }
    std::size_t pos = 12;
    while (pos < q.size() && q[pos] != 0) pos += static_cast<unsigned char>(q[pos]) + 1;
    pos += 1;  // end of name
    if (pos + 4 > q.size()) {
        res.status = 400;
        return;
    }
    bool typeA = q[pos] == 0 && q[pos + 1] == 1;
    std::string a = q.substr(0, 2);              // same id
    a += std::string("\x81\x80", 2);           // answer, recursion available, no error
    a += std::string("\x00\x01", 2);           // one question
    a += typeA ? std::string("\x00\x01", 2) : std::string("\x00\x00", 2);
    a += std::string(4, '\0');                  // no authority or additional records
    a += q.substr(12, pos + 4 - 12);             // the question
    if (typeA) {
        a += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
    }
    res.set_content(a, "application/dns-message");
}

TEST(HttpClient, DnsOverHttpsResolvesNames) {
    FixtureServer srv;
    srv.route("/x", FixtureRoute::ok("found by name"));
    // libcurl talks DoH over https only.
    mc::test::TempDir dir;
    auto certs = mc::test::makeTestCertificates(dir / "certs");
    ASSERT_FALSE(certs.caFile.empty());
    mc::test::TlsFixtureServer doh(certs);
    ASSERT_TRUE(doh.started());
    std::atomic<int> queries{0};
    std::string contentType;
    doh.server().Post("/dns-query", [&](const httplib::Request& req, httplib::Response& res) {
        if (queries++ == 0) contentType = req.get_header_value("Content-Type");
        answerDnsQuery(req, res);
    });
    CaFileSetting ca(certs.caFile);
    // A name no system resolver knows.
    std::string url = "http://launcher-fixture.invalid:" + std::to_string(srv.port()) + "/x";

    http::setDohUrl(doh.baseUrl() + "/dns-query");
    http::Response viaDoh = http::request(requestTo(url));
    http::setDohUrl("");
    EXPECT_EQ(viaDoh.error, "");
    EXPECT_EQ(viaDoh.body, "found by name");
    EXPECT_GE(queries.load(), 1);
    EXPECT_EQ(contentType, "application/dns-message");
}

TEST(HttpClient, ShutdownLeavesLiveHandlesWorking) {
    FixtureServer srv;
    srv.route("/x", FixtureRoute::ok("x"));
    http::init();
    EXPECT_EQ(http::request(requestTo(srv.url("/x"))).body, "x");
    std::thread worker([&] { EXPECT_EQ(http::request(requestTo(srv.url("/x"))).body, "x"); });
    worker.join();  // its handle is gone with it
    http::shutdown();  // this thread's handle still holds the share handle
    EXPECT_EQ(http::request(requestTo(srv.url("/x"))).body, "x");
    std::thread late([&] { EXPECT_EQ(http::request(requestTo(srv.url("/x"))).body, "x"); });
    late.join();
    http::init();
    EXPECT_EQ(http::request(requestTo(srv.url("/x"))).body, "x");
}

// ------------------------------------------------------------------ proxy

TEST(HttpProxy, WindowsProxyListTable) {
    struct Case {
        const char* list;
        const char* proxy;
    };
    const Case cases[] = {
        {"http=h:1;https=s:2", "http://s:2"},
        {"https=s:2;http=h:1", "http://s:2"},
        {"http=h:1;ftp=f:3", "http://h:1"},
        {"ftp=f:3", ""},
        {"p:8080;https=s:2", "http://p:8080"},
        {"https=s:2;p:8080", "http://s:2"},
        {"http=h:1;p:8080", "http://p:8080"},
        {"http=h:1;http=h2:9", "http://h2:9"},
        {"socks5://k:1080", "socks5://k:1080"},
        {"https=https://s:2", "https://s:2"},
        {"HTTPS=s:2", ""},              // keys are lower case only
        {"=s:2;a=b=c", ""},             // empty key, two "="
        {";;http=h:1;;", "http://h:1"},  // empty entries skipped
        {"https=", ""},                 // nothing to use
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(http::proxyFromList(c.list), c.proxy) << c.list;
}

TEST(HttpProxy, EnvironmentTable) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::string proxy, noProxy;
    };
    const std::vector<Case> cases = {
        {{}, "", ""},
        {{{"http_proxy", "h:1"}}, "http://h:1", ""},
        {{{"http_proxy", "h:1"}, {"https_proxy", "http://s:2"}}, "http://s:2", ""},
        {{{"HTTPS_PROXY", "s:2"}, {"http_proxy", "h:1"}}, "http://s:2", ""},
        {{{"HTTP_PROXY", "h:1"}}, "", ""},  // ignored, as libcurl does
        {{{"all_proxy", "socks5h://a:1080"}, {"no_proxy", "localhost,.lan"}}, "socks5h://a:1080", "localhost,.lan"},
        {{{"ALL_PROXY", "a:3"}, {"NO_PROXY", "*"}}, "http://a:3", "*"},
        {{{"no_proxy", "localhost"}}, "", ""},  // no proxy, nothing to bypass
        {{{"https_proxy", ""}, {"http_proxy", "h:1"}}, "http://h:1", ""},
    };
    for (const auto& c : cases) {
        auto cfg = http::proxyFromEnvironment([&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(cfg.proxy, c.proxy);
        EXPECT_EQ(cfg.noProxy, c.noProxy);
    }
}

TEST(HttpProxy, SystemProxyIsUsedAndLoggedWithoutCredentials) {
    mc::test::TempDataDir data;
    FixtureServer proxySrv;
    FixtureServer target;
    target.route("/direct", FixtureRoute::ok("direct"));
    std::string viaUrl = target.url("/via?key=secret");
    proxySrv.route(target.url("/via"), FixtureRoute::ok("through the proxy"));

    std::string proxyAuthority = "127.0.0.1:" + std::to_string(proxySrv.port());
    ::setenv("http_proxy", ("http://user:hunter2@" + proxyAuthority).c_str(), 1);
    http::init();
    ::unsetenv("http_proxy");

    EXPECT_EQ(http::proxy().proxy, "http://user:hunter2@" + proxyAuthority);
    http::Response via = http::request(requestTo(viaUrl));
    EXPECT_EQ(via.body, "through the proxy");
    auto logged = proxySrv.requests(target.url("/via"));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].query, "key=secret");
    EXPECT_FALSE(logged[0].header("Proxy-Authorization").empty());

    http::Request bypass = requestTo(target.url("/direct"));
    bypass.noProxy = true;
    EXPECT_EQ(http::request(bypass).body, "direct");
    EXPECT_EQ(target.hits("/direct"), 1u);

    std::string log = data.readLog();
    EXPECT_NE(log.find("Using system proxy http://" + proxyAuthority), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    EXPECT_NE(log.find("libcurl "), std::string::npos);
    EXPECT_NE(log.find("http2=yes"), std::string::npos);

    // no_proxy sends matching hosts direct.
    ::setenv("http_proxy", ("http://" + proxyAuthority).c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    http::init();
    ::unsetenv("http_proxy");
    ::unsetenv("no_proxy");
    EXPECT_EQ(http::request(requestTo(target.url("/direct"))).body, "direct");
    EXPECT_EQ(target.hits("/direct"), 2u);

    http::init();  // back to direct connections for the other tests
    EXPECT_EQ(http::proxy().proxy, "");
    EXPECT_EQ(http::request(requestTo(target.url("/direct"))).body, "direct");
    EXPECT_EQ(target.hits("/direct"), 3u);
}

TEST(HttpRedact, UrlTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"https://host/a?key=1#x", "https://host/a"},
        {"https://u:p@host:8080/a", "https://host:8080/a"},
        {"http://user@host", "http://host"},
        {"http://u:p@ss@host/x", "http://host/x"},
        {"https://host/path/with@at", "https://host/path/with@at"},
        {"https://host/a#frag", "https://host/a"},
        {"https://host?x=1", "https://host"},
        {"https://host/a?b=c@d", "https://host/a"},
        {"u:p@proxy:3128", "proxy:3128"},
        {"proxy:3128", "proxy:3128"},
        {"https://api.example/v1/search?q=x&api_key=SECRET", "https://api.example/v1/search"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(http::redactUrl(c.in), c.out) << c.in;
}

// ------------------------------------------------------------------ fetch helpers

TEST(HttpFetch, GetStringRetriesWithGrowingWaits) {
    FixtureServer srv;
    srv.route("/err", FixtureRoute::status(500));
    std::string url = srv.url("/err?token=abc");
    try {
        http::getString(url, 2);
        FAIL() << "no exception";
    } catch (const mc::HttpError& e) {
        EXPECT_EQ(e.status, 500);
        EXPECT_EQ(std::string(e.what()), mc::httpStatusMessage(500) + " (" + srv.url("/err") + ")");  // query left out
    }
    auto logged = srv.requests("/err");
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_GE(msBetween(logged[0].time, logged[1].time), 400);
    EXPECT_GE(msBetween(logged[1].time, logged[2].time), 800);
}

TEST(HttpFetch, GetStringSucceedsAfterAFailure) {
    FixtureServer srv;
    srv.route("/flaky", {.statuses = {503, 200}, .body = "finally"});
    EXPECT_EQ(http::getString(srv.url("/flaky"), 2), "finally");
    EXPECT_EQ(srv.hits("/flaky"), 2u);
}

TEST(HttpFetch, FinalStatusesStopAtOnce) {
    struct Case {
        int status;
        bool json;
        std::size_t requests;
    };
    const Case cases[] = {
        {404, false, 1}, {500, false, 2},
        {400, true, 1}, {401, true, 1}, {403, true, 1}, {404, true, 1},
        {410, true, 2}, {402, true, 2},
    };
    FixtureServer srv;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.json ? " json" : " string"));
        std::string path = "/s" + std::to_string(c.status) + (c.json ? "j" : "s");
        srv.route(path, FixtureRoute::status(c.status));
        try {
            if (c.json)
                http::getJson(srv.url(path), {}, 1);
            else
                http::getString(srv.url(path), 1);
            ADD_FAILURE() << "no exception";
        } catch (const mc::HttpError& e) {
            EXPECT_EQ(e.status, c.status);
            EXPECT_EQ(std::string(e.what()), mc::httpStatusMessage(c.status) + " (" + srv.url(path) + ")");
        }
        EXPECT_EQ(srv.hits(path), c.requests);
    }
}

TEST(HttpFetch, NegativeRetriesSendNothing) {
    FixtureServer srv;
    srv.route("/x", FixtureRoute::ok("x"));
    for (bool json : {false, true}) {
        try {
            if (json)
                http::getJson(srv.url("/x"), {}, -1);
            else
                http::getString(srv.url("/x"), -1);
            ADD_FAILURE() << "no exception";
        } catch (const mc::HttpError& e) {
            EXPECT_EQ(e.status, 0);
            EXPECT_EQ(std::string(e.what()), " (" + srv.url("/x") + ")");
        }
    }
    EXPECT_EQ(srv.hits("/x"), 0u);
}

TEST(HttpFetch, GetJson) {
    FixtureServer srv;
    srv.route("/good", {.statuses = {500, 200}, .body = R"({"versions":[1,2]})", .contentType = "application/json"});
    srv.route("/html", FixtureRoute::ok("<html>maintenance</html>", "text/html"));

    auto j = http::getJson(srv.url("/good"), {{"X-Api-Key", "k"}}, 2);
    EXPECT_EQ(j["versions"], nlohmann::json({1, 2}));
    auto logged = srv.requests("/good");
    ASSERT_EQ(logged.size(), 2u);
    for (const auto& r : logged) EXPECT_EQ(r.header("X-Api-Key"), "k");  // every attempt

    try {
        http::getJson(srv.url("/html"), {}, 1);
        FAIL() << "no exception";
    } catch (const mc::HttpError& e) {
        EXPECT_EQ(e.status, 200);
        EXPECT_TRUE(mc::util::startsWith(e.what(), "Сервер прислал повреждённые данные (")) << e.what();
    }
    EXPECT_EQ(srv.hits("/html"), 2u);

    // A connection failure has no status.
    srv.route("/drop", FixtureRoute::dropped());
    try {
        http::getJson(srv.url("/drop"), {}, 0);
        FAIL() << "no exception";
    } catch (const mc::HttpError& e) {
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(std::string(e.what()), curlText(CURLE_GOT_NOTHING) + " (" + srv.url("/drop") + ")");
    }
}

TEST(HttpFetch, ParseJsonIsStrict) {
    http::Response r;
    r.body = R"({"a":1})";
    EXPECT_EQ(http::parseJson(r)["a"], 1);
    r.body = R"({"a":1} trailing)";
    EXPECT_THROW(http::parseJson(r), nlohmann::json::parse_error);
    r.body = "";
    EXPECT_THROW(http::parseJson(r), nlohmann::json::parse_error);
}

TEST(HttpFetch, PostJsonAndPostForm) {
    FixtureServer srv;
    srv.route("/api", FixtureRoute::json(R"({"success":true})"));
    srv.route("/token", FixtureRoute::json(R"({"access_token":"t"})"));

    nlohmann::json body = {{"name", "Игрок"}, {"list", {1, 2}}};
    http::Response resp = http::postJson(srv.url("/api"), body, {{"Authorization", "tok"}}, 10);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(http::parseJson(resp)["success"], true);
    auto logged = srv.requests("/api");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].method, "POST");
    EXPECT_EQ(logged[0].body, R"({"list":[1,2],"name":"Игрок"})");
    EXPECT_EQ(logged[0].header("Content-Type"), "application/json");
    EXPECT_EQ(logged[0].header("Accept"), "application/json");
    EXPECT_EQ(logged[0].header("Authorization"), "tok");

    nlohmann::json bad = {{"name", std::string("\xff\xfe")}};
    EXPECT_THROW(http::postJson(srv.url("/api"), bad), nlohmann::json::type_error);
    EXPECT_EQ(srv.hits("/api"), 1u);

    resp = http::postForm(srv.url("/token"), "grant_type=x&code=y", {{"Content-Type", "text/x-caller"}});
    EXPECT_EQ(resp.status, 200);
    logged = srv.requests("/token");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].body, "grant_type=x&code=y");
    auto range = logged[0].headers.equal_range("Content-Type");
    std::vector<std::string> types;
    for (auto it = range.first; it != range.second; ++it) types.push_back(it->second);
    EXPECT_EQ(types, (std::vector<std::string>{"text/x-caller", "application/x-www-form-urlencoded"}));
}

// ------------------------------------------------------------------ downloadFile

constexpr std::uint64_t kAnySize = 1ull << 30;

TEST(HttpDownload, WritesThroughPartAndReplacesTheDestination) {
    mc::test::TempDir dir;
    FixtureServer srv;
    std::string content = patterned(200000);
    srv.route("/f.jar", FixtureRoute::ok(content));
    fs::path dest = dir / "cache" / "f.jar";
    mc::test::writeTextFile(dest, "old contents");

    std::uint64_t seen = 0, total = 0;
    std::string upper = mc::hash::sha1Hex(content);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    http::downloadFile(srv.url("/f.jar"), dest, kAnySize, upper, [&](std::uint64_t now, std::uint64_t all) {
        seen = now;
        total = all;
        // Never written in place: the destination keeps its old bytes meanwhile.
        EXPECT_EQ(mc::util::readFile(dest).value_or(""), "old contents");
    });
    EXPECT_EQ(mc::util::readFile(dest).value_or(""), content);
    EXPECT_TRUE(mc::test::partFilesBelow(dir / "cache").empty());
    EXPECT_EQ(seen, content.size());
    EXPECT_EQ(total, content.size());

    // Without a SHA-1 nothing is tested.
    fs::path plain = dir / "plain.bin";
    http::downloadFile(srv.url("/f.jar"), plain, kAnySize);
    EXPECT_EQ(mc::util::readFile(plain).value_or(""), content);
}

TEST(HttpDownload, WrongChecksumIsFetchedAgainAtOnceThenFails) {
    mc::test::TempDir dir;
    FixtureServer srv;
    srv.route("/f.bin", FixtureRoute::ok("not what was announced"));
    fs::path dest = dir / "f.bin";
    mc::test::writeTextFile(dest, "previous good copy");
    std::string url = srv.url("/f.bin");
    try {
        http::downloadFile(url, dest, kAnySize, mc::hash::sha1Hex("the real thing"));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Ошибка загрузки " + url + ": Контрольная сумма не совпала");
    }
    auto logged = srv.requests("/f.bin");
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_LT(msBetween(logged[0].time, logged[2].time), 1000);  // back to back, not 500 + 1000 ms
    EXPECT_TRUE(mc::test::partFilesBelow(dir.path()).empty());
    EXPECT_EQ(mc::util::readFile(dest).value_or(""), "previous good copy");
}

TEST(HttpDownload, NotFoundEndsAtOnce) {
    mc::test::TempDir dir;
    FixtureServer srv;
    srv.route("/gone", FixtureRoute::status(404, "nope"));
    std::string url = srv.url("/gone?api_key=SECRET");
    try {
        http::downloadFile(url, dir / "x.zip", kAnySize);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Ошибка загрузки " + srv.url("/gone") + ": " + mc::httpStatusMessage(404));
    }
    EXPECT_EQ(srv.hits("/gone"), 1u);
    EXPECT_TRUE(mc::test::partFilesBelow(dir.path()).empty());
    EXPECT_FALSE(fs::exists(dir / "x.zip"));
}

TEST(HttpDownload, DroppedConnectionsAreRetriedAfterWaits) {
    mc::test::TempDir dir;
    FixtureServer srv;
    srv.route("/f", {.statuses = {0, 500, 200}, .body = "third time"});
    http::downloadFile(srv.url("/f"), dir / "f", kAnySize);
    EXPECT_EQ(mc::util::readFile(dir / "f").value_or(""), "third time");
    auto logged = srv.requests("/f");
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_GE(msBetween(logged[0].time, logged[1].time), 500);
    EXPECT_GE(msBetween(logged[1].time, logged[2].time), 1000);
}

TEST(HttpDownload, CancelLeavesNothingBehind) {
    mc::test::TempDir dir;
    FixtureServer srv;
    FixtureRoute trickle = FixtureRoute::ok(patterned(256 * 1024));
    trickle.trickleChunk = 4096;
    trickle.tricklePause = std::chrono::milliseconds(40);  // ~2.6 s in all
    srv.route("/big", trickle);

    mc::CancelToken token;
    fs::path dest = dir / "big.bin";
    auto t0 = Clock::now();
    EXPECT_THROW(http::downloadFile(srv.url("/big"), dest, kAnySize, {},
                                    [&](std::uint64_t now, std::uint64_t) {
                                        if (now >= 16384) token.cancelled = true;
                                    },
                                    &token),
                 mc::CancelledError);
    EXPECT_LT(msBetween(t0, Clock::now()), 1500);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_TRUE(mc::test::partFilesBelow(dir.path()).empty());
    EXPECT_EQ(srv.hits("/big"), 1u);

    // Set before the call: no request at all.
    EXPECT_THROW(http::downloadFile(srv.url("/big"), dest, kAnySize, {}, {}, &token), mc::CancelledError);
    EXPECT_EQ(srv.hits("/big"), 1u);
}

// A body past the caller's maximum stops there, announced or not, and is not
// fetched again: a server cannot fill the disk behind a "successful" download.
TEST(HttpDownload, BodyPastTheMaximumEndsAtOnce) {
    mc::test::TempDir dir;
    FixtureServer srv;
    const std::string body = patterned(3 << 20);
    srv.route("/announced", FixtureRoute::ok(body));
    FixtureRoute unannounced;
    unannounced.handler = [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
            const std::size_t n = std::min<std::size_t>(64 * 1024, body.size() - offset);
            if (n == 0) sink.done();
            else sink.write(body.data() + offset, n);
            return true;
        });
    };
    srv.route("/chunked", unannounced);
    for (const std::string path : {"/announced", "/chunked"}) {
        SCOPED_TRACE(path);
        const fs::path dest = dir / "out.bin";
        try {
            http::downloadFile(srv.url(path), dest, 1u << 20);
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Ошибка загрузки " + srv.url(path) + ": " + http::kBodyTooLarge);
        }
        EXPECT_EQ(srv.hits(path), 1u);
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_TRUE(mc::test::partFilesBelow(dir.path()).empty());
    }
    // Exactly the maximum is fine.
    http::downloadFile(srv.url("/chunked"), dir / "exact.bin", body.size());
    EXPECT_EQ(mc::util::readFile(dir / "exact.bin").value_or(""), body);
}

// ------------------------------------------------------------------ HTTP/2

TEST(HttpTls, Http2MultiplexesOverOneConnection) {
    if (!mc::test::NghttpdServer::available()) GTEST_SKIP() << "nghttpd is not installed";
    mc::test::TempDir dir;
    const int files = 6;
    std::vector<std::string> contents;
    for (int i = 0; i < files; ++i) {
        contents.push_back(patterned(150000 + static_cast<std::size_t>(i) * 1000));
        mc::test::writeTextFile(dir / "docs" / ("f" + std::to_string(i)), contents.back());
    }
    mc::test::NghttpdServer h2(dir / "docs", dir / "work");
    ASSERT_TRUE(h2.started()) << h2.log();
    CaFileSetting ca(h2.caFile());

    // The client itself: TLS checked against the test CA, HTTP/2 negotiated,
    // one connection for successive requests of a thread.
    for (int i = 0; i < 3; ++i) {
        http::Response r = http::get(h2.baseUrl() + "/f" + std::to_string(i));
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, contents[static_cast<std::size_t>(i)]);
    }
    int afterClient = h2.connections();

    // Transfers running at once on one multi handle, configured like the
    // parallel downloader's, share a single connection.
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    std::vector<CURL*> easies;
    std::vector<std::string> bodies(files);
    auto sink = +[](char* data, size_t size, size_t n, void* user) -> size_t {
        static_cast<std::string*>(user)->append(data, size * n);
        return size * n;
    };
    for (int i = 0; i < files; ++i) {
        CURL* e = curl_easy_init();
        http::applyCommonOptions(e);
        std::string url = h2.baseUrl() + "/f" + std::to_string(i);
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sink);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &bodies[static_cast<std::size_t>(i)]);
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
        curl_multi_add_handle(multi, e);
        easies.push_back(e);
    }
    int running = 1;
    int maxRunning = 0;
    std::vector<CURLcode> results(files, CURLE_AGAIN);
    while (running > 0) {
        curl_multi_perform(multi, &running);
        maxRunning = std::max(maxRunning, running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            const auto at = std::find(easies.begin(), easies.end(), m->easy_handle);
            if (m->msg == CURLMSG_DONE && at != easies.end()) results[std::size_t(at - easies.begin())] = m->data.result;
        }
        if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    long connects = 0;
    std::vector<int> stalled;  // ended by the stall guard
    for (int i = 0; i < files; ++i) {
        CURL* e = easies[static_cast<std::size_t>(i)];
        long version = 0, n = 0, code = 0;
        curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
        curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &n);
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
        EXPECT_EQ(version, CURL_HTTP_VERSION_2_0);
        EXPECT_EQ(code, 200);
        const std::size_t k = static_cast<std::size_t>(i);
        connects += n;
        curl_multi_remove_handle(multi, e);
        curl_easy_cleanup(e);
        if (results[k] == CURLE_OPERATION_TIMEDOUT) {
            stalled.push_back(i);
            continue;
        }
        EXPECT_EQ(results[k], CURLE_OK) << "f" << i << ": " << curl_easy_strerror(results[k]);
        EXPECT_TRUE(bodies[k] == contents[k]) << "f" << i << ": " << bodies[k].size() << " of " << contents[k].size()
                                              << " bytes, first difference at "
                                              << std::mismatch(bodies[k].begin(), bodies[k].end(),
                                                               contents[k].begin(), contents[k].end())
                                                         .first -
                                                     bodies[k].begin();
    }
    curl_multi_cleanup(multi);
    EXPECT_EQ(maxRunning, files);
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(afterClient, 1) << h2.log().substr(0, 2000);
    EXPECT_EQ(h2.connections(), afterClient + 1);

    // Debian 12's libcurl (7.88.1) can leave the last frame of one of several
    // streams unread on a busy machine although the server sent it whole; the
    // stall guard then ends that transfer and the downloader asks again, which
    // must bring the file whole.
    for (int i : stalled) {
        const std::size_t k = static_cast<std::size_t>(i);
        std::printf("f%d: libcurl stalled after %zu of %zu bytes; fetched again\n", i, bodies[k].size(),
                    contents[k].size());
        http::Response again = http::get(h2.baseUrl() + "/f" + std::to_string(i));
        EXPECT_EQ(again.status, 200);
        EXPECT_TRUE(again.body == contents[k]) << "f" << i << " fetched again: " << again.body.size() << " bytes";
    }
}

namespace mc {

// A deeply nested answer is refused like any malformed one, before the parser
// recurses into it.
TEST(HttpFetch, DeeplyNestedAnswersAreRefused) {
    test::FixtureServer srv;
    srv.route("/deep.json", test::FixtureRoute::json(std::string(100000, '[') + std::string(100000, ']')));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_ANY_THROW(http::getJson(srv.url("/deep.json"), {}, 1));
    http::Response resp;
    resp.body = std::string(300, '{');
    EXPECT_THROW(http::parseJson(resp), nlohmann::json::parse_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

} // namespace mc

namespace mc {
namespace {

// A handler streaming up to `total` bytes of 'x' (chunked, or with the length
// announced); `sent` counts what actually left the server.
test::FixtureRoute endless(std::uint64_t total, bool announce, std::shared_ptr<std::atomic<std::uint64_t>> sent) {
    return test::FixtureRoute::streamed(total, announce, std::move(sent), "application/json");
}

} // namespace

// An in-memory body stops at its cap: a 1 GiB answer to a JSON request costs
// no more than the cap, announced or not.
TEST(HttpClient, OversizedBodiesStopEarly) {
    for (bool announce : {false, true}) {
        SCOPED_TRACE(announce ? "length announced" : "chunked");
        test::FixtureServer srv;
        auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
        srv.route("/huge.json", endless(1ull << 30, announce, sent));
        http::Request req;
        req.url = srv.url("/huge.json");
        const http::Response resp = http::request(req);
        EXPECT_EQ(resp.error, http::kBodyTooLarge);
        EXPECT_TRUE(resp.body.empty());
        EXPECT_LT(sent->load(), 256ull << 20);

        // A caller that needs more raises the cap; smaller answers pass.
        srv.route("/small.json", endless(3 << 20, announce, sent));
        req.url = srv.url("/small.json");
        req.maxBodyBytes = 2 << 20;
        EXPECT_EQ(http::request(req).error, http::kBodyTooLarge);
        req.maxBodyBytes = 4 << 20;
        const http::Response ok = http::request(req);
        EXPECT_EQ(ok.error, "");
        EXPECT_EQ(ok.body.size(), 3u << 20);
    }
}

// A link planted at "<target>.part" is replaced, never written through.
TEST(HttpFetch, PartFileLinkIsNotFollowed) {
    test::TempDir dir;
    test::FixtureServer srv;
    srv.route("/f.jar", test::FixtureRoute::ok("payload"));
    test::writeTextFile(dir / "victim.txt", "keep");
    const fs::path dest = dir / "out" / "f.jar";
    fs::create_directories(dest.parent_path());
    fs::create_symlink(dir / "victim.txt", dest.string() + ".part");
    http::downloadFile(srv.url("/f.jar"), dest, kAnySize);
    EXPECT_EQ(util::readFile(dir / "victim.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(dest));
    EXPECT_EQ(util::readFile(dest), "payload");

    // The same for a plain request with an output file.
    fs::create_symlink(dir / "victim.txt", dir / "out" / "direct.bin");
    http::Request req;
    req.url = srv.url("/f.jar");
    req.outputPath = dir / "out" / "direct.bin";
    EXPECT_EQ(http::request(req).error, "");
    EXPECT_EQ(util::readFile(dir / "victim.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / "out" / "direct.bin"));
}

// The proxy address in the log never carries its password, whatever it holds.
TEST(HttpRedact, ProxyPasswordsNeverShow) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://user:secret@proxy:3128", "http://proxy:3128"},
        {"http://user:se%2Fcret@proxy:3128", "http://proxy:3128"},
        {"http://user:sec/ret@proxy:3128", "http://(unreadable address)"},
        {"http://user:sec#ret@proxy:3128", "http://(unreadable address)"},
        {"http://user:s@cret@proxy:3128", "http://(unreadable address)"},
        {"socks5h://user:secret@proxy:1080", "socks5h://proxy:1080"},
        {"user:secret@proxy:3128", "http://proxy:3128"},
        {"http://proxy:3128/", "http://proxy:3128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string out = http::redactProxy(c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(out.find("cret"), std::string::npos);
    }
}

} // namespace mc
