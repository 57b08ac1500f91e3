#pragma once
// The sidebar's navigation table and what it decides: which entries the user
// hid, which one lights up, the status dots and the profile card's texts.

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace mc {
struct Profile;
}

namespace mc::app::sidebar {

struct NavEntry {
    int page;
    const char* icon;         // one glyph of the icon font, UTF-8
    const char* label;
    const char* hideKey;      // null: cannot be hidden
};

struct NavSection {
    const char* title;
    std::span<const NavEntry> entries;
};

std::span<const NavSection> sections();

// hiddenTabs is the setting launcher_hidden_tabs: an array of hide keys.
// Any other type hides nothing; elements that are not strings match nothing.
bool isHidden(const NavEntry& entry, const nlohmann::json& hiddenTabs);

// The details page (2) lights up "Мои сборки" (1).
bool isActive(int entryPage, int currentPage);

// Status dots: the console's while the newest game runs, the networks' while
// the mesh is connected.
bool showsDot(int entryPage, int sessionState, int meshState);

struct ProfileCard {
    bool hasProfile = false;
    std::string title;     // the profile's name, or "Нет профиля"
    std::string subtitle;  // account kind, or "Нажмите, чтобы создать"
    std::string headName;  // player whose head the avatar shows
};
ProfileCard profileCard(const Profile* profile);

} // namespace mc::app::sidebar
