#pragma once
// A player profile: an offline nickname or a Microsoft account. Handled by
// value everywhere; the store hands out copies and takes whole profiles back.

#include <string>

#include <nlohmann/json.hpp>

namespace mc {

// Link to the maker's network account; linked exactly when token is non-empty.
struct LanAccount {
    std::string token;
    std::string login;
    std::string nickname;
};

struct Profile {
    std::string id;                 // "<ms>_<5 chars>"; empty until first stored
    std::string name;
    std::string type = "offline";   // "offline" or "microsoft"
    std::string uuid;
    std::string avatar;
    std::string skin;               // path of the chosen skin PNG; empty when none
    std::string skinModel = "classic";
    nlohmann::json authData;        // sign-in data of a Microsoft profile; null when absent
    LanAccount lanAccount;
    // The whole object as last read; keys not modelled here pass through saves.
    nlohmann::json raw;

    // One stored object (credentials already in plain form). Throws the JSON
    // library's type_error for a non-object or a modelled key of the wrong type.
    static Profile fromJson(const nlohmann::json& j);
    // The stored object, credentials in plain form.
    nlohmann::json toJson() const;
    // The Microsoft account owns no copy of the game.
    bool isDemo() const;
};

} // namespace mc
