#pragma once
// A Microsoft profile's session: storing a fresh sign-in as a profile, and
// renewing it before use when it is about to expire.

#include "accounts/ms_chain.h"
#include "accounts/profile.h"

namespace mc::auth {

// A session closer than this to its expiry is renewed before use.
inline constexpr std::int64_t kRenewMarginMs = 600000;

// The profile itself when it needs no renewal (not Microsoft, no sign-in data,
// expiry more than ten minutes away and a usable access token), else its
// renewed copy, stored: only its sign-in data, name and uuid change. Errors of
// the renewal pass through; the stored profile then stays as it was. A profile
// removed meanwhile stays removed: "Профиль удалён" is thrown.
Profile ensureFreshSession(const Profile& p);

// Stores a finished sign-in: updates the Microsoft profile of the same uuid
// (the last one) or adds a new one, and makes it the current profile
// (setting "mc_profile_id"). Returns the stored profile.
Profile storeSignIn(const MsLoginResult& r);

} // namespace mc::auth
