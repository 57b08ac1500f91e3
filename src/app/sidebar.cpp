// The sidebar: brand header, the three navigation sections, the running-jobs
// card and the current profile's card.

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/job_rows.h"
#include "app/player_heads.h"
#include "app/sidebar_model.h"
#include "app/startup.h"
#include "core/settings.h"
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
    static const std::string png(embedded::logo());
    return ui::Images::instance().memory("app-logo", png, 96);
}

// Moves the cursor by dy within the current line group.
void cursorDown(float dy) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + dy); }

} // namespace

void App::drawSidebar() {
    namespace sidebar = app::sidebar;
    const ui::Palette& pal = ui::palette();
    const float W = ImGui::GetWindowWidth();
    ImDrawList* dl = ImGui::GetWindowDrawList();

    // Header
    ImGui::SetCursorPos(ImVec2(ui::scaled(20), ui::scaled(22)));
    ui::image(brandLogo(), ImVec2(ui::scaled(38), ui::scaled(38)), 10);
    ImGui::SameLine(0, ui::scaled(10));
    ImGui::BeginGroup();
    cursorDown(-ui::scaled(1));
    ui::pushFont(ui::fontBold, 18);
    ImGui::TextUnformatted("Olvane");
    ui::popFont();
    cursorDown(-ui::scaled(7));
    ui::pushFont(nullptr, 13);
    ui::textMuted("Launcher %s", app::kVersion);
    ui::popFont();
    ImGui::EndGroup();
    ImGui::Dummy(ImVec2(0, ui::scaled(14)));

    // Navigation: scrolls when the window is too short, above the bottom block,
    // which always stays in view.
    const float bottomBlock = ui::scaled(118);
    const float navHeight = std::max(ImGui::GetWindowHeight() - ImGui::GetCursorPosY() - bottomBlock, ui::scaled(38));
    ImGui::BeginChild("##nav", ImVec2(W, navHeight), false, ImGuiWindowFlags_NoBackground);
    dl = ImGui::GetWindowDrawList();
    const nlohmann::json hidden = Settings::instance().get("launcher_hidden_tabs");
    const int sessionState = session ? session->state.load() : -1;
    const int meshState = p2p::Mesh::instance().state();
    for (const auto& section : sidebar::sections()) {
        ImGui::SetCursorPosX(ui::scaled(22));
        ui::pushFont(ui::fontSemibold, 11);
        ui::textDim("%s", section.title);
        ui::popFont();
        for (const auto& e : section.entries) {
            if (sidebar::isHidden(e, hidden)) continue;
            const bool active = sidebar::isActive(e.page, currentPage);
            ImGui::SetCursorPosX(ui::scaled(12));
            const ImVec2 P = ImGui::GetCursorScreenPos();
            const ImVec2 S(W - ui::scaled(24), ui::scaled(38));
            ImGui::PushID(e.label);
            const bool clicked = ImGui::InvisibleButton("nav", S);
            const bool hovered = ImGui::IsItemHovered();
            ImGui::PopID();
            ui::reportLastItem(e.label, "nav");
            const float target = active ? 1.0f : (hovered ? 0.5f : 0.0f);
            const float t = ui::animate(ImGui::GetID(e.label), target, 16);
            const ImVec2 Q(P.x + S.x, P.y + S.y);
            if (t > 0.01f) {
                const ImU32 bg = active ? ui::colorU32(pal.accentSoft, std::min(t, 1.0f))
                                        : ui::colorU32(ui::withAlpha(pal.text, 0.05f), std::min(2 * t, 1.0f));
                dl->AddRectFilled(P, Q, bg, ui::scaled(10));
            }
            ImVec4 iconColour, labelColour;
            if (active) {
                dl->AddRectFilled(ImVec2(P.x - ui::scaled(12), P.y + ui::scaled(9)),
                                  ImVec2(P.x - ui::scaled(9), P.y + S.y - ui::scaled(9)), ui::colorU32(pal.accent),
                                  ui::scaled(2));
                iconColour = pal.dark ? ui::lerpColor(pal.accent, ImVec4(1, 1, 1, 1), 0.3f) : pal.accent;
                labelColour = pal.text;
            } else {
                iconColour = pal.textMuted;
                labelColour = ui::lerpColor(pal.textMuted, pal.text, hovered ? 0.6f : 0.0f);
            }
            const float fontSize = ImGui::GetFontSize();
            const float y = P.y + (S.y - fontSize) / 2;
            dl->AddText(ImGui::GetFont(), fontSize, ImVec2(P.x + ui::scaled(12), y), ui::colorU32(iconColour), e.icon);
            if (active) ui::pushFont(ui::fontSemibold, 0);
            dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(P.x + ui::scaled(42), y),
                        ui::colorU32(labelColour), e.label);
            if (active) ui::popFont();
            if (sidebar::showsDot(e.page, sessionState, meshState))
                dl->AddCircleFilled(ImVec2(Q.x - ui::scaled(16), P.y + S.y / 2), ui::scaled(4),
                                    ui::colorU32(pal.success));
            if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            if (clicked) navigate(e.page);
        }
        ImGui::Dummy(ImVec2(0, ui::scaled(8)));
    }
    ImGui::EndChild();
    dl = ImGui::GetWindowDrawList();

    ImGui::SetCursorPosY(ImGui::GetWindowHeight() - bottomBlock);

    // Jobs card
    const auto card = app::jobs::jobsCard(JobManager::instance().active());
    ImGui::SetCursorPosX(ui::scaled(12));
    if (!card.shown) {
        ImGui::Dummy(ImVec2(0, ui::scaled(40)));
    } else {
        const ImVec2 P = ImGui::GetCursorScreenPos();
        const ImVec2 S(W - ui::scaled(24), ui::scaled(34));
        const std::string label = "Задачи: " + std::to_string(card.count);
        if (ImGui::InvisibleButton("jobs", S)) jobsPanelOpen = !jobsPanelOpen;
        ui::reportLastItem(label.c_str(), "jobs");
        if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        dl->AddRectFilled(P, ImVec2(P.x + S.x, P.y + S.y), ui::colorU32(pal.accentSoft), ui::scaled(9));
        ImGui::SetCursorScreenPos(ImVec2(P.x + ui::scaled(10), P.y + ui::scaled(9)));
        ui::spinner(ui::scaled(8), ui::scaled(2), ui::colorU32(pal.accent));
        ImGui::SameLine(0, ui::scaled(8));
        cursorDown(-ui::scaled(1));
        ui::pushFont(ui::fontSemibold, 14);
        ImGui::TextUnformatted(label.c_str());
        ui::popFont();
        if (card.hasProgress)
            dl->AddRectFilled(ImVec2(P.x + ui::scaled(8), P.y + S.y - ui::scaled(4)),
                              ImVec2(P.x + ui::scaled(8) + (S.x - ui::scaled(16)) * card.progress, P.y + S.y - ui::scaled(2)),
                              ui::colorU32(pal.accent), ui::scaled(2));
        ImGui::SetCursorScreenPos(ImVec2(P.x, P.y + S.y + ui::scaled(6)));
    }

    // Profile card
    ImGui::SetCursorPosX(ui::scaled(12));
    {
        const ImVec2 P = ImGui::GetCursorScreenPos();
        const ImVec2 S(W - ui::scaled(24), ui::scaled(54));
        const bool clicked = ImGui::InvisibleButton("profile", S);
        const bool hovered = ImGui::IsItemHovered();
        const std::optional<Profile> profile = currentProfile();
        const auto pc = app::sidebar::profileCard(profile ? &*profile : nullptr);
        ui::reportLastItem(pc.title.c_str(), "profile");
        const ImVec2 Q(P.x + S.x, P.y + S.y);
        dl->AddRectFilled(P, Q, ui::colorU32(hovered ? pal.cardHover : pal.card), ui::scaled(12));
        dl->AddRect(P, Q, ui::colorU32(pal.border), ui::scaled(12), 0, 1.0f);
        ImGui::SetCursorScreenPos(ImVec2(P.x + ui::scaled(10), P.y + ui::scaled(10)));
        if (profile)
            common::drawPlayerHead(pc.headName, profile->skin, ui::scaled(34), 8);
        else
            ui::image(nullptr, ImVec2(ui::scaled(34), ui::scaled(34)), 8, ImVec4(0, 0, 0, 0), ui::icon::user);
        ImGui::SameLine(0, ui::scaled(10));
        ImGui::BeginGroup();
        cursorDown(ui::scaled(1));
        ui::pushFont(ui::fontSemibold, 0);
        ui::textClipped(pc.title, S.x - ui::scaled(70));
        ui::popFont();
        cursorDown(-ui::scaled(6));
        ui::pushFont(nullptr, 12.5f);
        ui::textMuted("%s", pc.subtitle.c_str());
        ui::popFont();
        ImGui::EndGroup();
        if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        if (clicked) navigate(PageProfiles);
    }
}

} // namespace mc
