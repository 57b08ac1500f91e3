// The sidebar: brand header, the three navigation sections, the running-jobs
// card and the current profile's card.

#include <algorithm>
#include <cfloat>
#include <optional>

#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/job_rows.h"
#include "app/player_heads.h"
#include "app/sidebar_model.h"
#include "app/startup.h"
#include "core/files/settings.h"
#include "embedded/logo.h"
#include "launch/game_session.h"
#include "multiplayer/p2p_mesh.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace mc {

namespace {

// The brand logo. Looked up every frame rather than kept as a pointer: the
// lookup marks it used, and an entry unused for two minutes may be evicted.
ui::Images::Texture* brandLogo() {
    // Built on the first call and kept, so the embedded bytes are not copied into a new string
    // every frame.
    static const std::string png(embedded::logo());
    return ui::Images::instance().memory("app-logo", png, 96);
}

// Moves the cursor by dy within the current line group.
void cursorDown(float dy) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + dy); }

// Scrolls the navigation to the last item when it is out of view; the frame it
// becomes active or the window changes size, so a user's scrolling holds.
void keepInView() {
    static ImGuiID lastItem = 0;
    static ImVec2 lastSize;
    const ImVec2 size = ImGui::GetWindowSize();
    // This reads the last submitted item, so the caller has to call keepInView before it submits
    // another one.
    const ImGuiID item = ImGui::GetItemID();
    if (item == lastItem && size.x == lastSize.x && size.y == lastSize.y) return;
    // Remembered before the visibility test, so an item found in view counts as handled too. If
    // the user then scrolls it away, the early return above leaves the scroll position alone.
    lastItem = item;
    lastSize = size;
    const float top = ImGui::GetItemRectMin().y, bottom = ImGui::GetItemRectMax().y;
    const ImVec2 win = ImGui::GetWindowPos();
    // Being cut off at either edge is enough to scroll; 0.5 brings the item to the middle of the
    // window.
    if (top < win.y || bottom > win.y + size.y) ImGui::SetScrollHereY(0.5f);
}

} // namespace

// Draws the whole column into the current window, top to bottom. The layout gives unscaled sizes,
// which go through scaled() here. The header hangs from the top edge, the jobs and profile cards
// hang from bottomTop, and the navigation child takes the height between them. Clicks act at once,
// through navigate or by toggling jobsPanelOpen.
void App::drawSidebar() {
    namespace sidebar = app::sidebar;
    const ui::Palette& pal = ui::palette();
    const float W = ImGui::GetWindowWidth(), H = ImGui::GetWindowHeight();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const nlohmann::json hidden = Settings::instance().get("launcher_hidden_tabs");
    const ImVec2 display = ImGui::GetMainViewport()->WorkSize;
    // The layout gets the same hidden list that isHidden checks in the loop below, so both work
    // from one reading of the setting within a frame.
    const sidebar::Layout L = sidebar::layout(display.x, display.y, ui::uiScale(), hidden);
    using ui::scaled;

    // Header: the logo, and beside it the name while the column is wide
    if (L.iconsOnly) {
        ImGui::SetCursorPos(ImVec2((W - scaled(38)) / 2, scaled(12)));
        ui::image(brandLogo(), ImVec2(scaled(38), scaled(38)), 10);
    } else {
        ImGui::SetCursorPos(ImVec2(scaled(20), scaled(22)));
        ui::image(brandLogo(), ImVec2(scaled(38), scaled(38)), 10);
        ImGui::SameLine(0, scaled(10));
        // The group makes the two text lines one item beside the logo; without it the second line
        // would start back at the window's left edge. The negative cursor shifts pull the lines
        // closer together.
        ImGui::BeginGroup();
        cursorDown(-scaled(1));
        ui::pushFont(ui::fontBold, 18);
        ImGui::TextUnformatted("Olvane");
        ui::popFont();
        cursorDown(-scaled(7));
        ui::pushFont(nullptr, 13);
        ui::textMuted("Launcher %s", app::kVersion);
        ui::popFont();
        ImGui::EndGroup();
    }

    // Navigation, sized to the height between the header and the bottom block
    // so every entry stays in view; it scrolls only past the largest scale.
    const float bottomTop = H - scaled(L.bottom);
    ImGui::SetCursorPos(ImVec2(0, scaled(L.header)));
    // At least one row high: in a very low window the difference can drop to zero or below, which
    // ImGui takes as "fill the rest" or as a distance from the far edge. With a height of 100, a
    // header of 80 and a bottom block of 60 it would be -40.
    ImGui::BeginChild("##nav", ImVec2(W, std::max(bottomTop - scaled(L.header), scaled(L.row))), false,
                      ImGuiWindowFlags_NoBackground | (L.scrolls ? 0 : ImGuiWindowFlags_NoScrollbar));
    // A child window has its own draw list. Shapes added to the parent's list would neither be
    // clipped to the navigation area nor lie in the child's drawing order.
    dl = ImGui::GetWindowDrawList();
    // The value -1 stands for no session; showsDot gets it in place of a state.
    const int sessionState = session ? session->state.load() : -1;
    const int meshState = p2p::Mesh::instance().state();
    const float margin = scaled(L.iconsOnly ? 10 : 12);
    float y = 0;
    for (const auto& section : sidebar::sections()) {
        if (L.captions) {
            ImGui::SetCursorPos(ImVec2(scaled(22), y + scaled(4)));
            ui::pushFont(ui::fontSemibold, 11);
            ui::textMuted("%s", section.title);
            ui::popFont();
            y += scaled(L.caption);
        }
        for (const auto& e : section.entries) {
            // Skipped before y advances, so a hidden entry leaves no empty row.
            if (sidebar::isHidden(e, hidden)) continue;
            const bool active = sidebar::isActive(e.page, currentPage);
            ImGui::SetCursorPos(ImVec2(margin, y));
            // y already points at the next entry from here on; the drawing below uses P, the
            // screen position of this one. With a row of 36 and a gap of 4, entries start 40 apart
            // before scaling.
            y += scaled(L.row + L.gap);
            const ImVec2 P = ImGui::GetCursorScreenPos();
            const ImVec2 S(W - 2 * margin, scaled(L.row));
            // All the buttons are named "nav", so the label on the ID stack is what tells them
            // apart; labels must therefore be unique.
            ImGui::PushID(e.label);
            const bool clicked = ImGui::InvisibleButton("nav", S);
            const bool hovered = ImGui::IsItemHovered();
            ImGui::PopID();
            ui::reportLastItem(e.label, active ? "nav-active" : "nav");
            if (L.iconsOnly) ui::tooltip(e.label);
            if (active && L.scrolls) keepInView();
            const float target = active ? 1.0f : (hovered ? 0.5f : 0.0f);
            // The animation value is kept under an ID made after PopID, so it differs from the
            // button's own ID.
            const float t = ui::animate(ImGui::GetID(e.label), target, 16);
            const ImVec2 Q(P.x + S.x, P.y + S.y);
            if (t > 0.01f) {
                // Hovering drives t only up to 0.5, so it is doubled to reach full strength: 0.25
                // gives 0.5 and 0.5 gives 1. The cap matters for an entry that has just stopped
                // being active, whose t falls from 1.
                const ImU32 bg = active ? ui::colorU32(pal.accentSoft, std::min(t, 1.0f))
                                        : ui::colorU32(ui::withAlpha(pal.text, 0.05f), std::min(2 * t, 1.0f));
                dl->AddRectFilled(P, Q, bg, scaled(L.iconsOnly ? 8 : 10));
            }
            ImVec4 iconColour, labelColour;
            if (active) {
                // The inset is held to a quarter of the row, so at least half the height is left
                // for the bar: a row of 24 gives 6 rather than 9. The bar itself sits at the
                // column's left edge, outside the button, hence the minus margin.
                const float inset = std::min(scaled(9), S.y / 4);
                dl->AddRectFilled(ImVec2(P.x - margin, P.y + inset), ImVec2(P.x - margin + scaled(3), Q.y - inset),
                                  ui::colorU32(pal.accent), scaled(2));
                iconColour = pal.accentText;
                labelColour = pal.text;
            } else {
                iconColour = pal.textMuted;
                labelColour = ui::lerpColor(pal.textMuted, pal.text, hovered ? 0.6f : 0.0f);
            }
            // Taken before the semibold font is pushed, so icon and label share one top position
            // whether or not the entry is active.
            const float fontSize = ImGui::GetFontSize();
            const float ty = P.y + (S.y - fontSize) / 2;
            if (L.iconsOnly) {
                // Glyph widths differ, so the icon is measured to be centred; the wide layout uses
                // a fixed offset instead, which keeps the labels in one line.
                const float iw = ImGui::GetFont()->CalcTextSizeA(fontSize, FLT_MAX, 0, e.icon).x;
                dl->AddText(ImGui::GetFont(), fontSize, ImVec2(P.x + (S.x - iw) / 2, ty), ui::colorU32(iconColour),
                            e.icon);
            } else {
                dl->AddText(ImGui::GetFont(), fontSize, ImVec2(P.x + scaled(12), ty), ui::colorU32(iconColour), e.icon);
                if (active) ui::pushFont(ui::fontSemibold, 0);
                dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(P.x + scaled(42), ty),
                            ui::colorU32(labelColour), e.label);
                if (active) ui::popFont();
            }
            if (sidebar::showsDot(e.page, sessionState, meshState)) {
                const ImVec2 dot = L.iconsOnly ? ImVec2(Q.x - scaled(7), P.y + scaled(7))
                                               : ImVec2(Q.x - scaled(16), P.y + S.y / 2);
                dl->AddCircleFilled(dot, scaled(L.iconsOnly ? 3 : 4), ui::colorU32(pal.success));
            }
            if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            if (clicked) navigate(e.page);
        }
        y += scaled(L.sectionGap);
    }
    ImGui::Dummy(ImVec2(0, 0));
    ImGui::EndChild();
    // Back to the parent's list: the cards lie below the child and would be clipped away in its
    // list.
    dl = ImGui::GetWindowDrawList();

    // Jobs card: its place stays reserved, so it never covers an entry
    const auto card = app::jobs::jobsCard(JobManager::instance().active());
    const float cardX = scaled(L.iconsOnly ? 10 : 12);
    // Placed from bottomTop and not from where the navigation ended, so the number of entries does
    // not move the cards.
    ImGui::SetCursorPos(ImVec2(cardX, bottomTop));
    if (card.shown) {
        const ImVec2 P = ImGui::GetCursorScreenPos();
        const ImVec2 S(W - 2 * cardX, scaled(L.iconsOnly ? 32 : 34));
        const std::string label = "Задачи: " + std::to_string(card.count);
        // The ID is fixed text because the label holds the count; an ID made from the label would
        // change when a job starts or ends, losing a press in progress.
        if (ImGui::InvisibleButton("jobs", S)) jobsPanelOpen = !jobsPanelOpen;
        ui::reportLastItem(label.c_str(), "jobs");
        // the panel it opens says the same: no tooltip over it
        if (L.iconsOnly && !jobsPanelOpen) ui::tooltip(label.c_str());
        if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        dl->AddRectFilled(P, ImVec2(P.x + S.x, P.y + S.y), ui::colorU32(pal.accentSoft), scaled(9));
        const std::string text = L.iconsOnly ? std::to_string(card.count) : label;
        ui::pushFont(ui::fontSemibold, 14);
        const float textW = ImGui::CalcTextSize(text.c_str()).x;
        const float spinW = scaled(20), gapW = scaled(L.iconsOnly ? 4 : 8);
        // In the icon column spinner, gap and text are centred as one block: in a width of 44 with
        // text 8 wide, (44 - 20 - 4 - 8) / 2 leaves 6 on each side.
        const float x0 = L.iconsOnly ? P.x + (S.x - spinW - gapW - textW) / 2 : P.x + scaled(10);
        ImGui::SetCursorScreenPos(ImVec2(x0, P.y + (S.y - scaled(20)) / 2));
        ui::spinner(scaled(8), scaled(2), ui::colorU32(pal.accent));
        ImGui::SameLine(0, gapW);
        // SameLine has set x just past the spinner; only y is replaced, because the text is not as
        // high as the spinner.
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, P.y + (S.y - ImGui::GetFontSize()) / 2));
        ImGui::TextUnformatted(text.c_str());
        ui::popFont();
        // The bar is inset by 8 on both sides, so progress is a fraction of the width less 16: a
        // card 216 wide at 0.5 gets a bar of 100.
        if (card.hasProgress)
            dl->AddRectFilled(ImVec2(P.x + scaled(8), P.y + S.y - scaled(4)),
                              ImVec2(P.x + scaled(8) + (S.x - scaled(16)) * card.progress, P.y + S.y - scaled(2)),
                              ui::colorU32(pal.accent), scaled(2));
    }

    // Profile card; in the icon column the head alone, the name in a tooltip
    ImGui::SetCursorPos(ImVec2(cardX, bottomTop + scaled(L.iconsOnly ? 38 : 40)));
    {
        const ImVec2 P = ImGui::GetCursorScreenPos();
        const ImVec2 S(W - 2 * cardX, scaled(L.iconsOnly ? 44 : 54));
        const bool clicked = ImGui::InvisibleButton("profile", S);
        // Kept in a variable because the head and texts below are submitted later, and
        // IsItemHovered would then answer for one of them.
        const bool hovered = ImGui::IsItemHovered();
        // The local copy has to outlive the card drawing: profileCard gets a pointer into it, or
        // null without a profile, and the head reads its skin path.
        const std::optional<Profile> profile = currentProfile();
        const auto pc = app::sidebar::profileCard(profile ? &*profile : nullptr);
        ui::reportLastItem(pc.title.c_str(), "profile");
        if (L.iconsOnly) ui::tooltip(pc.title.c_str());
        const ImVec2 Q(P.x + S.x, P.y + S.y);
        dl->AddRectFilled(P, Q, ui::colorU32(hovered ? pal.cardHover : pal.card), scaled(12));
        dl->AddRect(P, Q, ui::colorU32(pal.border), scaled(12), 0, 1.0f);
        const float head = scaled(34);
        // The wide card is 54 high and the head 34, so an offset of 10 also centres it vertically;
        // the icon card is 44 high, which leaves 5 above and below.
        ImGui::SetCursorScreenPos(L.iconsOnly ? ImVec2(P.x + (S.x - head) / 2, P.y + (S.y - head) / 2)
                                              : ImVec2(P.x + scaled(10), P.y + scaled(10)));
        if (profile)
            common::drawPlayerHead(pc.headName, profile->skin, head, 8);
        else
            ui::image(nullptr, ImVec2(head, head), 8, ImVec4(0, 0, 0, 0), ui::icon::user);
        if (!L.iconsOnly) {
            ImGui::SameLine(0, scaled(10));
            ImGui::BeginGroup();
            cursorDown(scaled(1));
            ui::pushFont(ui::fontSemibold, 0);
            // Of the 70 taken off, 54 are the left inset, the head and the gap (10 + 34 + 10); the
            // other 16 keep long names clear of the right edge.
            ui::textClipped(pc.title, S.x - scaled(70));
            ui::popFont();
            cursorDown(-scaled(6));
            ui::pushFont(nullptr, 12.5f);
            ui::textClipped(pc.subtitle, S.x - scaled(70), pal.textMuted);
            ui::popFont();
            ImGui::EndGroup();
        }
        if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        if (clicked) navigate(PageProfiles);
    }
}

} // namespace mc
