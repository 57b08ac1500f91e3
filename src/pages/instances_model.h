#pragma once
// What the instances page decides, without ImGui: which instances its search
// shows, the card grid, the records and texts of its actions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instances/instance.h"
#include "launch/prepare.h"

namespace mc::pages::instances {

// Instances whose name or game version contains the search (any case), in store order.
std::vector<Instance> visible(const std::vector<Instance>& all, std::string_view search);

// The card grid for a content width; lengths already scaled.
struct Grid {
    int columns = 1;
    float cardWidth = 0;
    float cardHeight = 0;
    float gap = 0;
};
Grid grid(float availX, float scale);
// Top-left corner of card i relative to the grid's origin.
struct Offset {
    float x = 0, y = 0;
};
Offset cardOffset(const Grid& g, int i);
// Height the grid covers with shown cards.
float gridHeight(const Grid& g, int shown);

// The record the create editor starts from: defaults and the first listed version.
Instance freshForm(const std::vector<std::string>& versionIds);
// The folder size of a card: formatted when known, else "…".
std::string sizeText(const std::optional<std::uint64_t>& bytes);

// ---- actions
std::string cloneName(const std::string& name);
std::string createdToast(const std::string& name);
std::string deleteMessage(const std::string& name);
// Deletes the instance (the delete job's work). Throws "Не удалось удалить
// сборку полностью: <path>" when something stays on disk; the card then stays.
void deleteInstance(const std::string& id);

struct ExportTarget {
    std::string title;     // of the save dialog
    std::string fileName;  // proposed
    std::string filterName, pattern;
};
ExportTarget exportTarget(const std::string& instanceName, bool mrpack);

} // namespace mc::pages::instances
