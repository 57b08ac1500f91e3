/*
 * Checks the layer that the other backend calls rest on: how addresses are built from the
 * server_url setting, how an answer becomes success or an error text, which token is chosen and
 * how it is stored. It then checks that a credential goes neither over plain http to a remote host
 * nor along a redirect. Most tests set a value and call one function directly; those that need a
 * connection use a local fixture server. The redirect test runs whole account and network calls
 * through the fake backend.
 */
#include <gtest/gtest.h>

#include "core/base/user_message.h"

#include "accounts/secret_box.h"
#include "online/accounts.h"
#include "online/backend.h"
#include "online/networks.h"
#include "online_test_util.h"
#include "support/fixture_server.h"

#include <functional>

using namespace online_test;

namespace {

using FrameTest = OnlineTest;

} // namespace

// Every trailing slash goes, so "///" ends as an empty string. An empty string is kept as the
// user's value, while a number or null falls back to the built-in address.
TEST_F(FrameTest, BaseAddressTrimsTrailingSlashes) {
    // The stored value is JSON and not a string, so that settings of the wrong type can be tried
    // as well.
    struct Case { json stored; std::string base; };
    const Case cases[] = {
        {"https://h/x/", "https://h/x"},
        {"https://h/x///", "https://h/x"},
        {"https://h/x", "https://h/x"},
        {"", ""},
        {"///", ""},
        {42, "https://olvane.ru/olvane"},
        {nullptr, "https://olvane.ru/olvane"},
    };
    for (const Case& c : cases) {
        settings.set("server_url", c.stored);
        EXPECT_EQ(mc::backend::baseUrl(), c.base) << c.stored;
    }
}

// A lower-case https base becomes wss and the path stays in front of /p2p-ws/. The loopback cases
// end at port 5001 with no path, whether the base named port 5000, added a path or had no port.
// Another host keeps its own port, as h:8080 shows.
TEST_F(FrameTest, SignallingAndRawSkinAddresses) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/olvane", "wss://h/olvane/p2p-ws/"},
        {"http://127.0.0.1:5000", "ws://127.0.0.1:5001"},
        {"http://127.0.0.1:5000/olvane", "ws://127.0.0.1:5001"},
        {"http://localhost", "ws://localhost:5001"},
        {"http://h:8080", "ws://h:8080/p2p-ws/"},
        {"h:8080", "ws://h:8080/p2p-ws/"},
        {"localhost:5000", "ws://localhost:5001"},
        {"HTTPS://h", "ws://h/p2p-ws/"},
    };
    for (const auto& [base, url] : cases) {
        // The added slash must be trimmed before the suffix is joined, or the result would hold
        // "//p2p-ws/".
        settings.set("server_url", std::string(base) + "/");
        EXPECT_EQ(mc::backend::p2pSignalUrl(), url) << base;
    }

    settings.set("server_url", "https://h/olvane");
    // An empty name is replaced by a default one, so the address still ends in a player name.
    EXPECT_EQ(mc::backend::skinRawUrl(""), "https://h/olvane/api/skin/raw/MHF_Steve");
    EXPECT_EQ(mc::backend::skinRawUrl("Dr Who"), "https://h/olvane/api/skin/raw/Dr%20Who");
    // The name has to remain one path segment. Unescaped, the slash would start another segment
    // and the question mark would start a query.
    EXPECT_EQ(mc::backend::skinRawUrl("a/b?c"), "https://h/olvane/api/skin/raw/a%2Fb%3Fc");
}

// A boolean success field outranks the HTTP status, so a 500 that says true still passes. A JSON
// object without a usable success or error field of the right type falls back to a text built from
// the status. Status 0 means that no answer came, and the transport's own text is used.
TEST_F(FrameTest, EnvelopeReading) {
    struct Case { mc::http::Response resp; bool ok; std::string error; };
    const Case cases[] = {
        {answer(500, R"({"success":true})"), true, "untouched"},
        {answer(200, R"({"success":false})"), false, mc::httpStatusMessage(200)},
        {answer(403, R"({"success":false,"error":"Нет доступа"})"), false, "Нет доступа"},
        {answer(404, R"({})"), false, mc::httpStatusMessage(404)},
        {answer(502, "<html>Bad gateway</html>"), false, "Сервер недоступен (HTTP 502)"},
        {answer(429, "<html>Too Many Requests</html>"), false, "Слишком много запросов, попробуйте позже (HTTP 429)"},
        {answer(200, R"({"success":"yes"})"), false, "Сервер недоступен (HTTP 200)"},
        {answer(200, R"({"success":false,"error":7})"), false, "Сервер недоступен (HTTP 200)"},
        {answer(200, R"([true])"), false, "Сервер недоступен (HTTP 200)"},
        {answer(200, ""), false, "Сервер недоступен (HTTP 200)"},
        {answer(0, "", "Couldn't connect to server"), false, "Couldn't connect to server"},
    };
    for (const Case& c : cases) {
        // A recognisable start value shows that a successful check leaves the caller's error
        // string alone and does not clear it.
        std::string error = "untouched";
        EXPECT_EQ(mc::backend::checkResponse(c.resp, error), c.ok) << c.resp.body;
        EXPECT_EQ(error, c.error) << c.resp.body;
    }

    // A real refused connection carries the HTTP client's own text.
    mc::test::FixtureServer srv;
    srv.route("/gone", mc::test::FixtureRoute::dropped());
    std::string error;
    EXPECT_FALSE(mc::backend::checkResponse(mc::http::get(srv.url("/gone")), error));
    EXPECT_FALSE(error.empty());
    // The exact wording belongs to the HTTP client, so the test asks only for some text that is
    // not the launcher's "server unavailable" message.
    EXPECT_EQ(error.find("Сервер недоступен"), std::string::npos) << error;
}

TEST_F(FrameTest, TokenChoice) {
    // No token anywhere: no header at all.
    EXPECT_EQ(mc::backend::currentToken(), "");
    EXPECT_TRUE(mc::backend::authHeaders().empty());
    // An explicit token needs no stored one, and it is sent as it is, without a scheme word such
    // as Bearer in front.
    EXPECT_EQ(mc::backend::authHeaders("explicit"), (mc::http::Headers{{"Authorization", "explicit"}}));

    mc::backend::setStoredToken("WIDE-1");
    mc::Profile linked = addProfile("Linked");
    linked.lanAccount = {"LINKED-1", "l", "Linked"};
    store.upsert(linked);
    mc::Profile plain = addProfile("Plain");

    struct Case { std::string current; std::string token; };
    // The selected profile's own token comes first. With no selection, a profile without a link or
    // an id that no longer exists, the launcher-wide token is used.
    const Case cases[] = {
        {"", "WIDE-1"},
        {linked.id, "LINKED-1"},  // wins over profile_token
        {plain.id, "WIDE-1"},
        {"deleted-profile", "WIDE-1"},
    };
    for (const Case& c : cases) {
        settings.set("mc_profile_id", c.current);
        EXPECT_EQ(mc::backend::currentToken(), c.token) << c.current;
        EXPECT_EQ(mc::backend::authHeaders(), (mc::http::Headers{{"Authorization", c.token}})) << c.current;
        EXPECT_EQ(mc::backend::authHeaders("explicit")[0].second, "explicit");
    }
    // The last case left "deleted-profile" selected, so these results come from the given id and
    // not from the current selection.
    EXPECT_EQ(mc::backend::tokenForProfile(linked.id), "LINKED-1");
    EXPECT_EQ(mc::backend::tokenForProfile(plain.id), "WIDE-1");
}

TEST_F(FrameTest, StoredTokenIsProtectedAndAlwaysSaved) {
    mc::backend::setStoredToken("SECRET-TOKEN-1");
    EXPECT_EQ(mc::backend::storedToken(), "SECRET-TOKEN-1");
    EXPECT_TRUE(mc::secret::isProtected(storedSetting("profile_token")));
    EXPECT_EQ(settingsText().find("SECRET-TOKEN-1"), std::string::npos);
    EXPECT_NE(settingsText().find("enc1:"), std::string::npos);

    // Storing the same value again still rewrites the file.
    std::filesystem::remove(data / "launcher_settings.json");
    // The file was just removed, so a store that skipped unchanged values would leave it missing.
    mc::backend::setStoredToken("SECRET-TOKEN-1");
    EXPECT_TRUE(std::filesystem::exists(data / "launcher_settings.json"));

    // A plain value from before protection is used as it is; the next store protects it.
    settings.set("profile_token", "LEGACY-PLAIN");
    EXPECT_EQ(mc::backend::storedToken(), "LEGACY-PLAIN");
    // Reading a plain value does not convert it. Storing what was read is the step that replaces
    // the clear text on disk.
    mc::backend::setStoredToken(mc::backend::storedToken());
    EXPECT_TRUE(mc::secret::isProtected(storedSetting("profile_token")));
    EXPECT_EQ(settingsText().find("LEGACY-PLAIN"), std::string::npos);

    // Protected but not openable (key gone), or not a string: empty.
    settings.set("profile_token", "enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    // The prefix marks the value as protected, so a failure to open it gives an empty token.
    // Returning the text as it stands, as for the plain value above, would send the protected form
    // to the server.
    EXPECT_EQ(mc::backend::storedToken(), "");
    settings.set("profile_token", 12);
    EXPECT_EQ(mc::backend::storedToken(), "");

    // Empty is kept as an empty string, not erased.
    mc::backend::setStoredToken("");
    EXPECT_EQ(mc::Settings::instance().get("profile_token"), json(""));
}

TEST_F(FrameTest, CredentialsNeverTravelInClearToAnotherHost) {
    const std::pair<const char*, bool> cases[] = {
        {"https://example.org/olvane/api", true},
        {"http://127.0.0.1:5000/api", true},
        {"http://localhost/api", true},
        {"http://LOCALHOST:1/api", true},
        {"http://[::1]:8/api", true},
        {"/api/profile/me", true},
        {"http://example.org/api", false},
        {"http://127.0.0.1.evil.org/api", false},
        {"http://localhost.evil.org/api", false},
        {"http://127.0.0.1@evil.org/api", false},
        {"example.org:8080/api", false},
        {"ftp://example.org/api", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(mc::backend::credentialsAllowed(url), allowed) << url;

    // A token request to a plain-http remote base is refused before any connection.
    mc::test::FixtureServer srv;
    srv.route("/api", mc::test::FixtureRoute::json(R"({"success":true})"));
    mc::http::Request req;
    // The host begins with "localhost" but is a different name, so a prefix comparison would let
    // it through. Names under .invalid are reserved and do not resolve.
    req.url = "http://localhost.invalid:" + std::to_string(srv.port()) + "/api";
    req.headers = {{"Authorization", "T"}};
    mc::http::Response r = mc::backend::send(req);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, mc::backend::kInsecureServerError);
    // No Authorization header is given here; the secret is the password in the body, so the
    // refusal cannot depend on the header alone.
    r = mc::backend::sendJson("http://example.invalid/api", json{{"password", "p"}}, {}, 5, true);
    EXPECT_EQ(r.error, mc::backend::kInsecureServerError);
    // Without a credential the same address is simply tried.
    req.headers.clear();
    // The request may still fail because the name does not resolve. What matters is that the
    // failure is not the refusal meant for credentials.
    EXPECT_NE(mc::backend::send(req).error, mc::backend::kInsecureServerError);
    // Loopback goes through with the raw token.
    req.url = srv.url("/api");
    req.headers = {{"Authorization", "T"}};
    EXPECT_EQ(mc::backend::send(req).status, 200);
    EXPECT_EQ(srv.requests("/api").back().header("Authorization"), "T");
}

namespace {

using RedirectTest = BackendTest;

} // namespace

// Every call that carries a password or a token, answered with a redirect of
// each kind to another origin: nothing reaches it, and the user is told why.
TEST_F(RedirectTest, ASecretNeverFollowsARedirect) {
    // A second server on its own port is another origin. Its answer is a valid success, so a call
    // that followed the redirect would not end with the expected error.
    mc::test::FixtureServer elsewhere;
    elsewhere.route("/catch", mc::test::FixtureRoute::json(R"({"success":true,"token":"T","login":"x"})"));
    const auto account = fake.addAccount("alice", "pw-a", "Alice");
    struct Call {
        const char* name;
        std::string path;
        std::function<std::string()> run;  // the error the user gets
    };
    const std::vector<Call> calls = {
        {"sign-in", "/api/profile/login", [] { return mc::backend::login("alice", "pw-a", false).error; }},
        {"register", "/api/profile/register", [] { return mc::backend::registerAccount("bob", "pw-b", false).error; }},
        {"account with token", "/api/profile/me", [&] { return mc::backend::me(account.token).error; }},
        {"create a network", "/api/networks/create",
         [] { return mc::backend::createNetwork("Lobby", "net-pass", 4, false).error; }},
        {"join a network", "/api/networks/join", [] { return mc::backend::joinNetwork("Lobby", "net-pass").error; }},
        {"join without a token", "/api/networks/join",
         [] {
             // Leaves the password in the body as the only secret, unlike the case before it,
             // which also sends a token.
             mc::backend::setStoredToken("");
             return mc::backend::joinNetwork("Lobby", "net-pass").error;
         }},
    };
    for (const Call& c : calls) {
        // Clients commonly turn a POST into a GET on 301, 302 and 303, while 307 and 308 repeat
        // method and body. A secret could therefore leak through the header in one group and
        // through the body as well in the other.
        for (const int code : {301, 302, 303, 307, 308}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(code));
            // Stored again in each round because the last call clears it.
            mc::backend::setStoredToken(account.token);
            fake.fail(c.path, mc::test::FixtureRoute::redirectTo(elsewhere.url("/catch"), code));
            EXPECT_EQ(c.run(), mc::http::kSecretRedirected);
            // One hit means that the call was made and not retried. Clearing the log at the end of
            // the round keeps this count per round.
            EXPECT_EQ(fake.hits(c.path), 1u);
            fake.restore(c.path);
            fake.clearLog();
        }
    }
    EXPECT_EQ(elsewhere.hits("/catch"), 0u);
    EXPECT_TRUE(elsewhere.requests().empty());
}
