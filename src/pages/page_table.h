#pragma once
// The twelve pages of the launcher and the table the program gives the App.

#include <memory>

#include "app/page.h"

namespace mc {

std::unique_ptr<PageBase> makeHomePage();
std::unique_ptr<PageBase> makeInstancesPage();
std::unique_ptr<PageBase> makeInstanceDetailsPage();
std::unique_ptr<PageBase> makeStorePage();
std::unique_ptr<PageBase> makeServersPage();
std::unique_ptr<PageBase> makeNetworksPage();
std::unique_ptr<PageBase> makeProfilesPage();
std::unique_ptr<PageBase> makeSkinsPage();
std::unique_ptr<PageBase> makeStatsPage();
std::unique_ptr<PageBase> makeConsolePage();
std::unique_ptr<PageBase> makeCrashesPage();
std::unique_ptr<PageBase> makeSettingsPage();

namespace pages {
// The factories in page-index order.
const PageFactories& table();
} // namespace pages

} // namespace mc
