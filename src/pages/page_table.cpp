/*
 * Hands out the one list of page factories, built on the first call and shared by reference from
 * then on.
 */
#include "pages/page_table.h"

namespace mc::pages {

const PageFactories& table() {
    static const PageFactories factories{
        &makeHomePage,    &makeInstancesPage, &makeInstanceDetailsPage, &makeStorePage,
        &makeServersPage, &makeNetworksPage,  &makeProfilesPage,        &makeSkinsPage,
        &makeStatsPage,   &makeConsolePage,   &makeCrashesPage,         &makeSettingsPage};
    return factories;
}

} // namespace mc::pages
