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

// How the sidebar fits the window, in unscaled units (each goes through
// scaled() once where it is drawn). Every entry stays in view: rows and gaps
// shrink with the height, the section captions go when short, and a narrow
// window (or a large scale) gets the icon column with tooltips.
struct Layout {
    bool iconsOnly = false;
    bool captions = true;
    bool scrolls = false;        // even the smallest rows do not fit: the active entry is kept in view
    float width = 236;
    float header = 74;           // logo and name, down to the first caption or row
    float caption = 22;          // a section caption's line
    float row = 38, gap = 4;     // an entry and the space under it
    float sectionGap = 8;        // between sections
    float bottom = 108;          // jobs card and profile card, reserved even while no job runs
};
// display: the window in pixels; entries and sections: those shown.
Layout layout(float displayW, float displayH, float scale, int entries, int sections);
// The same for the entries hiddenTabs leaves.
Layout layout(float displayW, float displayH, float scale, const nlohmann::json& hiddenTabs);

struct ProfileCard {
    bool hasProfile = false;
    std::string title;     // the profile's name, or "Нет профиля"
    std::string subtitle;  // account kind, or "Нажмите, чтобы создать"
    std::string headName;  // player whose head the avatar shows
};
ProfileCard profileCard(const Profile* profile);

} // namespace mc::app::sidebar
