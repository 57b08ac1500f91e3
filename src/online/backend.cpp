/*
 * Chooses the account token for a backend call, sends the request and reads the answer's envelope.
 * A token comes from the current profile's link when it has one and from the settings otherwise.
 * Both ways of sending check the address before a credential leaves, and a refusal is returned as
 * an ordinary failed response, so callers handle it through checkResponse like a network error.
 */
#include "online/backend.h"

#include "accounts/profile_store.h"
#include "accounts/secret_box.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/files/settings.h"
#include "core/net/http_json.h"

namespace mc::backend {

using nlohmann::json;

std::string storedToken() {
    const std::string stored = Settings::instance().get<std::string>("profile_token", "");
    // A plain value written before protection opens as itself.
    return secret::unprotect(stored).value_or(std::string());
}

void setStoredToken(const std::string& token) {
    std::string stored;
    if (!token.empty()) {
        std::optional<std::string> sealed = secret::protect(token);
        // Without a key the token is dropped, never kept in clear.
        if (sealed) stored = std::move(*sealed);
        else log::warn("backend", "Cannot protect the network account token; it is not kept");
    }
    Settings::instance().set<std::string>("profile_token", stored);
    Settings::instance().save();
}

std::string tokenForProfile(const std::string& profileId) {
    if (std::optional<Profile> p = ProfileStore::instance().find(profileId); p && !p->lanAccount.token.empty())
        return p->lanAccount.token;
    return storedToken();
}

std::string currentToken() {
    const std::string id = Settings::instance().get<std::string>("mc_profile_id", "");
    return id.empty() ? storedToken() : tokenForProfile(id);
}

http::Headers authHeaders(std::string_view token) {
    std::string t = token.empty() ? currentToken() : std::string(token);
    if (t.empty()) return {};
    return {{"Authorization", std::move(t)}};
}

nlohmann::json parseBody(const http::Response& resp) { return jsonutil::parse(resp.body); }

std::string httpStatusText(int status) { return httpStatusMessage(status); }

std::string unavailableText(int status) {
    // the server is there, only busy with us: waiting helps
    if (status == 429) return httpStatusMessage(status);
    return "Сервер недоступен (HTTP " + std::to_string(status) + ")";
}

bool checkResponse(const http::Response& resp, std::string& error) {
    // Stands outside the try block, so that a cancelled request leaves as an exception and is not
    // turned into an error text below.
    http::throwIfCancelled(resp);
    try {
        json j = parseBody(resp);
        // Caught a few lines below: valid JSON that is not an object counts as an unreadable
        // answer.
        if (!j.is_object()) throw std::runtime_error("not an object");
        // value() throws when the key holds another type, so {"success":"yes"} also ends in the
        // catch block. {"success":false} with status 403 and no "error" gives the text for 403.
        if (j.value("success", false)) return true;
        error = j.value("error", httpStatusText(resp.status));
        return false;
    } catch (const std::exception&) {
        // The transport's own text comes first, as it says more than a status. An HTML page with
        // status 502 and no transport error gives the text with "HTTP 502".
        error = resp.error.empty() ? unavailableText(resp.status) : resp.error;
        return false;
    }
}

namespace {

// HTTP header names ignore case, so they are compared in lower case. An empty value carries no
// credential and does not count.
bool hasAuthorization(const http::Headers& headers) {
    for (const auto& [name, value] : headers)
        if (util::toLower(name) == "authorization" && !value.empty()) return true;
    return false;
}

// The body stays empty and cannot be parsed, which is how checkResponse comes to show this error
// text.
http::Response refused() {
    http::Response r;
    r.error = kInsecureServerError;
    return r;
}

} // namespace

// The request is copied only when the flag has to be set on it, because the caller's object is
// const.
http::Response send(const http::Request& req, bool carriesSecret) {
    if ((carriesSecret || hasAuthorization(req.headers)) && !credentialsAllowed(req.url)) return refused();
    if (!carriesSecret) return http::request(req);
    http::Request withSecret = req;
    withSecret.carriesSecret = true;
    return http::request(withSecret);
}

http::Response sendJson(const std::string& url, const json& body, http::Headers headers, int timeoutSec,
                        bool carriesSecret) {
    if ((carriesSecret || hasAuthorization(headers)) && !credentialsAllowed(url)) {
        (void)body.dump();  // the same type_error for invalid UTF-8 as a sent body
        return refused();
    }
    return http::postJson(url, body, std::move(headers), timeoutSec, true, carriesSecret);
}

} // namespace mc::backend
