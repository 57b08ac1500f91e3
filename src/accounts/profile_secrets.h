#pragma once
// The credentials inside a stored profile object: the network-account token
// ("lanAccount"/"token") and the Microsoft tokens ("authData"/"access_token",
// "authData"/"meta"/"refresh"). Plain in memory, protected in profiles.json.

#include <nlohmann/json.hpp>

namespace mc::profile_secrets {

// Marks of a Microsoft token that could not be opened, kept beside the emptied
// token: "authData"/"access_token_locked" and "authData"/"meta"/"refresh_locked".
// They hold the protected text, so a save writes it back unchanged and the
// session returns if the key does.
inline constexpr const char* kAccessTokenLocked = "access_token_locked";
inline constexpr const char* kRefreshLocked = "refresh_locked";

// Opens the credentials of an object read from the file, in place. A value
// that cannot be opened reads as empty (the profile counts as signed out);
// true when that happened to any of them.
bool openStored(nlohmann::json& obj);

// Protects the credentials of an object about to be written, in place. A value
// already protected is kept as it is only when keepProtected is set (entries
// carried over unread); a Microsoft token left empty over a lock mark gets its
// protected text back. False when some value could not be protected: it is
// then written empty, never in clear.
bool sealForStorage(nlohmann::json& obj, bool keepProtected);

} // namespace mc::profile_secrets
