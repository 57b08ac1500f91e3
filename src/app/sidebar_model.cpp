/*
 * Answers questions about a fixed navigation table without drawing anything or keeping state. Page
 * numbers tie a table entry to its active mark and its dot. The JSON overload of layout counts the
 * entries isHidden leaves and passes that number to the arithmetic overload, which tries the
 * captioned column, then the plain one, then the icon column.
 */
#include "app/sidebar_model.h"

#include <algorithm>

#include "accounts/profile.h"
#include "launch/game_session.h"
#include "ui/lucide_icons.h"

namespace mc::app::sidebar {

namespace {

namespace icon = mc::ui::icon;

constexpr NavEntry kGame[] = {
    {0, icon::house, "Главная", nullptr},
    {1, icon::boxes, "Мои сборки", nullptr},
    {3, icon::puzzle, "Магазин", "store"},
    {4, icon::server, "Серверы", "servers"},
    {5, icon::network, "Сети (LAN)", "networks"},
};
constexpr NavEntry kPlayer[] = {
    {6, icon::circle_user, "Профили", "profiles"},
    {7, icon::shirt, "Скины", "skins"},
    {8, icon::chart_column, "Статистика", "stats"},
};
constexpr NavEntry kSystem[] = {
    {9, icon::terminal, "Консоль", "console"},
    {10, icon::bug, "Вылеты", "crashes"},
    {11, icon::settings, "Настройки", nullptr},
};
// The spans only point into the arrays above, which therefore need static storage; sections()
// hands out these views without copying entries.
const NavSection kSections[] = {
    {"ИГРА", kGame},
    {"ИГРОК", kPlayer},
    {"СИСТЕМА", kSystem},
};

} // namespace

std::span<const NavSection> sections() { return kSections; }

bool isHidden(const NavEntry& entry, const nlohmann::json& hiddenTabs) {
    if (!entry.hideKey || !hiddenTabs.is_array()) return false;
    for (const auto& v : hiddenTabs)
        if (v.is_string() && v.get_ref<const std::string&>() == entry.hideKey) return true;
    return false;
}

bool isActive(int entryPage, int currentPage) { return entryPage == currentPage || (entryPage == 1 && currentPage == 2); }

bool showsDot(int entryPage, int sessionState, int meshState) {
    if (entryPage == 9) return sessionState == GameSession::Running;
    if (entryPage == 5) return meshState == 2;
    return false;
}

Layout layout(float displayW, float displayH, float scale, int entries, int sections) {
    // The floor on scale keeps the division finite when scale is zero or negative. At scale 1.5 a
    // window 1280 pixels wide counts as 853 units and gets the icon column.
    const float w = displayW / std::max(scale, 0.1f), h = displayH / std::max(scale, 0.1f);
    const int n = std::max(entries, 1), gaps = std::max(sections - 1, 0);
    Layout l;
    // below this many unscaled pixels across, the full column leaves the pages too little
    constexpr float kNarrow = 900, kFullMinRow = 28, kCaptionMinRow = 32, kMaxRow = 38;
    if (w >= kNarrow) {
        const float nav = h - l.header - l.bottom - float(gaps) * l.sectionGap;
        // An entry takes a row plus its gap, hence the subtraction. With 11 entries, 3 sections
        // and h = 600, nav is 402: captions would leave 26.5 per row, below 32, while dropping
        // them leaves 32.5, which passes 28.
        const float withCaptions = (nav - float(sections) * l.caption) / float(n) - l.gap;
        const float without = nav / float(n) - l.gap;
        if (withCaptions >= kCaptionMinRow) {
            l.row = std::min(withCaptions, kMaxRow);
            return l;
        }
        if (without >= kFullMinRow) {
            l.captions = false;
            l.row = std::min(without, kMaxRow);
            return l;
        }
    }
    // the icon column: logo alone on top, the cards as an icon each below
    constexpr float kIconMinRow = 16, kIconMaxRow = 40;
    l.iconsOnly = true;
    l.captions = false;
    l.width = 68;
    l.header = 58;
    l.bottom = 90;
    l.gap = 2;
    l.sectionGap = 4;
    // Must follow the assignments above, since it reads the icon column's smaller metrics. With 11
    // entries, 3 sections and h = 300 it gives about 11.1, so the row is clamped to 16 and scrolls
    // is set from the unclamped value.
    const float row = (h - l.header - l.bottom - float(gaps) * l.sectionGap) / float(n) - l.gap;
    l.row = std::clamp(row, kIconMinRow, kIconMaxRow);
    l.scrolls = row < kIconMinRow;
    return l;
}

Layout layout(float displayW, float displayH, float scale, const nlohmann::json& hiddenTabs) {
    int shown = 0;
    for (const auto& section : sections())
        for (const auto& e : section.entries) shown += isHidden(e, hiddenTabs) ? 0 : 1;
    return layout(displayW, displayH, scale, shown, int(sections().size()));
}

ProfileCard profileCard(const Profile* profile) {
    ProfileCard card;
    if (!profile) {
        card.title = "Нет профиля";
        card.subtitle = "Нажмите, чтобы создать";
        return card;
    }
    card.hasProfile = true;
    card.title = profile->name;
    card.headName = profile->name;
    if (profile->type == "microsoft") {
        card.subtitle = profile->isDemo() ? "Microsoft (демо)" : "Microsoft";
        const auto& auth = profile->authData;
        if (auth.is_object()) {
            const auto it = auth.find("name");
            // get_ref throws on a non-string, so the type test has to come first; a missing or
            // empty name leaves the profile's own name in headName.
            if (it != auth.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                card.headName = it->get<std::string>();
        }
    } else {
        card.subtitle = "Офлайн";
    }
    return card;
}

} // namespace mc::app::sidebar
