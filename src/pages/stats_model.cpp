/*
 * Turns a play-time JSON document into what a statistics view shows: totals, three rankings sorted
 * by seconds and their formatted durations. figures() does the whole derivation, and FiguresCache
 * runs it again only after read() took in a different document or the instance revision moved. The
 * scope helpers translate between a selector position and a profile id, with position 0 meaning
 * all profiles. The remaining functions build texts and do the pixel arithmetic for bars and
 * tiles.
 */
#include "pages/stats_model.h"

#include <algorithm>
#include <limits>

#include "core/base/json.h"
#include "core/base/text.h"
#include "install/mod_loaders.h"

namespace mc::pages::stats {

namespace {

using nlohmann::json;
using Limits = std::numeric_limits<std::int64_t>;

// A JSON number as whole seconds; a value beyond the 64-bit range is clamped.
std::int64_t secondsOf(const json& v) {
    if (auto n = jsonutil::number<std::int64_t>(v)) return *n;
    if (v.is_number_float()) {
        // Only a float for which number() gave nothing gets here, so its sign alone picks the end
        // of the range. NaN fails both tests and ends as 0.
        const double d = v.get<double>();
        if (d > 0) return Limits::max();
        if (d < 0) return Limits::min();
    }
    if (v.is_number_unsigned()) return Limits::max();
    return 0;
}

std::int64_t plus(std::int64_t a, std::int64_t b) {
    // Tested before adding, because signed overflow is undefined: with a five below the maximum
    // and b = 10, a exceeds max - 10 and the sum stays at the maximum.
    if (b > 0 && a > Limits::max() - b) return Limits::max();
    if (b < 0 && a < Limits::min() - b) return Limits::min();
    return a + b;
}

const json& member(const json& doc, const char* key) {
    // Static, so the returned reference stays valid; a missing or non-object member then simply
    // iterates as nothing.
    static const json kEmpty = json::object();
    auto it = doc.is_object() ? doc.find(key) : doc.end();
    return it != doc.end() && it->is_object() ? *it : kEmpty;
}

void sortRows(std::vector<Row>& rows) {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.seconds > b.seconds; });
}

} // namespace

Figures figures(const json& doc, const InstanceLookup& lookup) {
    Figures f;
    if (doc.is_object())
        if (auto it = doc.find("totalPlaytime"); it != doc.end() && it->is_number()) f.totalSeconds = secondsOf(*it);

    for (const auto& [id, value] : member(doc, "instances").items()) {
        if (!value.is_object()) continue;
        Row row;
        row.name = jsonutil::get<std::string>(value, "name", id);
        row.subtitle = id == "Vanilla" ? "Без модов" : "";
        if (auto it = value.find("playtime"); it != value.end() && it->is_number()) row.seconds = secondsOf(*it);
        // An instance that is found overrides the subtitle, even for "Vanilla". An id not found
        // counts as deleted, except "Vanilla", which keeps the text set above. An empty lookup
        // finds nothing.
        const std::optional<Instance> inst = lookup ? lookup(id) : std::nullopt;
        if (inst)
            row.subtitle = inst->mcVersion + "  •  " + loaderDisplayName(parseLoaderType(inst->loaderType));
        else if (id != "Vanilla")
            row.subtitle = "удалена";
        f.instanceRows.push_back(std::move(row));
    }
    for (const auto& [version, value] : member(doc, "versions").items())
        if (value.is_number()) f.versionRows.push_back(Row{version, "", secondsOf(value)});
    for (const auto& [address, value] : member(doc, "servers").items()) {
        if (!value.is_number()) continue;
        f.serverRows.push_back(Row{address, "", secondsOf(value)});
        // Saturating, since a single row may already be clamped to the maximum.
        f.serverSeconds = plus(f.serverSeconds, f.serverRows.back().seconds);
    }
    sortRows(f.instanceRows);
    sortRows(f.versionRows);
    sortRows(f.serverRows);
    for (auto* rows : {&f.instanceRows, &f.versionRows, &f.serverRows})
        for (Row& row : *rows) row.duration = util::formatDuration(row.seconds);
    return f;
}

void FiguresCache::read(json next) {
    // While a derivation is pending the deep comparison is skipped; get() will derive anyway.
    if (!stale && next == doc) return;
    doc = std::move(next);
    stale = true;
}

const Figures& FiguresCache::get(std::uint64_t instancesRevision, const InstanceLookup& lookup) {
    // The lookup is consulted only here, so a changed instance shows up only if the revision
    // changes too. The returned reference stays the same object, and its contents are replaced by
    // the next derivation.
    if (stale || instancesRevision != instancesSeen) {
        cached = figures(doc, lookup);
        instancesSeen = instancesRevision;
        stale = false;
        ++derived;
    }
    return cached;
}

std::vector<std::string> scopeLabels(const std::vector<Profile>& profiles) {
    std::vector<std::string> out{"Все профили"};
    for (const Profile& p : profiles) out.push_back(p.name);
    return out;
}

int scopeIndex(const std::vector<Profile>& profiles, const std::string& scope) {
    if (scope.empty()) return 0;
    for (std::size_t i = 0; i < profiles.size(); ++i)
        if (profiles[i].id == scope) return static_cast<int>(i) + 1;
    return 0;
}

std::string scopeAt(const std::vector<Profile>& profiles, int index) {
    // Position 0 is the entry for all profiles, so index 2 means profiles[1].
    if (index <= 0 || index > static_cast<int>(profiles.size())) return {};
    return profiles[static_cast<std::size_t>(index - 1)].id;
}

std::string resetMessage(const std::string& scope, const std::string& label) {
    const std::string target = scope.empty() ? "вся статистика" : "статистика профиля «" + label + "»";
    return "Будет удалена " + target + ". Действие нельзя отменить.";
}

std::string favouriteInstance(const Figures& f) {
    return f.instanceRows.empty() ? "Нет данных" : f.instanceRows.front().name;
}

float barWidth(std::int64_t seconds, std::int64_t firstSeconds, float width, float minWidth) {
    // A divisor of 1 avoids dividing by zero when the top row has no time. With 1800 s against
    // 3600 s and a width of 200 the bar is 100.
    const double top = firstSeconds > 0 ? static_cast<double>(firstSeconds) : 1.0;
    const double w = static_cast<double>(seconds) * static_cast<double>(width) / top;
    return std::max(static_cast<float>(w), minWidth);
}

TileLayout tileLayout(float available, float gap, float scale, float textWidth) {
    const float withIcon = (kTileTextWithIcon + kTileRightPad) * scale + textWidth;
    const float alone = (kTileTextAlone + kTileRightPad) * scale + textWidth;
    TileLayout t;
    t.width = std::max((available - 2 * gap) / 3, 0.0f);
    // Half a pixel of tolerance absorbs rounding. At scale 1, gap 14 and text 100 the needs are
    // 190 with icon and 132 without: 598 available gives tiles of 190 with icons, 500 gives about
    // 157 without.
    if (t.width + 0.5f >= withIcon) return t;
    t.icons = false;
    if (t.width + 0.5f >= alone) return t;
    // Stacked tiles take the full width, so icons may return: 400 available gave only 124 per tile
    // in a row, but 400 fits the 190 needed.
    t.columns = 1;
    t.width = std::max(available, 0.0f);
    t.icons = t.width + 0.5f >= withIcon;
    return t;
}

} // namespace mc::pages::stats
