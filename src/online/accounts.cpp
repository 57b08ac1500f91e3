/*
 * Talks to the account backend over HTTP and keeps the resulting token either launcher-wide or in
 * one profile's lanAccount. Answers about an account go through parseAccountInfo, which turns
 * transport and server failures into an AccountInfo with ok false, so callers test ok instead of
 * catching. Linking is a chain: hold the profile, get a token, read the account with me, settle
 * the nickname with ensureNickname, then storeLink. A non-empty lanAccount token is what marks a
 * profile as linked. ProfileStore::update throwing runtime_error is taken to mean that the profile
 * has been removed.
 */
#include "online/accounts.h"

#include <stdexcept>

#include "accounts/profile_store.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/ownership.h"
#include "core/files/settings.h"
#include "core/net/http_json.h"
#include "online/backend.h"

namespace mc::backend {

using nlohmann::json;

namespace {

// The value under key when it is a string, else empty.
std::string stringOrEmpty(const json& j, const char* key) {
    // A null or a number under the key also gives an empty string, where json::value would throw
    // on the wrong type.
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a missing key becomes an empty array; a present value is passed on whatever its type, so a
// null stays null.
json listOrEmpty(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() ? *it : json::array();
}

AccountInfo failed(std::string error) {
    AccountInfo a;
    a.error = std::move(error);
    return a;
}

} // namespace

AccountInfo parseAccountInfo(const http::Response& resp) {
    // Stays outside the try: inside it, a cancellation could be caught below and reported as an
    // ordinary failed answer.
    http::throwIfCancelled(resp);
    const bool answered = resp.error.empty() && resp.status >= 200 && resp.status <= 299;
    try {
        json j = parseBody(resp);
        if (!j.is_object()) throw std::runtime_error("not an object");
        AccountInfo a;
        // value throws when the key holds another type, such as "success": "yes", and the catch
        // below then rejects the whole answer.
        a.ok = j.value("success", false);
        // A 404 with {"success": false} and no text of its own reports httpStatusText(404); a 200
        // without "error" leaves the text empty.
        a.error = j.value("error", answered ? std::string() : httpStatusText(resp.status));
        a.login = j.value("login", std::string());
        a.nickname = stringOrEmpty(j, "nickname");
        a.token = stringOrEmpty(j, "token");
        a.friends = listOrEmpty(j, "friends");
        a.incomingRequests = listOrEmpty(j, "incoming_requests");
        a.outgoingRequests = listOrEmpty(j, "outgoing_requests");
        return a;
    } catch (const std::exception&) {
        return failed(resp.error.empty() ? unavailableText(resp.status) : resp.error);
    }
}

AccountInfo authRequest(const std::string& action, const std::string& login, const std::string& password,
                        bool storeToken) {
    http::Response resp = sendJson(baseUrl() + "/api/profile/" + action,
                                   json{{"login", login}, {"password", password}}, {}, 30, true);
    AccountInfo a = parseAccountInfo(resp);
    // The login that was sent stands in when the answer omits it, so a link stored from this
    // result still has one.
    if (a.ok && a.login.empty()) a.login = login;
    if (a.ok && storeToken && !a.token.empty()) setStoredToken(a.token);
    return a;
}

AccountInfo login(const std::string& login, const std::string& password, bool storeToken) {
    return authRequest("login", login, password, storeToken);
}

AccountInfo registerAccount(const std::string& login, const std::string& password, bool storeToken) {
    return authRequest("register", login, password, storeToken);
}

AccountInfo me(const std::string& token) {
    const std::string t = token.empty() ? currentToken() : token;
    if (t.empty()) return failed("Unauthorized");
    http::Request req;
    req.url = baseUrl() + "/api/profile/me";
    req.headers = authHeaders(t);
    req.timeout = 10;
    AccountInfo a = parseAccountInfo(send(req));
    // Set on failure too, and over any token in the answer: callers get back exactly the token the
    // request was made with.
    a.token = t;
    return a;
}

void setStatus(const std::string& status) {
    const std::string t = currentToken();
    if (t.empty()) return;
    sendJson(baseUrl() + "/api/profile/set_status", json{{"status", status}}, authHeaders(t), 5);
}

bool setNickname(const std::string& nickname, std::string* error, const std::string& token, bool* refused) {
    const http::Response resp =
        sendJson(baseUrl() + "/api/profile/set_nickname", json{{"nickname", nickname}}, authHeaders(token), 30);
    AccountInfo a = parseAccountInfo(resp);
    if (!a.ok && error) *error = a.error;
    if (refused) {
        *refused = false;
        // A 409 with {"success": false} counts as refused, and so does a 200 with that body. A
        // 502, an HTML error page or a failed transfer leaves refused false.
        if (!a.ok && resp.error.empty() && resp.status > 0 && resp.status < 500) {
            const std::optional<json> body = jsonutil::tryParse(resp.body);
            *refused = body && body->is_object() && body->contains("success");
        }
    }
    return a.ok;
}

// Returns the account unchanged if it already failed or has a nickname. Otherwise the result is
// either ok with a nickname requested from the server, or ok false with a text for the user.
AccountInfo ensureNickname(AccountInfo a, const std::string& wanted) {
    if (!a.ok || !a.nickname.empty()) return a;
    if (wanted.empty()) {
        a.ok = false;
        a.error = "У аккаунта нет ника в сети";
        return a;
    }
    std::string serverError;
    bool refused = false;
    if (setNickname(wanted, &serverError, a.token, &refused)) {
        // Read again so that the caller gets the nickname as the server now holds it, which may
        // not be spelled as wanted.
        AccountInfo fresh = me(a.token);
        if (fresh.ok) {
            fresh.token = a.token;
            if (fresh.login.empty()) fresh.login = a.login;
            return fresh;
        }
        // The nickname was accepted and only the second read failed, so the account stays ok with
        // the wanted name filled in.
        a.nickname = wanted;
        return a;
    }
    a.ok = false;
    if (refused) {
        a.error = "Ник «" + wanted + "» уже занят другим аккаунтом";
        if (!serverError.empty()) a.error += " (" + serverError + ")";
    } else {
        a.error = "Не удалось задать ник «" + wanted + "»: " + serverError;
    }
    return a;
}

void AccountInfo::syncLinkedProfile() const {
    if (!ok) return;
    std::optional<std::string> id = currentLinkedProfileId();
    if (!id) return;
    std::optional<Profile> p = ProfileStore::instance().find(*id);
    if (!p) return;
    // Comparing first avoids a store update when nothing changed. An empty nickname counts as a
    // difference and is written, while an empty login never replaces the stored one.
    const bool nickDiffers = p->lanAccount.nickname != nickname;
    const bool loginDiffers = !login.empty() && p->lanAccount.login != login;
    if (!nickDiffers && !loginDiffers) return;
    try {
        ProfileStore::instance().update(*id, [this](Profile& stored) {
            stored.lanAccount.nickname = nickname;
            if (!login.empty()) stored.lanAccount.login = login;
        });
    } catch (const std::runtime_error&) {
        // removed meanwhile: nothing to bring in line
    }
}

std::optional<std::string> currentLinkedProfileId() {
    const std::string id = Settings::instance().get<std::string>("mc_profile_id", "");
    if (id.empty()) return std::nullopt;
    std::optional<Profile> p = ProfileStore::instance().find(id);
    // A profile without a token is treated like a missing one, so callers may rely on the returned
    // id having had a link at this moment.
    if (!p || p->lanAccount.token.empty()) return std::nullopt;
    return id;
}

bool storeLink(const std::string& profileId, const AccountInfo& account) {
    // An empty token would store a link that the other functions read as no link at all.
    if (account.token.empty()) return false;
    try {
        const Profile p = ProfileStore::instance().update(profileId, [&account](Profile& stored) {
            stored.lanAccount = {account.token, account.login, account.nickname};
        });
        log::info("backend", "Olvane account {} linked to profile {}", account.login, p.name);
        return true;
    } catch (const std::runtime_error&) {
        log::warn("backend", "Olvane account {} not linked: profile {} is gone", account.login, profileId);
        return false;
    }
}

void clearLink(const std::string& profileId) {
    std::optional<Profile> p = ProfileStore::instance().find(profileId);
    if (!p || p->lanAccount.token.empty()) return;
    try {
        ProfileStore::instance().update(profileId, [](Profile& stored) { stored.lanAccount = {}; });
    } catch (const std::runtime_error&) {
        // removed meanwhile: its link went with it
    }
}

void unlinkProfile(const std::string& profileId) {
    std::optional<Profile> p = ProfileStore::instance().find(profileId);
    if (!p || p->lanAccount.token.empty()) return;
    // Stored before clearLink erases the profile's copy, so the token is not lost in between. If
    // the launcher-wide slot is taken, that token stays and the profile's one is dropped.
    if (storedToken().empty()) setStoredToken(p->lanAccount.token);
    clearLink(profileId);
}

void logout() {
    // A link of the current profile takes precedence: signing out then leaves the launcher-wide
    // token alone, and a second call may clear that one.
    if (std::optional<std::string> id = currentLinkedProfileId()) clearLink(*id);
    else setStoredToken("");
}

namespace {

// A link works on the profile from the first request to the stored link.
std::optional<own::Hold> holdForLink(const std::string& profileId, AccountInfo& refused) {
    try {
        // The returned hold must stay in a named variable for the whole operation, since
        // destroying it ends the claim on the profile.
        return own::tryTake({{own::profileKey(profileId), own::Use::Keep}}, "Привязка аккаунта сети");
    } catch (const own::BusyError& e) {
        refused = failed(e.what());
        return std::nullopt;
    }
}

} // namespace

AccountInfo linkAccount(const std::string& profileId) {
    AccountInfo refused;
    const std::optional<own::Hold> hold = holdForLink(profileId, refused);
    if (!hold) return refused;
    std::optional<Profile> p = ProfileStore::instance().find(profileId);
    const std::string wide = storedToken();
    if (!p || wide.empty()) return failed("Нет аккаунта для привязки");
    // The launcher-wide token is passed explicitly, because an empty argument would make me pick
    // the current token instead.
    AccountInfo a = me(wide);
    if (!a.ok) return a;
    a = ensureNickname(std::move(a), p->name);
    if (!a.ok) return a;
    // The launcher-wide sign-in moves only once the link is stored.
    if (!storeLink(profileId, a)) return failed("Профиль удалён");
    setStoredToken("");
    return a;
}

AccountInfo loginOrRegisterForProfile(const std::string& profileId, const std::string& loginName,
                                      const std::string& password, bool registerNew) {
    AccountInfo refused;
    const std::optional<own::Hold> hold = holdForLink(profileId, refused);
    if (!hold) return refused;
    std::optional<Profile> p = ProfileStore::instance().find(profileId);
    if (!p) return failed("Профиль не найден");
    // storeToken is false: this sign-in belongs to the profile, and the launcher-wide token must
    // stay as it was.
    AccountInfo s = registerNew ? registerAccount(loginName, password, false) : login(loginName, password, false);
    if (!s.ok) {
        if (s.error.empty()) s.error = "Ошибка авторизации";
        return s;
    }
    if (s.token.empty()) return failed("Сервер не вернул токен");
    const std::string t = s.token;
    AccountInfo m = me(t);
    // A failed me does not undo the sign-in; the data from the sign-in answer is used instead.
    if (m.ok) {
        if (m.login.empty()) m.login = loginName;
        s = std::move(m);
    }
    s.token = t;
    s = ensureNickname(std::move(s), p->name);
    if (s.ok && !storeLink(profileId, s)) return failed("Профиль удалён");
    return s;
}

} // namespace mc::backend
