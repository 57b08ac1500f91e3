// The statistics page: play time of all profiles or of one, as three tiles
// and three rankings (instances, versions, servers), and its reset. The
// figures come from stats_model; the file is read again every 30 s while drawn.

#include <algorithm>
#include <string>
#include <vector>

#include <imgui.h>

#include "accounts/profile_store.h"
#include "app/app.h"
#include "core/text.h"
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

void drawRanking(const char* id, const char* icon, const char* title, const std::vector<Row>& rows,
                 const ImVec4& colour, ImVec2 size) {
    const ui::Palette& pal = ui::palette();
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
                for (const Row& row : rows) {
                    ImGui::PushID(&row);
                    const std::string d = util::formatDuration(row.seconds);
                    const float tw = ImGui::CalcTextSize(d.c_str()).x;
                    ui::textClipped(row.name, w - tw - scaled(12));
                    ImGui::SameLine(w - tw);
                    ui::textMuted("%s", d.c_str());
                    if (!row.subtitle.empty()) {
                        ui::pushFont(nullptr, 12.5f);
                        ui::textClipped(row.subtitle, w, pal.textMuted);
                        ui::popFont();
                    }
                    const ImVec2 b = ImGui::GetCursorScreenPos();
                    ImDrawList* dl = ImGui::GetWindowDrawList();
                    dl->AddRectFilled(b, b + ImVec2(w, scaled(4)), ui::colorU32(pal.text, 0.06f), scaled(2));
                    dl->AddRectFilled(b, b + ImVec2(barWidth(row.seconds, first, w, scaled(4)), scaled(4)),
                                      ui::colorU32(colour), scaled(2));
                    ImGui::Dummy(ImVec2(w, scaled(12)));
                    ImGui::PopID();
                }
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
    Figures figures;
    double loadedAt = -100.0;
    bool confirmReset = false;

    void reload();
};

void StatsPage::reload() {
    loadedAt = ImGui::GetTime();
    const nlohmann::json doc = StatsStore::instance().profileTime(scope);
    figures = pages::stats::figures(doc, [](const std::string& id) { return InstanceStore::instance().get(id); });
}

void StatsPage::draw(App& app) {
    ui::pageHeader("Статистика", "Сколько вы играете — по сборкам, версиям и серверам");

    const std::vector<Profile> profiles = ProfileStore::instance().list();
    // a profile deleted elsewhere: its figures are gone, show everyone's
    if (!scope.empty() && scopeIndex(profiles, scope) == 0) {
        scope.clear();
        loadedAt = -100.0;
    }
    if (reloadDue(ImGui::GetTime(), loadedAt)) reload();

    const std::vector<std::string> labels = scopeLabels(profiles);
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
    drawRanking("##inst", ui::icon::boxes, "Сборки", figures.instanceRows, pal.accentText, card);
    ImGui::SameLine(0, gap);
    drawRanking("##ver", ui::icon::layers, "Версии", figures.versionRows, pal.warning, card);
    ImGui::SameLine(0, gap);
    drawRanking("##srv", ui::icon::server, "Серверы", figures.serverRows, pal.success, card);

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
