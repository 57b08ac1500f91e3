/*
 * Turns a Microsoft access token into a game session by a fixed series of HTTP exchanges, where
 * each answer supplies a value that the next request needs. A renewal first trades the stored
 * refresh token for a new access token and then runs the same series, so both ways of signing in
 * end in one result type, which makeAuthData converts to the stored form. Nothing is kept between
 * calls; the state travels in arguments and results. Failures leave as runtime errors: JSON
 * library errors are reworded on the way, and service texts that may echo a token are redacted
 * first.
 */
#include "accounts/ms_chain.h"

#include <limits>
#include <stdexcept>
#include <tuple>

#include "accounts/ms_endpoints.h"
#include "accounts/profile_secrets.h"
#include "accounts/redact.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/net/http_json.h"

using nlohmann::json;

namespace mc::auth {

namespace {

// Both conditions matter: a transport error is reported in error, apart from the status, so the
// status alone does not prove success.
bool succeeded(const http::Response& r) { return r.error.empty() && r.status >= 200 && r.status <= 299; }

// A 2xx answer that still fails (no token in it) is named by its status.
std::string httpStatus(const http::Response& r) {
    std::string text = http::failureText(r);
    return text.empty() ? httpStatusMessage(r.status) : text;
}

// The answer's JSON; a body that is not JSON ends the operation with a text
// that does not quote the body.
json parseAnswer(const http::Response& r) {
    try {
        return http::parseJson(r);
    } catch (const json::exception& e) {
        throw unexpectedAnswer(e);
    }
}

// The JSON library's errors while reading answers, as runtime errors.
template <class F>
auto readingAnswers(F&& f) {
    try {
        return f();
    } catch (const json::exception& e) {
        throw unexpectedAnswer(e);
    }
}

// A JSON number as a 32-bit int, clamped (checked before any conversion); the
// default when absent; a value of another kind is nlohmann's type error.
int intOr(const json& obj, const char* key, int def) {
    auto it = obj.find(key);
    if (it == obj.end()) return def;
    // A string or null throws here, and the readingAnswers around the caller rewords it.
    if (!it->is_number()) return it->get<int>();
    if (auto n = jsonutil::number<int>(*it)) return *n;
    // A number that does not fit goes to the limit on its own side: 3000000000 becomes 2147483647
    // and -3000000000 becomes -2147483648.
    return it->get<double>() < 0 ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
}

// The codes exceed the 32-bit signed range (2148916233 is above 2147483647), hence the 64-bit
// parameter. An empty result means the code is not known here, and the caller keeps its HTTP text.
std::string xstsMessage(std::int64_t xerr) {
    switch (xerr) {
    case 2148916227: return "аккаунт заблокирован в Xbox Live";
    case 2148916233: return std::string("у аккаунта нет профиля Xbox — создайте его на ") + kXboxWebsite;
    case 2148916234: return std::string("не приняты условия использования Xbox — примите их на ") + kXboxWebsite;
    case 2148916235: return "Xbox Live недоступен в вашей стране";
    case 2148916236:
    case 2148916237: return std::string("нужна верификация возраста на ") + kXboxWebsite;
    case 2148916238: return "детский аккаунт — добавьте его в семью Microsoft";
    default: return {};
    }
}

// The Xbox user id inside the game-services token's payload; empty when unreadable.
std::string xuidOf(const std::string& accessToken) {
    try {
        // The token is dot-separated and its second part is base64 JSON: in "a.b.c" the payload is
        // b. Fewer than two parts means there is no payload to read.
        std::vector<std::string> parts = util::split(accessToken, '.', false);
        if (parts.size() < 2) return {};
        json payload = jsonutil::parse(util::base64Decode(parts[1]));
        if (!payload.is_object()) return {};
        auto it = payload.find("xuid");
        if (it == payload.end()) return {};
        // An id given as a JSON number is dumped as its digits, so 123 becomes "123".
        return it->is_string() ? it->get<std::string>() : it->dump();
    } catch (const std::exception&) {
        // The id is optional to the callers, which fall back to a random UUID, so a token in
        // another format must not fail the sign-in.
        return {};
    }
}

} // namespace

// Joins the pairs with '&' in the order given; a value "a&b" under the key scope comes out as
// "scope=a%26b". Keys are not escaped, so they must already be valid in a form body.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [key, value] : fields) {
        if (!out.empty()) out += '&';
        out += key;
        out += '=';
        out += util::urlEncode(value);
    }
    return out;
}

// The steps depend on each other and cannot be reordered. The refresh token is not used in any
// request here, only copied into the result for storing. A failed step throws, so the caller never
// receives a half-filled result.
MsLoginResult loginWithXbox(const std::string& msAccessToken, const std::string& msRefreshToken) {
    const http::Headers xblHeaders{{"x-xbl-contract-version", "1"}};

    // 1. Xbox Live user token: the plain ticket first, then the "d=" form some accounts need.
    http::Response user;
    std::string reason;
    // A first failure of whatever kind is logged and leads to the second ticket form; a second
    // failure throws. After the loop, user therefore holds a successful answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const json body{
            {"Properties",
             {{"AuthMethod", "RPS"},
              {"SiteName", kXboxSiteName},
              {"RpsTicket", attempt == 0 ? msAccessToken : "d=" + msAccessToken}}},
            {"RelyingParty", kXboxRelyingParty},
            {"TokenType", "JWT"}};
        user = http::postJson(xboxUserAuthHost() + "/user/authenticate", body, xblHeaders, 30, true, true);
        if (succeeded(user)) break;
        reason = httpStatus(user);
        log::info("auth", "Xbox Live user token attempt {} failed ({})", attempt + 1, reason);
        if (attempt == 1) throw std::runtime_error("Xbox Live: ошибка авторизации (" + reason + ")");
    }

    // 2. User token and user hash.
    const auto [userToken, userHash] = readingAnswers([&] {
        json j = parseAnswer(user);
        return std::pair{j.value("Token", std::string()),
                         j.at("DisplayClaims").at("xui").at(0).value("uhs", std::string())};
    });

    // 3. Security token for the game services.
    const json xstsBody{
        {"Properties", {{"SandboxId", "RETAIL"}, {"UserTokens", json::array({userToken})}}},
        {"RelyingParty", kGameServicesRelyingParty},
        {"TokenType", "JWT"}};
    http::Response xsts = http::postJson(xstsHost() + "/xsts/authorize", xstsBody, xblHeaders, 30, true, true);
    if (!succeeded(xsts)) {
        // The HTTP text is the fallback. It stays if the body is not JSON, has no XErr or carries
        // an unknown code.
        std::string message = httpStatus(xsts);
        try {
            json j = jsonutil::parse(xsts.body);
            // any number may stand there: range-checked, never cast blindly
            if (const json* xerr = jsonutil::find(j, "XErr")) {
                // A value that is not a whole number in range is looked up as 0, which has no text
                // of its own.
                std::string known = xstsMessage(jsonutil::wholeNumber<std::int64_t>(*xerr).value_or(0));
                if (!known.empty()) message = known;
            }
        } catch (const std::exception&) {
        }
        log::info("auth", "XSTS refused: {}", message);
        throw std::runtime_error("Xbox: " + message);
    }
    const std::string xstsToken = readingAnswers([&] { return parseAnswer(xsts).value("Token", std::string()); });

    // 4. Game-services login.
    const json loginBody{{"identityToken", "XBL3.0 x=" + userHash + ";" + xstsToken}};
    http::Response login =
        http::postJson(gameServicesHost() + "/authentication/login_with_xbox", loginBody, {}, 30, true, true);
    if (!succeeded(login))
        throw std::runtime_error("Minecraft: ошибка входа (" + httpStatus(login) + ")");

    // 5. The session.
    MsLoginResult r;
    readingAnswers([&] {
        json j = parseAnswer(login);
        r.accessToken = j.value("access_token", std::string());
        // The answer holds a lifetime in seconds, stored as an absolute time in milliseconds;
        // without one, a day (86400 s) is assumed. The cast comes before the multiplication
        // because a clamped 2147483647 times 1000 would overflow an int.
        r.expiresAt = util::nowMs() + static_cast<std::int64_t>(intOr(j, "expires_in", 86400)) * 1000;
        return 0;
    });
    r.refreshToken = msRefreshToken;

    // 6. Xbox user id.
    r.xuid = xuidOf(r.accessToken);

    // 7. Game profile; 404 means the account owns no copy of the game.
    http::Response profile =
        http::get(gameServicesHost() + "/minecraft/profile", {{"Authorization", "Bearer " + r.accessToken}}, 30);
    // This test must precede the general failure branch, which would turn the 404 into an error. A
    // demo account is a successful sign-in, with its Xbox id, or else a random UUID, standing in
    // for the profile id.
    if (profile.error.empty() && profile.status == 404) {
        r.demo = true;
        r.name = "Player";
        r.uuid = r.xuid.empty() ? util::randomUuid() : r.xuid;
    } else if (!succeeded(profile)) {
        throw std::runtime_error("Minecraft: не удалось получить профиль (" + httpStatus(profile) + ")");
    } else {
        readingAnswers([&] {
            json j = parseAnswer(profile);
            r.uuid = j.value("id", std::string());
            r.name = j.value("name", std::string());
            if (auto it = j.find("skins"); it != j.end()) r.skins = *it;
            return 0;
        });
    }
    log::info("auth", "Signed in as {}{}", r.name, r.demo ? " (demo)" : "");
    return r;
}

// Blocks for the token request and then for the whole of loginWithXbox. The new tokens exist only
// in the returned value, so the caller has to store them, including a refresh token that was
// replaced.
MsLoginResult refreshLogin(const json& authData) {
    // the stored sign-in data, not an answer: damaged, it asks for a new sign-in
    const auto [refresh, client, locked] = [&] {
        try {
            // Data that is not an object, or has no meta, yields an empty refresh token and ends
            // as an expired session; fields of the wrong type end as damaged data. A refresh token
            // belongs to the client id it was issued to, so the stored id is used, or the legacy
            // one if none was saved.
            json meta = authData.is_object() ? authData.value("meta", json::object()) : json::object();
            return std::tuple{meta.value("refresh", std::string()),
                              meta.contains("client_id") ? meta["client_id"].get<std::string>() : legacyClientId(),
                              meta.contains(profile_secrets::kRefreshLocked)};
        } catch (const json::exception& e) {
            log::warn("auth", "Stored sign-in data unreadable: {}", safeJsonError(e));
            throw std::runtime_error("Данные входа Microsoft повреждены — войдите заново");
        }
    }();
    // A sign-in this computer cannot decrypt is as good as none: the same text asks for a new one.
    if (locked) log::warn("auth", "Stored refresh token cannot be decrypted");
    if (refresh.empty()) throw std::runtime_error(kSessionExpired);

    http::Response resp = http::postForm(msOAuthHost() + "/oauth20_token.srf",
                                         formEncode({{"client_id", client},
                                                     {"grant_type", "refresh_token"},
                                                     {"refresh_token", refresh},
                                                     {"scope", xboxScope()}}),
                                         {}, true);
    // An unreadable body becomes an empty object, so it takes the refusal path below rather than
    // raising a parse error.
    json answer = jsonutil::tryParse(resp.body).value_or(json::object());

    if (succeeded(resp) && answer.is_object() && answer.contains("access_token")) {
        const auto [access, newRefresh] = readingAnswers([&] {
            // An answer without a new refresh token keeps the old one valid.
            auto it = answer.find("refresh_token");
            const bool rotated = it != answer.end() && !it->is_null() && !it->get<std::string>().empty();
            return std::pair{answer["access_token"].get<std::string>(),
                             rotated ? it->get<std::string>() : refresh};
        });
        return loginWithXbox(access, newRefresh);
    }

    // The user sees the service's own description when there is one, with the refresh token
    // redacted in case it is echoed. The log gets only the HTTP text.
    std::string reason = httpStatus(resp);
    if (answer.is_object() && answer.contains("error_description") && answer["error_description"].is_string())
        reason = redactSecrets(answer["error_description"].get<std::string>(), {refresh});
    log::warn("auth", "Microsoft session renewal refused ({})", httpStatus(resp));
    throw std::runtime_error("Не удалось обновить вход Microsoft — войдите заново (" + reason + ")");
}

// Writes the layout that refreshLogin reads back, with the refresh token under meta. An xuid of
// 123 gives the client token "xbox-123"; without an xuid it is random, so two calls on the same
// result differ.
json makeAuthData(const MsLoginResult& r) {
    return json{{"access_token", r.accessToken},
                {"client_token", r.xuid.empty() ? util::randomUuid() : "xbox-" + r.xuid},
                {"uuid", r.uuid},
                {"name", r.name},
                {"user_properties", json::object()},
                {"meta",
                 {{"type", "msa"},
                  {"xuid", r.xuid},
                  {"refresh", r.refreshToken},
                  {"exp", r.expiresAt},
                  {"demo", r.demo},
                  {"client_id", clientId()}}}};
}

// Sends a multipart form with the arm model as a text part and the image as a file part. The file
// name sent is fixed, so the local name does not leave the computer.
void uploadSkin(const std::string& accessToken, const std::filesystem::path& png, bool slim) {
    http::Request req;
    req.url = gameServicesHost() + "/minecraft/profile/skins";
    req.method = "POST";
    req.headers = {{"Authorization", "Bearer " + accessToken}};
    http::MultipartPart variant;
    variant.name = "variant";
    variant.data = slim ? "slim" : "classic";
    http::MultipartPart file;
    file.name = "file";
    file.filePath = png;
    file.fileName = "skin.png";
    file.contentType = "image/png";
    req.parts = {std::move(variant), std::move(file)};
    req.timeout = 30;
    req.connectTimeout = 10;
    http::Response resp = http::request(req);
    if (succeeded(resp)) return;

    std::string message = httpStatus(resp);
    // The service's explanation replaces the HTTP text only if it is a string. Any other type
    // throws inside the try, and the HTTP text stays.
    try {
        json j = jsonutil::parse(resp.body);
        if (j.is_object() && j.contains("errorMessage"))
            message = redactSecrets(j["errorMessage"].get<std::string>(), {accessToken});
    } catch (const std::exception&) {
    }
    throw std::runtime_error("Mojang: " + message);
}

} // namespace mc::auth
