#pragma once
// The Xbox Live and game-services sign-in chain: a Microsoft access token in,
// a game-services session and the player's game profile out. Also the renewal
// by refresh token and the skin upload. Everything blocks the calling job
// thread and raises std::runtime_error with a Russian text; no token or code
// ever appears in those texts or in the log.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mc {

// The outcome of a Microsoft sign-in or renewal.
struct MsLoginResult {
    std::string accessToken;   // game-services access token
    std::string uuid;          // game profile id
    std::string name;          // game profile name; "Player" for a demo account
    std::string xuid;          // Xbox user id from the game-services token; may be empty
    std::string refreshToken;  // Microsoft refresh token to store
    std::int64_t expiresAt = 0;  // ms since the epoch, wall clock
    bool demo = false;         // the account owns no copy of the game
    nlohmann::json skins;      // "skins" of the profile answer; null when absent
};

} // namespace mc

namespace mc::auth {

// Raised when a stored session cannot be renewed: no refresh token, or one
// that cannot be decrypted on this computer.
inline constexpr const char* kSessionExpired = "Сессия Microsoft устарела — войдите заново";

// "application/x-www-form-urlencoded": keys as given, values percent-encoded.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields);

MsLoginResult loginWithXbox(const std::string& msAccessToken, const std::string& msRefreshToken);
// A full new sign-in from the refresh token in the sign-in data.
MsLoginResult refreshLogin(const nlohmann::json& authData);
// The sign-in data ("authData") of a Microsoft profile.
nlohmann::json makeAuthData(const MsLoginResult& r);
// Uploads a skin PNG for the account of the game-services access token.
void uploadSkin(const std::string& accessToken, const std::filesystem::path& png, bool slim);

} // namespace mc::auth
