#pragma once
// What the home page derives and decides, without ImGui: the quick-launch
// choice read back from the settings, the launch requests of both modes, the
// play button's state, the recent-instance row and the summary tiles.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "instances/instance.h"
#include "launch/prepare.h"

namespace mc::pages::home {

// The stored instance id that means "no instance": the shared game folder.
inline constexpr const char* kNoInstance = "Vanilla";

// Indexed by LoaderType.
inline constexpr std::array<const char*, 5> kLoaderIds = {"vanilla", "fabric", "quilt", "forge", "neoforge"};
inline constexpr std::array<const char*, 5> kLoaderLabels = {"Vanilla", "Fabric", "Quilt", "Forge", "NeoForge"};

// Position of a loader id in kLoaderIds; 0 (vanilla) for anything else.
int loaderPosition(const std::string& loaderId);

// The settings the quick launch reads, as stored.
struct Stored {
    std::string instanceId = kNoInstance;  // classic_selected_instance_id
    std::string version;                   // mc_version
    std::string loader = "vanilla";        // mc_loader
    std::string loaderVersion;             // mc_loader_ver
};

// The quick-launch choice of one frame.
struct Choice {
    std::optional<Instance> instance;  // empty: version mode
    // The stored id names no instance any more: the page stores "Vanilla".
    bool forgetInstance = false;
    std::string versionValue;  // mc_version, else the latest release once the list is there
    int versionPos = -1;       // in the version list; -1 while it is empty or lacks the value
    int loaderPos = 0;
    // What the play button launches in version mode: the list's entry when the
    // value is listed, the first entry when it is not, the stored value while
    // there is no list.
    std::string playVersion;
};

// found: the instance store's answer for stored.instanceId (ignored for "Vanilla").
Choice resolve(const Stored& stored, const std::optional<Instance>& found, const std::vector<std::string>& versionIds,
               const std::string& latestRelease);

LaunchRequest versionRequest(const std::string& version, const std::string& loaderId, const std::string& loaderVersion);
// The request the play button hands to the App.
LaunchRequest playRequest(const Choice& choice, const std::string& loaderVersion);

// Disabled also while the chosen instance is being prepared (repaired).
enum class PlayButton { Play, Launching, Disabled };
PlayButton playButton(const Choice& choice, bool launching);
// An instance card's play button: held while a launch or a preparation of
// that instance runs.
bool canPlay(const Instance& instance, bool launching);

// Recent-instance cards: three columns up to 1100 px of content on screen,
// else four, gap pixels apart.
// Three columns up to 1100 px, else four; fewer where a card would be
// narrower than minCardWidth.
int recentColumns(float contentWidth, float gap = 0, float minCardWidth = 0);
float recentCardWidth(float contentWidth, float gap, float minCardWidth = 0);
std::size_t recentCount(std::size_t instances, float contentWidth, float gap = 0, float minCardWidth = 0);

// The banner's geometry (pixels). Its three quick-launch columns sit beside
// the play button while each keeps a usable width; a narrower banner puts the
// button on a row of its own and wraps the columns. The banner grows with its
// tallest column (a caption over a selector, or over the reason the version
// list is missing and its retry), so nothing it holds leaves it.
struct BannerInput {
    float width = 0;
    float scale = 1;
    float titleHeight = 0;
    float taglineHeight = 0;  // wrapped inside the banner's padding
    float cellHeight = 0;     // the tallest column, caption included
    float noteHeight = 0;     // a note across the banner below the columns (why the versions are missing), or 0
};
struct Banner {
    bool playBeside = true;
    int perRow = 3;
    int rows = 1;
    float pad = 0, gap = 0;
    float columnWidth = 0;
    float columnsTop = 0;  // below the banner's top
    float rowStep = 0;
    float height = 0;
    float playWidth = 0, playHeight = 0;
    float playTop = 0;  // below the banner's top; at the right end, pad from the edge
    float noteTop = 0, noteWidth = 0;  // the note's place: from the left pad, up to the play button beside it
};
Banner banner(const BannerInput& in);

// The summary tiles in a row of four where each tile holds its widest value
// and caption (tileNeed pixels), else two rows of two, else one column.
int tileColumns(float contentWidth, float gap, float tileNeed);

enum class TileColour { Accent, Danger, Success, Info };
struct Tile {
    const char* glyph;
    std::string value;
    const char* caption;
    TileColour colour;
};
// The four summary tiles from a statistics document (StatsStore::profileTime);
// values of the wrong type count as absent.
std::array<Tile, 4> tiles(const nlohmann::json& stats, std::size_t instanceCount);
// The name of the instance played longest ("—" when none has played at all).
std::string favouriteInstance(const nlohmann::json& stats);

// "Привет, <name>!" or "Добро пожаловать!".
std::string greeting(const std::optional<std::string>& profileName);
// "  Игра запущена • <duration>" for a game started at startMs.
std::string runningText(std::int64_t startMs, std::int64_t nowMs);

} // namespace mc::pages::home
