#pragma once
// What the store page derives and decides, without ImGui: the filter tables,
// the search request, the store request of other pages, the grid geometry,
// descriptions as plain text, version rows and the install bar's state.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "instances/instance.h"
#include "mods/local_file.h"
#include "store/types.h"

namespace mc::pages::store {

// Combo tables; the index is the combo's item.
const std::vector<std::string>& kindLabels();
const std::vector<std::string>& sortIds();
const std::vector<std::string>& sortLabels();
const std::vector<std::string>& loaderIds();
const std::vector<std::string>& loaderLabels();
const std::vector<std::string>& sourceIds();
const std::vector<std::string>& sourceLabels();

// A kind outside 1 to 3 counts as mods.
mc::store::Kind kindOf(int kind);
// Mods and modpacks filter by loader; packs of textures and shaders do not.
bool usesLoader(int kind);
// Position of a loader type in loaderIds, -1 when it is not there.
int loaderPosition(const std::string& loaderType);

struct Filters {
    int kind = 0;
    std::string query;
    std::string gameVersion;
    int loaderIndex = 0;
    int categoryIndex = 0;
    int sortIndex = 0;
    std::string source = "both";
};

// The search of these filters (first page; limit 24).
mc::store::SearchQuery buildQuery(const Filters& f, const std::string& preferred);

// The kind another page asked for; true when it changed the kind (category
// and sort then restart at their first entries).
bool takeKind(Filters& f, int requestedKind);
// The target's game version and loader as filters: from another page a
// loader the table lacks means any; from the picker it keeps the current one.
void takeTargetFilters(Filters& f, const Instance& target, bool fromPicker);

// ---- installed marks

// Title in ASCII lower case with blanks trimmed: how hits and files meet.
std::string titleKey(const std::string& title);
// Key of the scan the target needs; empty when nothing is to be scanned.
std::string installedKey(const std::optional<Instance>& target, int kind);
// "project id|instance id", the entry of a finished install.
std::string justInstalledKey(const std::string& projectId, const std::string& instanceId);

// ---- results grid

struct Grid {
    int columns = 1;
    float cardWidth = 0;
};
// Columns of 420 units (at least one) sharing the width with 12-unit gaps.
Grid grid(float width, float scale);

// What ends the results list.
enum class Footer {
    None,
    Spinner,  // a page is loading
    Retry,    // the next page failed: its reason and "Повторить"
    More,     // "Показать ещё"
    Load,     // the next page, asked for by scrolling
};
struct FooterFacts {
    bool hasHits = false;
    bool loading = false;
    bool failed = false;
    bool more = false;  // a next page may add hits
    bool autoScroll = false;
    bool scrolledToEnd = false;  // the user's scrolling reached the end in this frame
};
Footer footer(const FooterFacts& f);
// The list moved down since the last frame (the user scrolled: a list that
// grows or empties never moves it down) and its end is within zone.
bool scrolledToEnd(float scrollY, float previousScrollY, float scrollMaxY, float zone);

// "Для %s вышла версия %s (у вас %s).\nОткройте мод, чтобы обновить."
std::string updateBadgeTooltip(const std::string& gameVersion, const mods::LocalFile& local);

// ---- descriptions

std::string markdownToText(const std::string& text);
std::string htmlToText(const std::string& text);
std::string bodyText(const std::string& body, bool isHtml);

struct DescriptionLine {
    enum Kind { Gap, Heading, Bullet, Rule, Text } kind = Text;
    int level = 0;  // headings: the number of leading '#'
    std::string text;
};
std::vector<DescriptionLine> descriptionLines(const std::string& text);
// Font size of a heading of that level: 21, 18, then 16.
float headingSize(int level);

// ---- versions

inline constexpr std::size_t kMaxVersionRows = 80;
// Name, else version number.
std::string versionTitle(const mc::store::ProjectVersion& v);
// Game versions (six at most), loaders and the publication date.
std::string versionMeta(const mc::store::ProjectVersion& v);
// "" for releases, else "beta" or "alpha".
std::string versionChip(const mc::store::ProjectVersion& v);
// The first release in the repository's order, else the first entry; null for none.
const mc::store::ProjectVersion* chooseVersion(const std::vector<mc::store::ProjectVersion>& list);

// ---- project window header

// The header of the project window (pixels): the icon, the title lines, the
// install bar and the close button. The bar sits beside the title lines while
// they keep a usable width; in a narrower window it goes under them.
struct ProjectHeader {
    bool barBeside = true;
    float textWidth = 0;  // of the title, author and figures lines
};
inline constexpr float kProjectIcon = 84, kProjectBar = 220, kProjectClose = 36;
ProjectHeader projectHeader(float contentWidth, float scale);

// ---- install bar

struct BarState {
    bool installed = false;
    bool update = false;
    std::optional<mods::LocalFile> local;
};
// local: the installed lookup of the project in the target.
BarState barState(int kind, const std::optional<Instance>& target, const std::string& projectId,
                  const std::optional<mods::LocalFile>& local, const std::set<std::string>& justInstalled);
// "в «name» · 1.20.1 Fabric", or empty without a target.
std::string targetLine(const std::optional<Instance>& target);
// Warning after a quick install found no version for the target.
std::string noVersionToast(const std::string& title, const Instance& target);
// Mods need a loader: false for an instance without one.
bool acceptsMods(const Instance& target);

} // namespace mc::pages::store
