/*
 * Turns an instance and the current launch state into what the details page header shows: a repair
 * request, button states, a play time and the tabs. Nothing about an instance is cached here, so
 * whether it is busy is asked of preparing on each call.
 */
#include "pages/details_model.h"

#include "core/base/json.h"
#include "core/base/text.h"
#include "install/mod_loaders.h"
#include "launch/preparing.h"
#include "ui/lucide_icons.h"

namespace mc::pages::details {

LaunchRequest repairRequest(const Instance& instance) {
    LaunchRequest r = instanceLaunchRequest(instance);
    r.instanceName.clear();
    r.verifyFiles = true;
    return r;
}

// The order decides: this instance's running game gives Close even while a launch is under way,
// and a launch hides Busy. A game of another instance does not count.
PlayButton playButton(const Instance& instance, bool launching, bool gameRunning, const std::string& gameInstanceId) {
    if (gameRunning && gameInstanceId == instance.id) return PlayButton::Close;
    if (launching) return PlayButton::Launching;
    return preparing::instanceBusy(instance.id) ? PlayButton::Busy : PlayButton::Play;
}

bool repairEnabled(const Instance& instance) { return !preparing::instanceBusy(instance.id); }

std::int64_t playSeconds(const nlohmann::json& stats, const std::string& instanceId) {
    if (!stats.is_object()) return 0;
    const auto all = stats.find("instances");
    if (all == stats.end() || !all->is_object()) return 0;
    const auto entry = all->find(instanceId);
    if (entry == all->end() || !entry->is_object()) return 0;
    const auto t = entry->find("playtime");
    if (t == entry->end()) return 0;
    // range-checked: a float past 64 bits would be undefined in a plain cast
    return jsonutil::number<std::int64_t>(*t).value_or(0);
}

std::string playTimeText(std::int64_t seconds) {
    return std::string("   ") + ui::icon::clock + " " + util::formatDuration(seconds) + " в игре";
}

// Positions are tab numbers that tabKind and kWorldsTab rely on, so reorder them together.
const std::vector<std::string>& tabLabels() {
    static const std::vector<std::string> labels = {"Моды", "Ресурспаки", "Шейдеры", "Миры"};
    return labels;
}

// Tab 3 also falls through to Mods, so rule out kWorldsTab before using the kind.
store::Kind tabKind(int tab) {
    switch (tab) {
    case 1: return store::ResourcePacks;
    case 2: return store::ShaderPacks;
    default: return store::Mods;
    }
}

} // namespace mc::pages::details
