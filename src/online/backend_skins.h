#pragma once
// Skins of offline profiles on the backend: upload (skipped while the sync
// mark says nothing changed), reset, has-skin, and the account check that the
// profile's network nickname matches its name.

#include <string>

#include "accounts/profile.h"

namespace mc::backend {

struct SkinResult {
    bool ok = false;
    std::string error;  // empty when ok, and when the call did not apply
};

// Whether the backend has a skin for the name; false on every failure.
bool hasSkin(const std::string& name);
// The profile's account (token t) is usable and nicknamed as the profile,
// giving a nickname-less account the profile's name. Writes the error on failure.
bool checkSkinAccount(const Profile& profile, const std::string& token, SkinResult& result);
// "<sha256 of file>|<model>|<lower-case name>|<first 12 hex of sha256 of token>"
std::string skinSyncMark(const std::string& fileSha256, const Profile& profile, const std::string& token);
// Throws the JSON library's type_error for a stored "skinSync" that is not a string.
SkinResult uploadSkin(const std::string& profileId, bool force);
SkinResult resetSkin(const std::string& profileId);

} // namespace mc::backend
