// The statistics page: play time of all profiles or of one, as three tiles
// and three rankings (instances, versions, servers), and its reset. The
// figures come from stats_model, kept until the statistics read change; the
// file is read again every 30 s while drawn. Only the rows on screen are drawn.

#include <algorithm>
#include <string>
#include <vector>

#include <imgui.h>

#include "accounts/profile_store.h"
#include "app/app.h"
#include "core/base/text.h"
#include "instances/instance_store.h"
#include "launch/stats_store.h"
#include "pages/page_table.h"
#include "pages/stats_model.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace mc {
namespace {

using namespace pages::stats;
using ui::scaled;

ImVec2 operator+(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

struct TileText {
    const char* icon;
    const char* caption;
    std::string value;
    ImVec4 colour;
};

// Widest caption or value of the tiles at their fonts; a value (an instance
// name) counts up to 140 units: longer ones are cut with an ellipsis.
float tileTextWidth(const std::vector<TileText>& tiles) {
    float w = 0;
    ui::pushFont(nullptr, 14);
    for (const auto& t : tiles) w = std::max(w, ImGui::CalcTextSize(t.caption).x);
    ui::popFont();
    ui::pushFont(ui::fontBold, 20);
    for (const auto& t : tiles) w = std::max(w, std::min(ImGui::CalcTextSize(t.value.c_str()).x, scaled(140)));
    ui::popFont();
    return w;
}

// One tile at the cursor: the icon square (when there is room), caption and value.
void drawStatTile(const TileText& tile, float width, bool icon) {
    const ui::Palette& pal = ui::palette();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float h = scaled(84);
    dl->AddRectFilled(p, p + ImVec2(width, h), ui::colorU32(pal.card), scaled(14));
    dl->AddRect(p, p + ImVec2(width, h), ui::colorU32(pal.border), scaled(14), 0, 1.0f);
    if (icon) {
        dl->AddRectFilled(p + ImVec2(scaled(16), scaled(20)), p + ImVec2(scaled(60), scaled(64)),
                          ui::colorU32(tile.colour, 0.14f), scaled(12));
        ui::pushFont(nullptr, 20);
        const ImVec2 gs = ImGui::CalcTextSize(tile.icon);
        dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(),
                    p + ImVec2(scaled(38) - gs.x / 2, scaled(42) - gs.y / 2 + scaled(2)), ui::colorU32(tile.colour),
                    tile.icon);
        ui::popFont();
    }

    const float textX = scaled(icon ? kTileTextWithIcon : kTileTextAlone);
    const float textW = std::max(width - textX - scaled(kTileRightPad), 1.0f);
    ImGui::SetCursorScreenPos(p + ImVec2(textX, scaled(20)));
    ImGui::BeginGroup();
    ui::pushFont(nullptr, 14);
    ui::textClipped(tile.caption, textW, icon ? pal.textMuted : tile.colour);
    ui::reportLastItem(tile.caption, "text");
    ui::popFont();
    ui::pushFont(ui::fontBold, 20);
    ui::textClipped(tile.value, textW);
    ui::reportLastItem(tile.value.c_str(), "text");
    ui::popFont();
    ImGui::EndGroup();

    ImGui::SetCursorScreenPos(p);
    ImGui::Dummy(ImVec2(width, h));
}

// One row of a ranking: name and time, the subtitle line (kept empty for a
// row without one in a list with them, so that all rows are of one height)
// and the bar.
void drawRow(const Row& row, bool subtitles, float w, std::int64_t first, const ImVec4& colour) {
    const ui::Palette& pal = ui::palette();
    ImGui::PushID(&row);
    const float tw = ImGui::CalcTextSize(row.duration.c_str()).x;
    ui::textClipped(row.name, w - tw - scaled(12));
    ImGui::SameLine(w - tw);
    ui::textMuted("%s", row.duration.c_str());
    if (subtitles) {
        ui::pushFont(nullptr, 12.5f);
        if (row.subtitle.empty()) ImGui::Dummy(ImVec2(0, ImGui::GetTextLineHeight()));
        else ui::textClipped(row.subtitle, w, pal.textMuted);
        ui::popFont();
    }
    const ImVec2 b = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(b, b + ImVec2(w, scaled(4)), ui::colorU32(pal.text, 0.06f), scaled(2));
    dl->AddRectFilled(b, b + ImVec2(barWidth(row.seconds, first, w, scaled(4)), scaled(4)), ui::colorU32(colour),
                      scaled(2));
    ImGui::Dummy(ImVec2(w, scaled(12)));
    ImGui::PopID();
}

void drawRanking(const char* id, const char* icon, const char* title, const std::vector<Row>& rows,
                 bool subtitles, const ImVec4& colour, ImVec2 size) {
    if (ui::beginCard(id, size, false, 16)) {
        ui::textColored(icon, colour);
        ImGui::SameLine();
        ui::pushFont(ui::fontSemibold, 0);
        ui::textClipped(title, std::max(ImGui::GetContentRegionAvail().x, 1.0f));
        ui::popFont();
        ImGui::Dummy(ImVec2(0, scaled(4)));
        if (rows.empty()) {
            ImGui::PushTextWrapPos(0.0f);  // a narrow card wraps the line
            ui::textMuted("Нет данных — поиграйте немного!");
            ImGui::PopTextWrapPos();
        } else {
            const std::int64_t first = rows.front().seconds;
            if (ImGui::BeginChild("##rows", ImVec2(0, 0), false)) {
                const float w = ImGui::GetContentRegionAvail().x;
                // rows of one height: the clipper measures the first
                ImGuiListClipper clipper;
                clipper.Begin(static_cast<int>(rows.size()));
                while (clipper.Step())
                    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
                        drawRow(rows[static_cast<std::size_t>(i)], subtitles, w, first, colour);
                clipper.End();
                ui::endContent();
            }
            ImGui::EndChild();
        }
    }
    ui::endCard();
}

class StatsPage final : public PageBase {
public:
    void draw(App& app) override;
    void onShow(App&) override { reload(); }

private:
    std::string scope;
    FiguresCache cache;
    double loadedAt = -100.0;
    bool confirmReset = false;
    // the profiles and the selector's labels, read again when the store changed
    std::uint64_t profilesSeen = ~std::uint64_t(0);
    std::vector<Profile> profiles;
    std::vector<std::string> labels;

    void reload();
};

void StatsPage::reload() {
    loadedAt = ImGui::GetTime();
    cache.read(StatsStore::instance().profileTime(scope));
}

void StatsPage::draw(App& app) {
    ui::pageHeader("Статистика", "Сколько вы играете — по сборкам, версиям и серверам");

    if (const std::uint64_t rev = ProfileStore::instance().revision(); rev != profilesSeen) {
        profilesSeen = rev;
        profiles = ProfileStore::instance().list();
        labels = scopeLabels(profiles);
        // a profile deleted elsewhere: its figures are gone, show everyone's
        if (!scope.empty() && scopeIndex(profiles, scope) == 0) {
            scope.clear();
            loadedAt = -100.0;
        }
    }
    if (reloadDue(ImGui::GetTime(), loadedAt)) reload();
    const Figures& figures =
        cache.get(InstanceStore::instance().revision(), [](const std::string& id) { return InstanceStore::instance().get(id); });

    int index = scopeIndex(profiles, scope);
    if (ui::combo("##scope", &index, labels, scaled(220))) {
        scope = scopeAt(profiles, index);
        reload();
    }
    ui::sameLineOrWrap(ui::buttonWidth("Сбросить", ui::icon::trash_2));
    if (ui::button("Сбросить", ui::Ghost, ImVec2(0, 0), ui::icon::trash_2)) confirmReset = true;
    ImGui::Dummy(ImVec2(0, scaled(6)));

    const ui::Palette& pal = ui::palette();
    const float gap = scaled(14);
    const float avail = ImGui::GetContentRegionAvail().x;
    const float tw = (avail - 2 * gap) / 3;
    const std::vector<TileText> tiles{
        {ui::icon::clock, "Всего в игре", util::formatDuration(figures.totalSeconds), pal.accentText},
        {ui::icon::star, "Любимая сборка", favouriteInstance(figures), pal.warning},
        {ui::icon::server, "На серверах", util::formatDuration(figures.serverSeconds), pal.success},
    };
    const TileLayout layout = tileLayout(avail, gap, ui::uiScale(), tileTextWidth(tiles));
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        if (i > 0 && layout.columns > 1) ImGui::SameLine(0, gap);
        else if (i > 0) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + gap - ImGui::GetStyle().ItemSpacing.y);
        drawStatTile(tiles[i], layout.width, layout.icons);
    }
    ImGui::Dummy(ImVec2(0, scaled(8)));

    const ImVec2 card(tw, std::max(ImGui::GetContentRegionAvail().y - scaled(4), scaled(220)));
    // instance rows tell their version and loader, or that the instance is gone
    drawRanking("##inst", ui::icon::boxes, "Сборки", figures.instanceRows, true, pal.accentText, card);
    ImGui::SameLine(0, gap);
    drawRanking("##ver", ui::icon::layers, "Версии", figures.versionRows, false, pal.warning, card);
    ImGui::SameLine(0, gap);
    drawRanking("##srv", ui::icon::server, "Серверы", figures.serverRows, false, pal.success, card);

    const std::string label = labels[static_cast<std::size_t>(scopeIndex(profiles, scope))];
    if (ui::confirmModal("##reset", &confirmReset, "Сбросить статистику?", resetMessage(scope, label), "Сбросить",
                         true)) {
        StatsStore::instance().eraseProfile(scope);
        reload();
        app.toast("Статистика сброшена", 0);
    }
}

} // namespace

std::unique_ptr<PageBase> makeStatsPage() { return std::make_unique<StatsPage>(); }

} // namespace mc
