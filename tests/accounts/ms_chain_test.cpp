/*
 * Runs the Xbox sign-in chain and the skin upload against local fake services and checks the
 * results, the error texts and the requests that arrive. A test swaps one route of the fake for a
 * bad or unusual answer, calls the real code and compares what comes out. The fake works by
 * pointing the service address settings at its own server, so whichever FakeServices object was
 * built last receives the calls. Destroying it puts the earlier addresses back, which lets a test
 * nest a fresh fake inside the fixture's one.
 */
#include <gtest/gtest.h>

#include <regex>

#include "accounts/ms_chain.h"
#include "accounts_test_util.h"

using namespace accounts_test;
using mc::test::FixtureRoute;

namespace {

struct ChainTest : AccountsTest {
    FakeServices fake;

    // Runs the sign-in against whatever routes are set at that moment and returns the error text.
    // Only std::runtime_error is caught: an exception of the JSON library is not derived from it,
    // so it would escape and fail the test.
    std::string failure() {
        try {
            mc::auth::loginWithXbox(FakeServices::kMsAccess, FakeServices::kMsRefresh);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(no error)";
    }
};

// The third group must start with 4 (the version) and the fourth with 8, 9, a or b (the variant).
// Only lower-case digits match.
const std::regex kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

} // namespace

TEST_F(ChainTest, FailuresGiveTheirMessages) {
    // One broken step: the route to replace, the answer it gives, and the complete error text
    // expected from the sign-in.
    struct Case {
        const char* path;
        FixtureRoute route;
        std::string message;
    };
    const std::string xbox = "https://www.xbox.com";
    // The refusal as the service documents it: an identity, the code, an empty message and a page to go to.
    auto xerr = [](long long code) {
        // These codes do not fit a signed 32-bit integer (2148916227 is above 2147483647), so the
        // parameter is a long long.
        const json body{{"Identity", "0"}, {"XErr", code}, {"Message", ""}, {"Redirect", "https://start.ui.xboxlive.com/"}};
        return FixtureRoute{.statuses = {401}, .body = body.dump()};
    };
    // A code that is unknown, or not a whole number in range, falls back to the plain HTTP text.
    // So 2148916233.0 gives the "no Xbox profile" message, while 2148916233.5 and the same digits
    // in a string give "HTTP 401".
    const Case cases[] = {
        {"/user/authenticate", FixtureRoute{.statuses = {400, 401}}, "Xbox Live: ошибка авторизации (Сервер отказал в доступе (HTTP 401))"},
        {"/xsts/authorize", xerr(2148916227), "Xbox: аккаунт заблокирован в Xbox Live"},
        {"/xsts/authorize", xerr(2148916233), "Xbox: у аккаунта нет профиля Xbox — создайте его на " + xbox},
        {"/xsts/authorize", xerr(2148916234), "Xbox: не приняты условия использования Xbox — примите их на " + xbox},
        {"/xsts/authorize", xerr(2148916235), "Xbox: Xbox Live недоступен в вашей стране"},
        {"/xsts/authorize", xerr(2148916236), "Xbox: нужна верификация возраста на " + xbox},
        {"/xsts/authorize", xerr(2148916237), "Xbox: нужна верификация возраста на " + xbox},
        {"/xsts/authorize", xerr(2148916238), "Xbox: детский аккаунт — добавьте его в семью Microsoft"},
        {"/xsts/authorize", xerr(1), "Xbox: Сервер отказал в доступе (HTTP 401)"},
        {"/xsts/authorize", FixtureRoute::status(500, "<html>"), "Xbox: Ошибка на стороне сервера, попробуйте позже (HTTP 500)"},
        {"/xsts/authorize", FixtureRoute{.statuses = {401}, .body = R"({"XErr":"2148916233"})"}, "Xbox: Сервер отказал в доступе (HTTP 401)"},
        // any number may stand there: checked against the range before it is read as one
        {"/xsts/authorize", FixtureRoute{.statuses = {401}, .body = R"({"XErr":2148916233.0})"}, "Xbox: у аккаунта нет профиля Xbox — создайте его на " + xbox},
        {"/xsts/authorize", FixtureRoute{.statuses = {401}, .body = R"({"XErr":1e300})"}, "Xbox: Сервер отказал в доступе (HTTP 401)"},
        {"/xsts/authorize", FixtureRoute{.statuses = {401}, .body = R"({"XErr":-1e300})"}, "Xbox: Сервер отказал в доступе (HTTP 401)"},
        {"/xsts/authorize", FixtureRoute{.statuses = {401}, .body = R"({"XErr":123456789012345678901234567890})"}, "Xbox: Сервер отказал в доступе (HTTP 401)"},
        {"/xsts/authorize", FixtureRoute{.statuses = {401}, .body = R"({"XErr":2148916233.5})"}, "Xbox: Сервер отказал в доступе (HTTP 401)"},
        // a 200 answer of another shape is told in Russian, never in the JSON library's English
        {"/xsts/authorize", FixtureRoute::json(R"({"Token":5})"), "Сервер входа ответил в неожиданном формате"},
        {"/authentication/login_with_xbox", FixtureRoute::json(R"({"access_token":["a"]})"), "Сервер входа ответил в неожиданном формате"},
        {"/authentication/login_with_xbox", FixtureRoute::json(R"({"access_token":"a","expires_in":"soon"})"), "Сервер входа ответил в неожиданном формате"},
        {"/minecraft/profile", FixtureRoute::json(R"({"id":7,"name":"Steve"})"), "Сервер входа ответил в неожиданном формате"},
        {"/authentication/login_with_xbox", FixtureRoute::status(500), "Minecraft: ошибка входа (Ошибка на стороне сервера, попробуйте позже (HTTP 500))"},
        {"/minecraft/profile", FixtureRoute::status(401), "Minecraft: не удалось получить профиль (Сервер отказал в доступе (HTTP 401))"},
    };
    for (const Case& c : cases) {
        FakeServices fresh;  // every route healthy but the one under test
        // The route is replaced after the constructor has set up the healthy ones, so the steps
        // before it succeed and the failure comes from this path.
        fresh.srv.route(c.path, c.route);
        try {
            mc::auth::loginWithXbox(FakeServices::kMsAccess, FakeServices::kMsRefresh);
            // Reached only when the sign-in did not throw. The failure is recorded without leaving
            // the loop, so the remaining cases still run.
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }

    // Answers the chain cannot read end it with a Russian text, never quoting the body.
    fake.srv.route("/user/authenticate", FixtureRoute::json(R"({"Token":"t"})"));
    // The answer has a token but no DisplayClaims, so the user hash is missing.
    EXPECT_EQ(failure(), "Сервер входа ответил в неожиданном формате");
    // The first step is made healthy again, so that the next failure comes from the game login.
    fake.srv.route("/user/authenticate", FixtureRoute::json(FakeServices::userTokenAnswer()));
    fake.srv.route("/authentication/login_with_xbox", FixtureRoute::ok(R"({"access_token":"LEAKYTOKEN)"));
    // The body set above stops inside a string. The JSON library's own parse error names its type
    // and quotes the input it was reading, so passing that text on would show both the token and
    // "parse_error".
    const std::string text = failure();
    EXPECT_EQ(text.find("LEAKYTOKEN"), std::string::npos) << text;
    EXPECT_EQ(text.find("parse_error"), std::string::npos) << text;

    // A lifetime past any range is clamped, not undefined: the sign-in goes on.
    fake.srv.route("/authentication/login_with_xbox", FixtureRoute::json(R"({"access_token":"a.b.c","expires_in":1e300})"));
    // Success also shows that a token whose payload cannot be read does not stop the sign-in.
    EXPECT_EQ(failure(), "(no error)");
}

TEST_F(ChainTest, AccountWithoutTheGameIsADemo) {
    // A 404 from the profile address is an outcome and not an error, unlike the 401 in the failure
    // table. The result then takes a fixed name and uses the Xbox user id from the game token as
    // its uuid.
    fake.srv.route("/minecraft/profile", FixtureRoute::status(404));
    mc::MsLoginResult r = mc::auth::loginWithXbox(FakeServices::kMsAccess, FakeServices::kMsRefresh);
    EXPECT_TRUE(r.demo);
    EXPECT_EQ(r.name, "Player");
    EXPECT_EQ(r.uuid, FakeServices::kXuid);
    EXPECT_TRUE(r.skins.is_null());

    // No readable Xbox user id in the token: random ids; no "expires_in": one day.
    mc::test::FakeClock clock;
    // The profile route still answers 404 here, so these sign-ins stay on the demo path, where the
    // missing user id has to be replaced by a random one.
    for (const std::string& token : std::vector<std::string>{"opaque", "a.bm90IGpzb24.c", "h.e30.x"}) {
        fake.srv.route("/authentication/login_with_xbox", FixtureRoute::json(json{{"access_token", token}}.dump()));
        r = mc::auth::loginWithXbox(FakeServices::kMsAccess, "");
        EXPECT_EQ(r.xuid, "") << token;
        EXPECT_TRUE(std::regex_match(r.uuid, kUuid4)) << r.uuid;
        // expiresAt is an absolute time in milliseconds: one day is 86400 s, or 86400000 ms, added
        // to the clock's present time.
        EXPECT_EQ(r.expiresAt, clock.now() + 86400 * 1000);
        // With no user id the client token is a random UUID; with one it is built from the id, as
        // "xbox-42" in the layout test.
        EXPECT_TRUE(std::regex_match(mc::auth::makeAuthData(r)["client_token"].get<std::string>(), kUuid4));
    }
    // A non-string xuid is taken in its JSON text.
    fake.srv.route("/authentication/login_with_xbox",
                   FixtureRoute::json(json{{"access_token", "h." + mc::util::base64Encode(R"({"xuid":12})") + ".s"}}.dump()));
    // The payload is encoded with its "=" padding kept, unlike in jwtWithXuid, so this also covers
    // padded input.
    EXPECT_EQ(mc::auth::loginWithXbox(FakeServices::kMsAccess, "").xuid, "12");
}

TEST_F(ChainTest, SignInDataLayout) {
    // The client id is read from the settings while the data is built; MsLoginResult is not given
    // one here.
    settings.set("ms_client_id", "CLIENT-X");
    mc::MsLoginResult r{.accessToken = "acc", .uuid = "u", .name = "n", .xuid = "42", .refreshToken = "ref",
                        .expiresAt = 1700000000123, .demo = true, .skins = nullptr};
    // Whole objects are compared, so an additional or missing key fails as well as a wrong value.
    // The expiry must stay in milliseconds, and skins has no place in this layout.
    EXPECT_EQ(mc::auth::makeAuthData(r),
              json({{"access_token", "acc"},
                    {"client_token", "xbox-42"},
                    {"uuid", "u"},
                    {"name", "n"},
                    {"user_properties", json::object()},
                    {"meta",
                     {{"type", "msa"},
                      {"xuid", "42"},
                      {"refresh", "ref"},
                      {"exp", 1700000000123},
                      {"demo", true},
                      {"client_id", "CLIENT-X"}}}}));
    // Only values are encoded: the key "a b" keeps its space. In a value a space becomes %20 and
    // not "+", "ü" becomes its two UTF-8 bytes %C3%BC, and "~-._" stay as they are.
    EXPECT_EQ(mc::auth::formEncode({{"a b", "x y&z=1"}, {"k", "ü~-._"}}), "a b=x%20y%26z%3D1&k=%C3%BC~-._");
}

TEST_F(ChainTest, SkinUpload) {
    // The name holds a space and differs from the "skin.png" expected below, which shows that the
    // local file name is not sent. The first byte is not ASCII, so the content has to pass through
    // unchanged as binary.
    mc::test::writeTextFile(data / "my skin.png", "\x89PNG-bytes");
    fake.srv.route("/minecraft/profile/skins", FixtureRoute::json("{}"));
    mc::auth::uploadSkin("GAMETOKEN", data / "my skin.png", true);
    auto req = fake.srv.requests("/minecraft/profile/skins");
    // An ASSERT, because the lines below index req[0] and must not run on an empty list.
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].method, "POST");
    EXPECT_EQ(req[0].header("Authorization"), "Bearer GAMETOKEN");
    // (The fixture server files parts by name, so only their content is checked here.)
    ASSERT_EQ(req[0].parts.size(), 2u);
    std::map<std::string, mc::test::LoggedPart> parts;
    // Keyed by name so that the order of the parts does not matter. A missing part then reads as
    // an empty one and fails its check.
    for (const auto& part : req[0].parts) parts[part.name] = part;
    EXPECT_EQ(parts["variant"].content, "slim");
    EXPECT_EQ(parts["file"].fileName, "skin.png");
    EXPECT_EQ(parts["file"].contentType, "image/png");
    EXPECT_EQ(parts["file"].content, "\x89PNG-bytes");

    // Replaces the upload route, uploads once and returns the error text, so each expectation
    // below needs only a server answer.
    auto message = [&](FixtureRoute route) {
        fake.srv.route("/minecraft/profile/skins", std::move(route));
        try {
            mc::auth::uploadSkin("GAMETOKEN", data / "my skin.png", false);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    };
    // The server's own message is shown to the user, but the access token it echoes must come out
    // as "***".
    EXPECT_EQ(message(FixtureRoute::status(400, R"({"errorMessage":"Bad skin for GAMETOKEN"})")),
              "Mojang: Bad skin for ***");
    EXPECT_EQ(message(FixtureRoute::status(400, "nope")), "Mojang: Сервер отклонил запрос (HTTP 400)");
    // A JSON body without "errorMessage" is treated like one that is not JSON: the text falls back
    // to the HTTP status.
    EXPECT_EQ(message(FixtureRoute::status(413, R"({"error":"x"})")), "Mojang: Сервер отклонил запрос (HTTP 413)");
}

// Each step of the sign-in carries a token: a redirect to another address,
// of any kind, reaches nothing there and ends the sign-in with an error.
TEST_F(ChainTest, NoTokenFollowsARedirect) {
    mc::test::FixtureServer elsewhere;
    for (const char* path : {"/user/authenticate", "/xsts/authorize", "/authentication/login_with_xbox",
                             "/minecraft/profile"}) {
        // 307 and 308 ask the client to repeat the same method and body, while after 301, 302 or
        // 303 clients commonly switch a POST to GET. Both kinds must be refused.
        for (const int code : {301, 302, 303, 307, 308}) {
            SCOPED_TRACE(std::string(path) + " " + std::to_string(code));
            // The other server has an answer ready, so a followed redirect would show up as a hit
            // and not merely as a failed connection.
            elsewhere.route(path, FixtureRoute::json(FakeServices::userTokenAnswer()));
            FakeServices fresh;
            fresh.srv.route(path, FixtureRoute::redirectTo(elsewhere.url(path), code));
            try {
                mc::auth::loginWithXbox(FakeServices::kMsAccess, FakeServices::kMsRefresh);
                ADD_FAILURE() << "signed in";
            } catch (const std::runtime_error&) {
            }
            // The hit count is not reset between codes, so it has to remain 0 through all five.
            EXPECT_EQ(elsewhere.hits(path), 0u);
        }
    }
    // Also covers requests to paths other than the one being redirected.
    EXPECT_TRUE(elsewhere.requests().empty());
}
