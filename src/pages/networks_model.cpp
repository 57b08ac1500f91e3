/*
 * Turns account state, mesh events and peer data into what the networks page shows: a view, short
 * texts, colour tones and card sizes. The functions work from their arguments alone and touch
 * neither NetState nor its mutex, so the page can pass copies taken under the lock. Only reach
 * builds on another function here, giving a live peer's round trip to rttTone.
 */
#include "pages/networks_model.h"

#include <algorithm>

#include "core/base/text.h"

namespace mc::pages::networks {

// A check running over a known account leaves the main view up; without an account the page waits.
View chooseView(bool authChecked, bool authBusy, bool accountOk, bool checkFailed) {
    if (!authChecked) return View::Waiting;
    if (authBusy) return accountOk ? View::Main : View::Waiting;
    if (accountOk) return View::Main;
    return checkFailed ? View::Unanswered : View::SignIn;
}

std::string accountLine(const std::string& login, const std::vector<backend::Network>& networks, int limit) {
    if (limit < 0) return "Аккаунт " + login;
    const auto owned = std::count_if(networks.begin(), networks.end(), [](const auto& n) { return n.isAdmin; });
    // A limit of 99999 or more shows as ∞.
    const std::string cap = limit >= 99999 ? "∞" : std::to_string(limit);
    return "Аккаунт " + login + "  •  создано сетей: " + std::to_string(owned) + " / " + cap;
}

std::optional<Note> eventNote(const std::string& event) {
    if (event == "kicked") return Note{"Вас исключили из сети", 2};
    if (event == "auth_failed") return Note{"Сервер сетей отклонил авторизацию — войдите заново", 3};
    if (util::startsWith(event, "error:")) return Note{"Сеть: " + event.substr(6), 3};
    return std::nullopt;
}

// 800 px gives 2 columns and 300 px still gives 1, so cardWidth gets no zero divisor from here.
// With a 10 px gap those 2 cards are 395 px wide.
int gridColumns(float width) { return std::max(1, static_cast<int>(width / 380.0f)); }

float cardWidth(float width, int columns, float gap) {
    return (width - static_cast<float>(columns - 1) * gap) / static_cast<float>(columns);
}

int maxPlayers(bool developer, bool beta) { return developer ? 100 : beta ? 12 : 6; }

// 79 ms is green, 80 amber, 160 red; a negative value has no measurement to colour.
Tone rttTone(int rttMs) {
    if (rttMs < 0) return Tone::Muted;
    if (rttMs < 80) return Tone::Green;
    if (rttMs < 160) return Tone::Amber;
    return Tone::Red;
}

Reach reach(const std::string& username, const std::string& ownNickname, const std::vector<p2p::PeerStatus>& peers) {
    Reach r;
    for (const p2p::PeerStatus& p : peers)
        if (p.name == username) r.peer = p;  // the last entry counts
    // The user's own row drops even a peer entry of the same name.
    if (username == ownNickname) {
        r.text = "вы";
        r.tone = Tone::Muted;
        r.peer.reset();
        return r;
    }
    if (!r.peer) {
        r.text = "не в сети";
        r.tone = Tone::Dim;
        return r;
    }
    // Silence outranks the round trip; 4999 ms reads as 4 с.
    if (r.peer->silentMs >= 0) {
        // the last round trip is stale: how long the member has been silent instead
        r.text = r.peer->link + " · " + std::to_string(r.peer->silentMs / 1000) + " с";
        r.tone = Tone::Red;
        return r;
    }
    const int rtt = r.peer->rttMs;
    r.text = (rtt < 0 ? std::string("…") : std::to_string(rtt) + " мс") + "  " + r.peer->link;
    r.tone = rttTone(rtt);
    return r;
}

std::string worldTooltip(const p2p::PeerStatus& peer) {
    return "Мир «" + (peer.motd.empty() ? std::string("LAN") : peer.motd) + "» — скопировать адрес " +
           peer.proxyAddress;
}

} // namespace mc::pages::networks
