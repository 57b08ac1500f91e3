#include "app/sidebar_model.h"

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
            if (it != auth.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                card.headName = it->get<std::string>();
        }
    } else {
        card.subtitle = "Офлайн";
    }
    return card;
}

} // namespace mc::app::sidebar
