#pragma once
// Network accounts on the backend (login, password, nickname, token) and
// their link to player profiles: where a token lives after sign-in, and what
// linking, unlinking and signing out move between profile_token and a
// profile's lanAccount. No call throws for a network or server failure.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/net/http.h"
#include "core/net/http_json.h"

namespace mc::backend {

struct AccountInfo {
    bool ok = false;
    std::string error;  // user-facing; may be set even when ok
    std::string login;
    std::string nickname;  // may be empty for a fresh account
    std::string token;
    nlohmann::json friends;
    nlohmann::json incomingRequests;
    nlohmann::json outgoingRequests;

    // When the current profile is linked and this account is ok: brings the
    // link's nickname and login in line with it (the token stays).
    void syncLinkedProfile() const;
};

// Reads an account answer; an unreadable one gives ok false and the
// transport text or "Сервер недоступен (HTTP <status>)".
AccountInfo parseAccountInfo(const http::Response& resp);

// POST /api/profile/<action> with login and password; with storeToken the
// token of a successful answer becomes the launcher-wide token.
AccountInfo authRequest(const std::string& action, const std::string& login, const std::string& password,
                        bool storeToken);
AccountInfo login(const std::string& login, const std::string& password, bool storeToken);
AccountInfo registerAccount(const std::string& login, const std::string& password, bool storeToken);
// Account data for the token (the current token when empty); "Unauthorized"
// without a request when there is no token. The result carries the token used.
AccountInfo me(const std::string& token = {});
// Online status of the current account; nothing without a token.
void setStatus(const std::string& status);
// refused: set when the backend itself answered no (a JSON answer of failure
// below HTTP 500), which is the only answer that means the nickname is taken;
// a failed transfer, a server error or a page that is no answer is not.
bool setNickname(const std::string& nickname, std::string* error = nullptr, const std::string& token = {},
                 bool* refused = nullptr);
// Gives an account without a nickname the wanted one.
AccountInfo ensureNickname(AccountInfo account, const std::string& wanted);

// The profile named by mc_profile_id when it exists and is linked.
std::optional<std::string> currentLinkedProfileId();
bool storeLink(const std::string& profileId, const AccountInfo& account);
void clearLink(const std::string& profileId);
// Moves the profile's token back to launcher-wide when that slot is free.
void unlinkProfile(const std::string& profileId);
void logout();
// Links the launcher-wide account to the profile and empties profile_token.
AccountInfo linkAccount(const std::string& profileId);
// Signs in (or registers) straight into the profile's link.
AccountInfo loginOrRegisterForProfile(const std::string& profileId, const std::string& login,
                                      const std::string& password, bool registerNew);

} // namespace mc::backend
