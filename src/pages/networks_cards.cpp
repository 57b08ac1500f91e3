/*
 * Draws the running P2P session as a panel and the account's networks as a grid of cards, keeping
 * no state of its own between frames. drawGrid walks the Snapshot and calls drawCard, which calls
 * drawMember; card heights come back up and decide where the next row starts. Connecting and
 * disconnecting go straight to the mesh, while settings and leaving open a dialog. The panel and
 * the member block both need a background whose height is known once their content is laid out, so
 * they record into two draw channels and merge them at the end.
 */
#include "pages/networks_cards.h"

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "app/app.h"
#include "app/player_heads.h"
#include "online/backend.h"
#include "pages/networks_model.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace mc::pages::networks {
namespace {

using ui::scaled;

// ImVec2 has no + unless ImGui's optional math operators are switched on, so the offsets below
// rely on this one.
ImVec2 operator+(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

ImVec4 toneColour(Tone tone) {
    const ui::Palette& p = ui::palette();
    switch (tone) {
    case Tone::Muted: return p.textMuted;
    case Tone::Dim: return p.textMuted;  // text: dim is for what is disabled
    case Tone::Green: return p.success;
    case Tone::Amber: return p.warning;
    case Tone::Red: return p.danger;
    }
    // Fallback for a value that matches no case.
    return p.textMuted;
}

// One row of the member block. The connection state and the LAN button appear when the card is the
// connected network, since peers describes the running session and says nothing about other
// networks.
void drawMember(const backend::Network& n, const backend::NetworkMember& m, bool current, const Snapshot& snap,
                const std::vector<p2p::PeerStatus>& peers, App& app) {
    const ui::Palette& pal = ui::palette();
    // The gamepad button has the same label in each row; the username keeps their ImGui ids apart,
    // so it must be unique within a network.
    ImGui::PushID(m.username.c_str());
    common::drawPlayerHead(m.username, "", scaled(24), 5);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(m.username.c_str());
    // This marks whoever administers the network, whereas n.isAdmin tells whether the account
    // itself does.
    if (m.username == n.adminUsername) {
        ImGui::SameLine(0, scaled(4));
        ui::textColored(ui::icon::crown, pal.warning);
    }
    if (m.isDev) {
        ImGui::SameLine();
        ui::chip("DEV", pal.danger);
    } else if (m.isBeta) {
        ImGui::SameLine();
        ui::chip("BETA", pal.accentText);
    }
    if (current) {
        const Reach r = reach(m.username, snap.account.nickname, peers);
        // r.peer may be null, so it is tested first; lan being true is what permits the
        // dereferences further down.
        const bool lan = r.peer && r.peer->hasLan;
        const float textW = ImGui::CalcTextSize(r.text.c_str()).x;
        // Left edge that right-aligns the text 16 units inside the padded edge. A window at 100,
        // 300 wide, with padding 16 and a text of 60 gives 100 + 300 - 16 - 16 - 60 = 308; with a
        // LAN button it moves 30 further left, to 278.
        const float x = ImGui::GetWindowPos().x + ImGui::GetWindowWidth() - ImGui::GetStyle().WindowPadding.x -
                        scaled(16) - textW -
                        (lan ? scaled(30) : 0);
        // SameLine first brings the cursor back to this row, so the y read on the next line is the
        // row's own; then x alone is replaced.
        ImGui::SameLine();
        ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetCursorScreenPos().y));
        ImGui::AlignTextToFramePadding();
        // Passed through "%s" so that a percent sign in the text is not taken as a format.
        ImGui::TextColored(toneColour(r.tone), "%s", r.text.c_str());
        if (lan) {
            ImGui::SameLine();
            const std::string tip = worldTooltip(*r.peer);
            if (ui::iconButton(ui::icon::gamepad_2, tip.c_str(), scaled(26), ui::Soft)) {
                ImGui::SetClipboardText(r.peer->proxyAddress.c_str());
                app.toast("Адрес скопирован: " + r.peer->proxyAddress + " — мир также появится в «Сетевой игре»", 1);
            }
        }
    }
    ImGui::PopID();
}

// One card; returns its height.
float drawCard(App& app, const backend::Network& n, float width, const Snapshot& snap,
               const std::vector<p2p::PeerStatus>& peers, Dialogs& dialogs) {
    const ui::Palette& pal = ui::palette();
    // An empty connectedId means disconnected; without the first test a network with an empty id
    // would count as connected.
    const bool current = !snap.connectedId.empty() && n.id == snap.connectedId;
    float height = 0;
    // All cards share the "##net" name and the same button labels, so the network's id must be on
    // the ImGui id stack until the end of the card.
    ImGui::PushID(n.id.c_str());
    if (ui::beginCard("##net", ImVec2(width, 0), false, 16)) {
        // the name leaves room for its chips and the gear button
        const float spacing = ImGui::GetStyle().ItemSpacing.x;
        // With 300 units of room and spacing 8, the gear leaves 300 - 34 - 8 = 258; an admin chip
        // 50 wide leaves 258 - 50 - 8 = 200.
        float nameWidth = ImGui::GetContentRegionAvail().x - scaled(34) - spacing;
        if (n.isAdmin) nameWidth -= ui::chipWidth("Админ") + spacing;
        if (n.isKcp) nameWidth -= ui::chipWidth("KCP") + spacing;
        ui::pushFont(ui::fontBold, 18);
        // A short name takes its own width, so the chips follow it closely; a long one is cut at
        // the room left, but never below 40 units. CalcTextSize measures in the current font and
        // therefore has to stay between pushFont and popFont.
        ui::textClipped(n.name, std::min(ImGui::CalcTextSize(n.name.c_str()).x, std::max(nameWidth, scaled(40))));
        ui::popFont();
        if (n.isAdmin) {
            ImGui::SameLine();
            ui::chip("Админ", pal.danger);
        }
        if (n.isKcp) {
            ImGui::SameLine();
            ui::chip("KCP", pal.accentText);
        }
        // Remembered because the gear is placed out of order, in the top right corner; the cursor
        // returns here so that the button does not shift the lines below.
        const ImVec2 back = ImGui::GetCursorPos();
        const ImVec2 pad = ImGui::GetStyle().WindowPadding;
        ImGui::SetCursorPos(ImVec2(ImGui::GetContentRegionAvail().x + pad.x - scaled(34), pad.y - scaled(2)));
        // only the administrator changes a network: for the others a lock that says so
        const bool mayEdit = n.isAdmin || app.roleDeveloper;
        // The developer role gets the working gear on any network, not just on those the account
        // administers.
        if (ui::iconButton(mayEdit ? ui::icon::settings : ui::icon::lock, "Настройки сети", scaled(34), ui::Ghost,
                           !mayEdit))
            dialogs.openSettings(n);
        if (!mayEdit) ui::tooltip("Настройки сети меняет только её администратор");
        ImGui::SetCursorPos(back);

        // membership line
        const ImVec2 c = ImGui::GetCursorScreenPos();
        // The dot goes straight to the draw list and takes no layout space. It spans 0 to 8 units,
        // and the 14 units added to the cursor below leave a gap of 6 before the text.
        ImGui::GetWindowDrawList()->AddCircleFilled(
            c + ImVec2(scaled(4), ImGui::GetTextLineHeight() * 0.5f + scaled(1)), scaled(4),
            ui::colorU32(current ? pal.success : pal.textDim));
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + scaled(14));
        ui::textMuted("Участники: %d / %d", static_cast<int>(n.members.size()), n.maxMembers);
        ImGui::Dummy(ImVec2(0, scaled(4)));

        // members on a shaded block drawn beneath them
        const ImVec2 S = ImGui::GetCursorScreenPos();
        const float V = ImGui::GetContentRegionAvail().x;
        ImDrawList* dl = ImGui::GetWindowDrawList();
        // Channel 1 takes the members and channel 0 the fill, which is issued last but rendered
        // beneath. ImGui does not nest splits on one draw list, so nothing in between may split
        // this one again.
        dl->ChannelsSplit(2);
        dl->ChannelsSetCurrent(1);
        ImGui::Indent(scaled(10));
        ImGui::Dummy(ImVec2(0, scaled(4)));
        for (const backend::NetworkMember& m : n.members) drawMember(n, m, current, snap, peers, app);
        ImGui::Dummy(ImVec2(0, scaled(2)));
        ImGui::Unindent(scaled(10));
        dl->ChannelsSetCurrent(0);
        // the page's own background: every text colour is made to read on it
        dl->AddRectFilled(S, ImVec2(S.x + V, ImGui::GetCursorScreenPos().y), ui::colorU32(pal.bg), scaled(10));
        dl->ChannelsMerge();
        ImGui::Dummy(ImVec2(0, scaled(6)));

        // Both wide buttons below leave 48 units: 10 for the gap and 38 for the leave button.
        const float A = ImGui::GetContentRegionAvail().x;
        if (current) {
            if (ui::button("Отключиться", ui::Danger, ImVec2(A - scaled(48), scaled(38)), ui::icon::power))
                p2p::Mesh::instance().disconnect();
        } else if (ui::button("Войти в сеть", ui::Primary, ImVec2(A - scaled(48), scaled(38)), ui::icon::wifi,
                              snap.actionBusy)) {
            // This only starts the attempt, hence the wording of the toast; the card is drawn as
            // current once a later Snapshot carries this id.
            p2p::Mesh::instance().connect(n.id, n.name, backend::currentToken(), snap.account.nickname);
            app.toast("Подключение к сети «" + n.name + "»…", 0);
        }
        ImGui::SameLine(0, scaled(10));
        if (ui::iconButton(ui::icon::log_out, "Покинуть сеть", scaled(38), ui::Outline, false, pal.danger))
            dialogs.openLeave(n);
    }
    // Called whether or not beginCard returned true, and before the rectangle is read: the last
    // item is then the whole card, whose automatic height is known only now.
    ui::endCard();
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    height = max.y - min.y;
    if (current) ImGui::GetWindowDrawList()->AddRect(min, max, ui::colorU32(pal.accent), scaled(14), 0, 1.5f);
    ImGui::PopID();
    return height;
}

} // namespace

// hostPortInput belongs to the caller and is edited in place, which is how a half-typed port
// survives from frame to frame.
void drawSession(App& app, p2p::Mesh& mesh, int& hostPortInput) {
    const ui::Palette& pal = ui::palette();
    // One copy serves the whole frame, so the layout stays consistent even when a button below
    // changes the mesh; the change shows in the next frame.
    const p2p::Mesh::Snapshot now = mesh.snapshot();
    const std::optional<int> hosted = now.lanPort;
    const int state = now.state;
    const ImVec2 O = ImGui::GetCursorScreenPos();
    const float A = ImGui::GetContentRegionAvail().x;
    // The controls sit at the right of the text; a narrow panel puts them on a
    // line below it and grows. The panel is drawn under what it holds.
    const float controlsWidth = scaled(hosted ? 16 + 140 + 12 + 150 : 16 + 140 + 12 + 110 + 8 + 120);
    // In unscaled units the controls need 16 + 140 + 12 + 150 = 318 while hosting and 406
    // otherwise. With 58 for the dot and gaps and at least 180 for text, they fit beside it from a
    // width of 556 or 644.
    const bool controlsBeside = A - scaled(46 + 12) - controlsWidth >= scaled(180);
    const float textWidth = controlsBeside ? A - scaled(46 + 12) - controlsWidth : A - scaled(46 + 16);
    float H = scaled(76);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);

    ImGui::SetCursorScreenPos(O + ImVec2(scaled(46), scaled(16)));
    ImGui::BeginGroup();
    ui::pushFont(ui::fontBold, 16);
    // connected only while the server's link is up; meanwhile the mesh says what it waits for
    ui::textClipped((state == 2 ? "Подключено к: " : "Сеть: ") + now.networkName, textWidth);
    ui::popFont();
    // The host line needs the link to be up as well; until then the mesh's own status is shown,
    // even with a port set.
    const std::string status =
        hosted && state == 2 ? "Вы хост — мир на порту " + std::to_string(*hosted) : now.status;
    ui::textClipped(status, textWidth, pal.textMuted);
    ImGui::EndGroup();

    // beside: each control at its offset from the right; below: one after another, wrapping
    bool first = true;
    // Offsets run from the panel's right edge to the control's left edge: 156 puts the 140 wide
    // button 16 units from the edge. In the narrow layout the first control reads the rectangle of
    // the text group, so no item may be submitted between EndGroup and the first call.
    auto place = [&](float width, float rightOffset, float height) {
        if (controlsBeside)
            ImGui::SetCursorScreenPos(ImVec2(O.x + A - scaled(rightOffset), O.y + (scaled(76) - height) * 0.5f));
        else if (first)
            ImGui::SetCursorScreenPos(ImVec2(O.x + scaled(46), ImGui::GetItemRectMax().y + scaled(10)));
        else
            ui::sameLineOrWrap(width, scaled(8));
        first = false;
    };
    if (hosted) {
        place(scaled(150), 16 + 140 + 12 + 150, scaled(36));
        if (ui::button("Закрыть мир", ui::Outline, ImVec2(scaled(150), scaled(36)))) mesh.setLanPort(std::nullopt);
    } else {
        place(scaled(120), 16 + 140 + 12 + 110 + 8 + 120, scaled(34));
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(scaled(10), scaled(8)));
        ImGui::SetNextItemWidth(scaled(120));
        // Steps of 0 remove the plus and minus buttons, leaving the full 120 units to the number.
        ImGui::InputInt("##port", &hostPortInput, 0, 0);
        ui::reportLastItem("Порт мира", "input");
        ImGui::PopStyleVar();
        ui::tooltip("Порт мира из чата игры («Локальный сервер запущен на порту …»)");
        place(scaled(110), 16 + 140 + 12 + 110, scaled(34));
        // The field accepts any integer, so the range of a TCP port is checked here and the button
        // stays disabled outside 1 to 65535.
        const bool valid = hostPortInput >= 1 && hostPortInput <= 65535;
        if (ui::button("Я хост", ui::Soft, ImVec2(scaled(110), scaled(34)), nullptr, !valid)) {
            mesh.setLanPort(hostPortInput);
            app.toast("Мир на порту " + std::to_string(hostPortInput) + " доступен участникам сети", 1);
        }
    }
    place(scaled(140), 16 + 140, scaled(36));
    if (ui::button("Отключиться", ui::Danger, ImVec2(scaled(140), scaled(36)), ui::icon::power)) mesh.disconnect();
    // The last item is the disconnect button, the lowest control once they wrap, so its bottom
    // edge plus 16 gives the panel's height.
    if (!controlsBeside) H = ImGui::GetItemRectMax().y - O.y + scaled(16);

    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(O, O + ImVec2(A, H), ui::colorU32(ui::withAlpha(pal.accent, 0.1f)), scaled(14));
    dl->AddRect(O, O + ImVec2(A, H), ui::colorU32(ui::withAlpha(pal.accent, 0.55f)), scaled(14), 0, 1.0f);
    // Centred in the first 76 units, so the dot stays next to the text when the panel grows.
    const ImVec2 C = O + ImVec2(scaled(26), scaled(76) * 0.5f);
    if (state == 2) {
        const float t = static_cast<float>(ImGui::GetTime());
        // The sine is mapped from -1..1 to 0..1, so the radius swings between 6 and 9 units, about
        // once every 2.1 seconds.
        const float halo = scaled(6 + (std::sin(3 * t) * 0.5f + 0.5f) * 3);
        dl->AddCircleFilled(C, halo, ui::colorU32(ui::withAlpha(pal.success, 0.35f)));
        dl->AddCircleFilled(C, scaled(5), ui::colorU32(pal.success));
    } else {
        dl->AddCircleFilled(C, scaled(6), ui::colorU32(ui::withAlpha(pal.warning, 0.6f)));
        dl->AddCircleFilled(C, scaled(5), ui::colorU32(pal.warning));
    }
    dl->ChannelsMerge();
    ImGui::SetCursorScreenPos(O + ImVec2(0, H + scaled(14)));
    // Moving the cursor alone does not extend the window's content; an item submitted there does.
    ImGui::Dummy(ImVec2(1, 0));
}

bool drawGrid(App& app, const Snapshot& snap, Dialogs& dialogs) {
    // An error hides the page only when there is nothing to show; networks already loaded stay
    // visible despite it.
    if (snap.networks.empty() && !snap.networksError.empty()) {
        ui::emptyState(ui::icon::triangle_alert, "Не удалось загрузить сети", snap.networksError.c_str());
        return false;
    }
    if (snap.networks.empty())
        ui::emptyState(ui::icon::network, "У вас пока нет сетей",
                       "Создайте сеть и пригласите друзей — им нужно лишь знать её название и пароль.");

    // the cards are the page's content: the page scrolls, no list of its own squeezed below the session
    const float A = ImGui::GetContentRegionAvail().x;
    // gridColumns gets the width without the UI scale. Its result is the divisor in the loop, so
    // it must be at least 1.
    const int C = gridColumns(A / ui::uiScale());
    const float G = scaled(14);
    const float W = cardWidth(A, C, G);
    const ImVec2 O = ImGui::GetCursorScreenPos();
    // Fetched once, so that the cards of one frame agree on the state of the peers.
    const std::vector<p2p::PeerStatus> peers = p2p::Mesh::instance().peers();
    float Y = O.y, tallest = 0;
    for (std::size_t i = 0; i < snap.networks.size(); ++i) {
        const int col = static_cast<int>(i % static_cast<std::size_t>(C));
        // A new row starts below the tallest card of the one before: heights of 200, 260 and 220
        // with a gap of 14 move Y by 274.
        if (col == 0 && i > 0) {
            Y += tallest + G;
            tallest = 0;
        }
        ImGui::SetCursorScreenPos(ImVec2(O.x + static_cast<float>(col) * (W + G), Y));
        tallest = std::max(tallest, drawCard(app, snap.networks[i], W, snap, peers, dialogs));
    }
    ImGui::SetCursorScreenPos(ImVec2(O.x, Y + tallest + G));
    ImGui::Dummy(ImVec2(1, 1));
    return true;
}

} // namespace mc::pages::networks
