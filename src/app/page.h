#pragma once
// The page interface and the page table: a page's index is its identity
// (currentPage, navigation, OLVANE_PAGE, the sidebar's hide keys).

#include <array>
#include <memory>
#include <string_view>

namespace mc {

class App;

class PageBase {
public:
    virtual ~PageBase() = default;
    // The page body, every frame while the page is current, inside the content child.
    virtual void draw(App& app) = 0;
    // The page has just become the current one.
    virtual void onShow(App& app);
};

inline constexpr int kPageCount = 12;

enum Page : int {
    PageHome = 0,
    PageInstances = 1,
    PageDetails = 2,
    PageStore = 3,
    PageServers = 4,
    PageNetworks = 5,
    PageProfiles = 6,
    PageSkins = 7,
    PageStats = 8,
    PageConsole = 9,
    PageCrashes = 10,
    PageSettings = 11,
};

// Page ids in index order: "home", "instances", "details", ...
const std::array<std::string_view, kPageCount>& pageIds();
// Index of the page whose id is exactly text (whole string, case-sensitive); -1 for none.
int pageIndexOf(std::string_view text);
// The start page for the value of OLVANE_PAGE (null when unset): home unless it names a page exactly.
int startPageFor(const char* envValue);

using PageFactory = std::unique_ptr<PageBase> (*)();
// One factory per page, in index order. The program passes the real pages;
// tests pass their own.
using PageFactories = std::array<PageFactory, kPageCount>;

} // namespace mc
