/*
 * Maps page indices to text ids and back, falling back to home for an unknown start page.
 */
#include "app/page.h"

namespace mc {

void PageBase::onShow(App&) {}

const std::array<std::string_view, kPageCount>& pageIds() {
    // The order must follow the Page enum, since pageIndexOf returns the array position: "store"
    // gives 3, PageStore.
    static constexpr std::array<std::string_view, kPageCount> ids{
        "home", "instances", "details", "store", "servers", "networks",
        "profiles", "skins", "stats", "console", "crashes", "settings"};
    return ids;
}

int pageIndexOf(std::string_view text) {
    const auto& ids = pageIds();
    for (int i = 0; i < kPageCount; ++i)
        if (ids[static_cast<std::size_t>(i)] == text) return i;
    return -1;
}

int startPageFor(const char* envValue) {
    if (!envValue) return PageHome;
    const int i = pageIndexOf(envValue);
    return i < 0 ? PageHome : i;
}

} // namespace mc
