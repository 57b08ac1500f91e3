#pragma once
// What the networks page derives without ImGui: which view shows, the account
// line, what a mesh event tells the user, the card grid's geometry, the
// player-limit range and how each member is reached.

#include <optional>
#include <string>
#include <vector>

#include "multiplayer/p2p_mesh.h"
#include "online/networks.h"
#include "pages/networks_state.h"

namespace mc::pages::networks {

// Unanswered: the check got no answer, so the sign-in stays and a retry is
// offered instead of the form.
enum class View { Waiting, Main, SignIn, Unanswered };
View chooseView(bool authChecked, bool authBusy, bool accountOk, bool checkFailed = false);

// "Аккаунт <login>", with the count of networks the account administers and
// its limit once the limit is known.
std::string accountLine(const std::string& login, const std::vector<backend::Network>& networks, int limit);

// The toast of a mesh event; nothing for events the user need not see.
std::optional<Note> eventNote(const std::string& event);

// Card grid: one column per 380 px (at least one), gap pixels apart.
int gridColumns(float width);
float cardWidth(float width, int columns, float gap);

// Highest player limit the dialogs offer; the lowest is kMinPlayers.
inline constexpr int kMinPlayers = 2;
int maxPlayers(bool developer, bool beta);

// How a member of the connected network is reached.
enum class Tone { Muted, Dim, Green, Amber, Red };
struct Reach {
    std::string text;
    Tone tone = Tone::Dim;
    std::optional<p2p::PeerStatus> peer;  // the member's peer entry, when there is one
};
Reach reach(const std::string& username, const std::string& ownNickname, const std::vector<p2p::PeerStatus>& peers);
Tone rttTone(int rttMs);

// Tooltip of the copy button of a member's world.
std::string worldTooltip(const p2p::PeerStatus& peer);

} // namespace mc::pages::networks
