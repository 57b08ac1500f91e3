#pragma once
// What the statistics page derives from a statistics document, without ImGui:
// the totals, the three rankings, the scope selector and the reset message.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/profile.h"
#include "instances/instance.h"

namespace mc::pages::stats {

// One line of a ranking card.
struct Row {
    std::string name;
    std::string subtitle;  // empty for versions and servers
    std::int64_t seconds = 0;
    std::string duration;  // seconds as shown
};

struct Figures {
    std::int64_t totalSeconds = 0;
    std::int64_t serverSeconds = 0;  // sum of the server rows
    std::vector<Row> instanceRows, versionRows, serverRows;  // most played first
};

using InstanceLookup = std::function<std::optional<Instance>(const std::string& id)>;

// From StatsStore::profileTime; members of the wrong type count as absent.
Figures figures(const nlohmann::json& doc, const InstanceLookup& lookup);

// The figures of the statistics last read, kept from frame to frame: derived
// again only when a read brings a different document or the instances (whose
// versions, loaders and deletion the subtitles tell) changed.
class FiguresCache {
public:
    // A document just read; one equal to the last changes nothing.
    void read(nlohmann::json doc);
    const Figures& get(std::uint64_t instancesRevision, const InstanceLookup& lookup);
    // How many times the figures were derived.
    std::uint64_t derivations() const { return derived; }

private:
    nlohmann::json doc;
    bool stale = true;
    std::uint64_t instancesSeen = 0;
    Figures cached;
    std::uint64_t derived = 0;
};

// "Все профили", then the profiles' names in store order.
std::vector<std::string> scopeLabels(const std::vector<Profile>& profiles);
// 1 + the position of the scope's profile; 0 for all profiles or an unknown id.
int scopeIndex(const std::vector<Profile>& profiles, const std::string& scope);
// The scope of a selector index: empty for 0 (or out of range), else that profile's id.
std::string scopeAt(const std::vector<Profile>& profiles, int index);

// The reset confirmation's text for the scope and the selector's label.
std::string resetMessage(const std::string& scope, const std::string& label);

// "Любимая сборка": the first instance row, "Нет данных" when none.
std::string favouriteInstance(const Figures& f);

// A ranking bar: seconds × width / top (top: the first row's time, 1 when not
// above 0), at least minWidth.
float barWidth(std::int64_t seconds, std::int64_t firstSeconds, float width, float minWidth);

// The three summary tiles in a row with their icons while each keeps room
// for its text (textWidth: the widest caption or value, in pixels), else in a
// row without icons, else one under another: caption and value always show.
struct TileLayout {
    int columns = 3;
    float width = 0;  // of one tile
    bool icons = true;
};
// Tile paddings in units: the text starts after the icon square, or at the left padding.
inline constexpr float kTileTextWithIcon = 74, kTileTextAlone = 16, kTileRightPad = 16;
TileLayout tileLayout(float available, float gap, float scale, float textWidth);

// The page reloads when more than 30 s of GUI clock passed since the last load.
inline constexpr double kReloadSeconds = 30.0;
inline bool reloadDue(double now, double loadedAt) { return now - loadedAt > kReloadSeconds; }

} // namespace mc::pages::stats
