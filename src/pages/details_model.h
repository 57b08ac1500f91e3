#pragma once
// What the instance details page decides about its header, without ImGui:
// the play-or-close button, the launch and repair requests, the play time
// read from the statistics and the tabs.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "instances/instance.h"
#include "launch/prepare.h"
#include "store/types.h"

namespace mc::pages::details {

// The request of "check and repair": every file hashed, no game started.
LaunchRequest repairRequest(const Instance& instance);

// Busy: the instance is being prepared (repaired, or launched): play held.
enum class PlayButton { Play, Launching, Close, Busy };
// gameInstanceId: the instance of the running game; empty while none runs.
PlayButton playButton(const Instance& instance, bool launching, bool gameRunning, const std::string& gameInstanceId);
// Repair is held while the instance is being prepared.
bool repairEnabled(const Instance& instance);

// Seconds played in the instance by the statistics document; values of the
// wrong type count as absent (0).
std::int64_t playSeconds(const nlohmann::json& stats, const std::string& instanceId);
// "   <clock>  <duration> в игре" as the header shows it.
std::string playTimeText(std::int64_t seconds);

// The tab labels and what each content tab lists; worlds have no kind.
inline constexpr int kWorldsTab = 3;
const std::vector<std::string>& tabLabels();
store::Kind tabKind(int tab);

} // namespace mc::pages::details
