#pragma once
// The frame every backend call shares: which account token a call uses, how it
// travels (a raw "Authorization" header), how an answer's envelope becomes
// success or a user-facing error text, and the one way requests go out.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/net/http.h"
#include "core/net/http_json.h"
#include "online/backend_url.h"

namespace mc::backend {

// Error text of a request refused because a credential would travel in clear.
inline constexpr const char* kInsecureServerError =
    "Небезопасный адрес сервера: токен и пароль передаются только по https:// "
    "(http:// допустим лишь для 127.0.0.1 и localhost)";

// The launcher-wide network-account token (setting profile_token), opened;
// "" when unset, not a string, or protected but not openable.
std::string storedToken();
// Stores profile_token protected ("" stays "") and writes the settings file at
// once, also when the value did not change.
void setStoredToken(const std::string& token);

// The profile's link token when it exists and is linked, else the stored token.
std::string tokenForProfile(const std::string& profileId);
// The token for the profile named by mc_profile_id when that is set, else the
// stored token.
std::string currentToken();

// [("Authorization", t)]: t is the argument when non-empty, else the current
// token; empty when there is no token at all.
http::Headers authHeaders(std::string_view token = {});

// Reads a skin-call envelope. True on "success": true (status not looked at);
// else error holds the answer's "error", "HTTP <status>", the transport text,
// or "Сервер недоступен (HTTP <status>)" for an unreadable answer.
bool checkResponse(const http::Response& resp, std::string& error);

// Sends a backend request. One that carries a credential (an "Authorization"
// header, or carriesSecret for a password body) is refused without a
// connection, as status 0 with kInsecureServerError, when its URL is neither
// https nor loopback.
http::Response send(const http::Request& req, bool carriesSecret = false);
// A POST of compact JSON with the JSON Content-Type and Accept, as
// http::postJson, through the same check. Throws the JSON library's type_error
// for invalid UTF-8 in the body.
http::Response sendJson(const std::string& url, const nlohmann::json& body, http::Headers headers,
                        int timeoutSec, bool carriesSecret = false);

// The answer body as JSON, through the nesting-limited parser; throws
// jsonutil::ParseError for a body that is not JSON (an empty one included).
nlohmann::json parseBody(const http::Response& resp);

// "HTTP <status>" and "Сервер недоступен (HTTP <status>)" (for 429 the
// status message: too many requests, try later).
std::string httpStatusText(int status);
std::string unavailableText(int status);

} // namespace mc::backend
