#pragma once
// The profiles page's logic without drawing: nickname rule, what a card
// shows, the grid's geometry, saving a nickname, the forced sign-in refresh
// and the network-account link calls run in the background.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "accounts/profile.h"
#include "online/accounts.h"

namespace mc::pages::profiles {

// 3 to 16 ASCII letters, digits or "_".
bool isValidNick(const std::string& nick);
// Exactly type "microsoft"; every other type is offline.
bool isMicrosoft(const Profile& p);
// A Microsoft profile's game name from its sign-in data when it has one, else name.
std::string displayName(const Profile& p);
// "Microsoft · демо", "Microsoft" or "Офлайн".
std::string kindLabel(const Profile& p);
// The link's network nickname, or its login when the nickname is empty.
std::string networkName(const LanAccount& lan);

// The card grid for an available width, at UI scale `scale`.
struct Grid {
    int columns = 1;
    float gap = 14, cardWidth = 0, cardHeight = 96;
    int rows = 0;
    // too narrow for the name beside the buttons: the buttons go under it, the card grows
    bool buttonsBelow = false;
    // Top-left corner of card i, from the grid's origin.
    float x(std::size_t i) const;
    float y(std::size_t i) const;
    float height() const { return float(rows) * (cardHeight + gap); }
};
Grid grid(float available, std::size_t count, float scale = 1.0f);

// Stores the nickname: the profile editId renamed (every other field kept),
// or a new offline profile when editId is empty. Throws "Профиль удалён" for
// an editId no longer stored.
Profile saveNickname(const std::string& editId, const std::string& nick);

// The copy the forced refresh works on: its sign-in marked as expired.
Profile expiredCopy(Profile p);

// Shared by the link dialog and its background call.
struct LinkState {
    std::mutex mutex;
    bool busy = false;
    std::string error;
};
struct LinkView {
    bool busy = false;
    std::string error;
};
LinkView snapshot(LinkState& state);
void clearError(LinkState& state);
// The sign-in form may be sent: nothing running, a login that is not only
// blanks and a password.
bool maySend(bool busy, const std::string& login, const std::string& password);
// Runs call on the thread pool unless a call is running (then false and
// nothing happens). A failure lands in the state's error ("Ошибка" when it
// has no text); a success posts onSuccess to the UI thread. Wakes the UI
// thread either way.
bool runLink(const std::shared_ptr<LinkState>& state, std::function<backend::AccountInfo()> call,
             std::function<void()> onSuccess);

} // namespace mc::pages::profiles
