/*
 * Derives what the home page shows from stored settings, the version list and statistics. resolve
 * makes a Choice, from which playButton and playRequest work, so the button's state and the
 * launched request agree on instance and version. The layout functions are plain arithmetic on
 * pixel sizes, and the tiles read a JSON document whose parts may be missing or mistyped. No state
 * is kept between calls.
 */
#include "pages/home_model.h"

#include <algorithm>

#include "core/base/json.h"
#include "core/base/text.h"
#include "install/mod_loaders.h"
#include "launch/preparing.h"
#include "ui/lucide_icons.h"

namespace mc::pages::home {

int loaderPosition(const std::string& loaderId) {
    for (std::size_t i = 0; i < kLoaderIds.size(); ++i)
        if (loaderId == kLoaderIds[i]) return static_cast<int>(i);
    return 0;
}

Choice resolve(const Stored& stored, const std::optional<Instance>& found, const std::vector<std::string>& versionIds,
               const std::string& latestRelease) {
    Choice c;
    // An id that was not found leaves the instance empty, so this same frame already works in
    // version mode while forgetInstance tells the page.
    if (stored.instanceId != kNoInstance) {
        if (found) c.instance = found;
        else c.forgetInstance = true;
    }
    c.versionValue = stored.version;
    // While the list is empty an empty value stays empty, which makes playVersion empty and the
    // button Disabled.
    if (c.versionValue.empty() && !versionIds.empty()) c.versionValue = latestRelease;
    const auto it = std::find(versionIds.begin(), versionIds.end(), c.versionValue);
    if (it != versionIds.end()) c.versionPos = static_cast<int>(it - versionIds.begin());
    // an unlisted value is shown, and launched, as the list's first entry
    else if (!versionIds.empty()) c.versionPos = 0;
    // With "1.20" stored and a list of "1.21", "1.19", the position is 0 and "1.21" is played,
    // while versionValue stays "1.20".
    c.playVersion = c.versionPos >= 0 ? versionIds[static_cast<std::size_t>(c.versionPos)] : c.versionValue;
    c.loaderPos = loaderPosition(stored.loader);
    return c;
}

LaunchRequest versionRequest(const std::string& version, const std::string& loaderId, const std::string& loaderVersion) {
    LaunchRequest r;
    r.instanceId = kNoInstance;
    r.instanceName = kNoInstance;
    r.mcVersion = version;
    r.loader = parseLoaderType(loaderId);
    r.loaderVersion = loaderVersion;
    return r;
}

LaunchRequest playRequest(const Choice& choice, const std::string& loaderVersion) {
    if (choice.instance) return instanceLaunchRequest(*choice.instance);
    // loaderPos indexes the array unchecked; resolve keeps it in range because loaderPosition
    // falls back to 0.
    return versionRequest(choice.playVersion, kLoaderIds[static_cast<std::size_t>(choice.loaderPos)], loaderVersion);
}

PlayButton playButton(const Choice& choice, bool launching) {
    if (launching) return PlayButton::Launching;
    if (!choice.instance && choice.playVersion.empty()) return PlayButton::Disabled;
    if (choice.instance && preparing::instanceBusy(choice.instance->id)) return PlayButton::Disabled;
    return PlayButton::Play;
}

bool canPlay(const Instance& instance, bool launching) {
    return !launching && !preparing::instanceBusy(instance.id);
}

// Drops columns until a card is wide enough, but stops at one even if that is too narrow. For
// width 1000, gap 20 and minimum 330, three cards get 320 each, so two of 490 are used.
int recentColumns(float contentWidth, float gap, float minCardWidth) {
    int columns = contentWidth <= 1100.0f ? 3 : 4;
    while (columns > 1 &&
           (contentWidth - gap * static_cast<float>(columns - 1)) / static_cast<float>(columns) < minCardWidth)
        --columns;
    return columns;
}

float recentCardWidth(float contentWidth, float gap, float minCardWidth) {
    const int columns = recentColumns(contentWidth, gap, minCardWidth);
    return (contentWidth - gap * static_cast<float>(columns - 1)) / static_cast<float>(columns);
}

std::size_t recentCount(std::size_t instances, float contentWidth, float gap, float minCardWidth) {
    return std::min(instances, static_cast<std::size_t>(recentColumns(contentWidth, gap, minCardWidth)));
}

Banner banner(const BannerInput& in) {
    const float s = in.scale;
    Banner b;
    b.pad = 28 * s;
    b.gap = 16 * s;
    b.playWidth = 210 * s;
    b.playHeight = 56 * s;
    const float minColumn = 150 * s, maxColumn = 230 * s;
    const float w = in.width;
    // At scale 1 the fixed parts sum to 336, so a width of 786 gives columns of exactly 150, the
    // narrowest that still keeps the button beside them.
    b.columnWidth = std::min((w - (2 * 28 + 220 + 3 * 20) * s) / 3.0f, maxColumn);
    b.playBeside = b.columnWidth >= minColumn;
    if (!b.playBeside) {
        // At scale 1 and width 500, three columns would get about 137 each, so two of 214 are
        // taken and the third wraps to a second row.
        while (b.perRow > 1 &&
               (w - 2 * b.pad - static_cast<float>(b.perRow - 1) * b.gap) / static_cast<float>(b.perRow) < minColumn)
            --b.perRow;
        b.columnWidth = std::min((w - 2 * b.pad - static_cast<float>(b.perRow - 1) * b.gap) / static_cast<float>(b.perRow),
                                 maxColumn);
        // A banner narrower than its padding would give a negative width.
        b.columnWidth = std::max(b.columnWidth, 1.0f);
    }
    // Division rounded up: 3, 2 or 1 columns per row make 1, 2 or 3 rows.
    b.rows = (3 + b.perRow - 1) / b.perRow;
    b.columnsTop = std::max(154 * s, 24 * s + in.titleHeight + in.taglineHeight + 18 * s);
    b.rowStep = std::max(64 * s, in.cellHeight + 8 * s);
    b.noteTop = b.columnsTop + static_cast<float>(b.rows) * b.rowStep;
    b.noteWidth = std::max(w - 2 * b.pad - (b.playBeside ? b.playWidth + b.gap : 0.0f), 1.0f);
    const float note = in.noteHeight > 0 ? in.noteHeight + 8 * s : 0.0f;
    // Beside the button, a note raises the height only if it does not fit. At scale 1 with
    // columnsTop 154 and a cell height of 50 the banner is 250 high; a note of 20 starts at 218
    // and makes it 260.
    if (b.playBeside) {
        b.height = std::max(250 * s, b.columnsTop + std::max(96 * s, in.cellHeight + 28 * s));
        if (note > 0) b.height = std::max(b.height, b.noteTop + in.noteHeight + 22 * s);
    } else {
        b.height = b.noteTop + note + b.playHeight + 22 * s;
    }
    // Measured from the bottom in both layouts. In the stacked one this comes to noteTop plus
    // note, so the button follows the note directly; keep the 22 here equal to the one in the
    // height.
    b.playTop = b.height - b.playHeight - 22 * s;
    return b;
}

// Three columns are not tried, since four tiles would leave one alone in its row.
int tileColumns(float contentWidth, float gap, float tileNeed) {
    for (int n : {4, 2})
        if ((contentWidth - gap * static_cast<float>(n - 1)) / static_cast<float>(n) >= tileNeed) return n;
    return 1;
}

namespace {

// Whole seconds; anything that is not a number in range counts as 0.
std::int64_t seconds(const nlohmann::json& doc, const char* key) {
    return jsonutil::get<std::int64_t>(doc, key, 0);
}

// The type check matters because size() is 1 for a plain number or string, which would count as
// one entry.
std::size_t countOf(const nlohmann::json& doc, const char* key) {
    const nlohmann::json* v = jsonutil::find(doc, key);
    if (!v || !(v->is_object() || v->is_array())) return 0;
    return v->size();
}

} // namespace

std::string favouriteInstance(const nlohmann::json& stats) {
    const nlohmann::json* instances = jsonutil::find(stats, "instances");
    if (!instances || !instances->is_object()) return "—";
    std::int64_t best = 0;
    std::string name;
    // an object iterates in key order: of equal times the first key wins
    for (const auto& [id, entry] : instances->items()) {
        if (!entry.is_object()) continue;
        const std::int64_t played = seconds(entry, "playtime");
        // Starting from 0 and skipping equal times means an instance with no play time cannot win,
        // and a tie keeps the earlier one.
        if (played <= best) continue;
        best = played;
        name = jsonutil::get<std::string>(entry, "name", id);
    }
    return best > 0 ? name : "—";
}

std::array<Tile, 4> tiles(const nlohmann::json& stats, std::size_t instanceCount) {
    return {{
        {ui::icon::clock, util::formatDuration(seconds(stats, "totalPlaytime")), "Время в игре", TileColour::Accent},
        {ui::icon::heart, favouriteInstance(stats), "Любимая сборка", TileColour::Danger},
        {ui::icon::boxes, std::to_string(instanceCount), "Сборок", TileColour::Success},
        {ui::icon::server, std::to_string(countOf(stats, "servers")), "Серверов посещено", TileColour::Info},
    }};
}

std::string greeting(const std::optional<std::string>& profileName) {
    if (!profileName) return "Добро пожаловать!";
    return "Привет, " + *profileName + "!";
}

std::string runningText(std::int64_t startMs, std::int64_t nowMs) {
    // A clock set back after the start would give a negative time, so it is held at 0. Part
    // seconds are dropped: 1999 ms shows as 1 second.
    const std::int64_t seconds = std::max<std::int64_t>(0, (nowMs - startMs) / 1000);
    return "  Игра запущена • " + util::formatDuration(seconds);
}

} // namespace mc::pages::home
