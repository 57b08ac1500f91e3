// The store page: filters and search, the results grid with the marks of
// what the target instance already has, the project window with description,
// links and versions, and installation (content into an instance, modpacks as
// new instances). What it decides lives in store_model, its pool tasks in
// store_tasks.

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/app.h"
#include "app/desktop_open.h"
#include "app/holds.h"
#include "app/small_widgets.h"
#include "app/version_list.h"
#include "core/base/jobs.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/base/thread_pool.h"
#include "core/files/settings.h"
#include "instances/instance_store.h"
#include "mods/modpacks.h"
#include "pages/page_table.h"
#include "pages/store_model.h"
#include "pages/store_tasks.h"
#include "store/categories.h"
#include "store/install.h"
#include "store/repository.h"
#include "store/versions.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace mc {
namespace {

using namespace pages::store;
using mc::store::Kind;
using mc::store::ProjectHit;
using mc::store::ProjectVersion;
using ui::scaled;

// Lets the layout code write positions as a corner plus an offset in ImVec2.
ImVec2 operator+(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

// The default gap is two blanks; the narrow status and badge texts of a card pass a single one.
std::string withGlyph(const char* glyph, const std::string& text, const char* gap = "  ") {
    return std::string(glyph) + gap + text;
}

// The answer of a quick install's version lookup, taken over by the next frame.
struct QuickAnswer {
    // Compared with the selected project when the answer is taken, so an answer for a project the
    // user has left is dropped.
    std::string projectId;
    // Empty both when the lookup matched nothing and when it threw; the two cases are not told
    // apart.
    std::vector<ProjectVersion> list;
    std::optional<Instance> target;  // none for modpacks
};

// What posted callbacks and job completions change: UI thread only, held by
// the page and by them, so none of them needs the page itself.
struct Shared {
    // Set by openProject and compared by the translation callback, which cannot read the page's
    // own selection.
    std::string selectedId;
    // Empty means the original description is shown; clearing it is how the page switches back.
    std::string translated;
    // Disables the translate button and changes its label. The callback resets it whichever
    // project is selected by then.
    bool translating = false;
    // Key of the scan started last. Finished installs and updates clear it, which makes the next
    // refreshInstalled scan the target again.
    std::string installedKey;
    // Entries made by justInstalledKey when an install job ends as done; drawInstallBar hands them
    // to barState together with the scan's result.
    std::set<std::string> justInstalled;
    bool quickBusy = false;
    // A single slot between the lookup's callback and takeQuickAnswer. quickBusy keeps the install
    // button disabled during a lookup, so answers do not pile up here.
    std::optional<QuickAnswer> quick;
};

const ImVec4 kCurseColour(0.95f, 0.45f, 0.2f, 1.0f);

// Every source other than CurseForge is labelled Modrinth, so a third source would need its own
// branch.
void sourceChip(const ProjectHit& hit) {
    if (hit.source == mc::store::CurseForge) ui::chip("CurseForge", kCurseColour, false);
    else ui::chip("Modrinth", ui::palette().success, false);
}

// An empty state whose title tests can find like a widget.
void emptyState(const char* glyph, const char* title, const char* hint) {
    ui::emptyState(glyph, title, hint);
    ui::reportLastItem(title, "text");
}

// Returns a value and not a reference, looked up anew at each use, so callers see the instance as
// it is now and have to handle one that no longer exists.
std::optional<Instance> findInstance(const std::string& id) {
    if (id.empty()) return std::nullopt;
    return InstanceStore::instance().get(id);
}

// Each frame takes a finished version lookup, draws the filters, starts a search if one is due,
// refreshes the installed marks and then draws the cards and the project window. Slow work runs in
// the thread pool or in jobs. These tasks hold the shared records (results, project, installed,
// shared) and copies of values, never the page, so they may outlive it.
class StorePage final : public PageBase {
public:
    ~StorePage() override = default;
    void draw(App& app) override;
    void onShow(App& app) override;

private:
    // filters and search
    Filters filters;
    // Only the id is kept; findInstance resolves it where the target is needed. Empty, or the id
    // of a removed instance, counts as no target.
    std::string targetInstanceId;
    // Starts as true so that the page searches when it is first drawn.
    bool searchDirty = true;
    bool targetPickerOpen = false;
    // Set by typing in the search field only; draw delays the search by it, and the other filters
    // leave it alone.
    double lastEditTime = 0;
    std::shared_ptr<Results> results = std::make_shared<Results>();
    float lastScrollY = 0;  // of the results, in the last frame
    // the category labels of one kind, read once
    int catLabelsKind = -1;
    std::vector<std::string> catLabels;

    // project window
    bool projectOpen = false;
    // A copy of the clicked hit, so the project window keeps its data when a new search replaces
    // the results.
    ProjectHit selected;
    std::shared_ptr<Project> project = std::make_shared<Project>();
    int projectTab = 0;
    bool installDependencies = true;
    // Drops both the game version and the loader from the version lookup. openProject resets it,
    // so each project starts with the filtered list.
    bool allVersions = false;
    // the description converted once per body
    std::string shownBody;
    bool shownBodyHtml = false;
    // Plain text made from shownBody; the translation never goes in here.
    std::string shownSource;
    // The text shownLines was parsed from, either the original or the translation.
    std::string linesText;
    std::vector<DescriptionLine> shownLines;

    // installation and marks
    std::optional<ProjectVersion> pendingInstall;
    std::shared_ptr<Installed> installed = std::make_shared<Installed>();
    // Game version of the instance scanned last, for the update tooltip. It can differ from the
    // version chosen in the filters.
    std::string installedGameVersion;
    // Tells a picker opened by quick install, which continues after the choice, from one opened
    // just to change the target.
    bool installAfterPick = false;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    void startSearch(bool append);
    void refreshInstalled();
    void drawFilters();
    void drawResults(App& app);
    void drawCard(const ProjectHit& hit, ImVec2 pos, float cw);
    void openProject(const ProjectHit& hit);
    void loadVersions();
    void translateNow();
    // True when the window was shown (with the target picker inside).
    bool drawProject(App& app);
    void drawDescription(const std::string& text);
    void drawVersions(App& app, const ProjectView& view);
    // at: the bar's x in the window and its screen y
    void drawInstallBar(App& app, ImVec2 at);
    void takeQuickAnswer(App& app);
    void quickInstall(App& app);
    void doInstall(App& app, const ProjectVersion& version);
    void updateLocal(App& app, const std::string& instanceId, const mods::LocalFile& local);
    void drawTargetPicker(App& app);
    std::optional<mods::LocalFile> localOf(const ProjectHit& hit) { return lookupInstalled(*installed, hit); }
};

// ------------------------------------------------------------------ filters

void StorePage::onShow(App& app) {
    // Hits of the former kind must go at once: the project window and the installation take the
    // kind from the filters, not from the hit.
    if (takeKind(filters, app.storeRequestKind)) clearResults(*results);
    if (!app.storeRequestInstance.empty()) {
        targetInstanceId = app.storeRequestInstance;
        // The request is consumed here, so a later visit to the page keeps the target the user has
        // chosen since.
        app.storeRequestInstance.clear();
        if (auto inst = findInstance(targetInstanceId)) takeTargetFilters(filters, *inst, false);
    }
    // Every showing of the page searches again, even when no request came with it.
    searchDirty = true;
}

void StorePage::startSearch(bool append) {
    // Read for each search, so a changed preference counts from the next search on without
    // reopening the page.
    const std::string preferred = Settings::instance().get<std::string>("settings-source-preference", "both");
    pages::store::startSearch(results, buildQuery(filters, preferred), append);
}

void StorePage::draw(App& app) {
    // Comes before any drawing, so a version list loaded or a tab switched by the answer already
    // shows in this frame.
    takeQuickAnswer(app);
    ui::pageHeader("Магазин", "Моды, сборки, ресурспаки и шейдеры с Modrinth и CurseForge");
    drawFilters();

    const double now = ImGui::GetTime();
    if (searchDirty) {
        // Waits for a pause in typing: with keys at 10.00 s and 10.20 s the frame at 10.40 still
        // waits, and the first one after 10.55 sends a single search with the whole text. Combos
        // and the kind switch do not touch lastEditTime, so their search starts in the same frame
        // unless the user has just been typing.
        if (now - lastEditTime > 0.35) {
            searchDirty = false;
            startSearch(false);
        } else {
            // Keeps frames coming during the pause; the search would otherwise wait for the next
            // input to cause one.
            app.requestFrames(3);
        }
    }

    // Placed after the filters and before the cards, so a change of kind or target made in this
    // frame is already taken into account when the marks are drawn.
    refreshInstalled();
    drawResults(app);
    // the picker lives in the project window while that is shown
    const bool pickerDrawn = projectOpen && drawProject(app);
    // drawProject returns false when its window is not shown. The picker is then drawn here, so it
    // appears once per frame in either case.
    if (!pickerDrawn) drawTargetPicker(app);
}

void StorePage::drawFilters() {
    int kind = filters.kind;
    if (ui::segmented("##kind", kindLabels(), &kind)) {
        filters.kind = kind;
        // Category and sort are positions in the combos and are restarted with the kind. The
        // loader index is kept, as it is when the user switches to packs and back.
        filters.categoryIndex = 0;
        filters.sortIndex = 0;
        clearResults(*results);
        searchDirty = true;
    }
    ImGui::Dummy(ImVec2(0, scaled(2)));

    const float searchWidth = std::min(ImGui::GetContentRegionAvail().x * 0.32f, scaled(320));
    if (ui::searchInput("##q", filters.query, "Поиск…", searchWidth)) {
        searchDirty = true;
        lastEditTime = ImGui::GetTime();
    }

    const common::VersionList& versions = common::versions();
    // A copy, because a missing version may be added below. The items have one more entry at the
    // front, "any", so item n belongs to versionIds[n - 1].
    std::vector<std::string> versionIds = versions.ids;
    std::vector<std::string> versionItems;
    versionItems.reserve(versions.labels.size() + 2);
    versionItems.emplace_back("Любая версия");
    versionItems.insert(versionItems.end(), versions.labels.begin(), versions.labels.end());
    // The version searched with (the target instance's) is shown even when the
    // list does not hold it (hidden by the list switches, or no list yet).
    if (!filters.gameVersion.empty() &&
        std::find(versionIds.begin(), versionIds.end(), filters.gameVersion) == versionIds.end()) {
        // Both lists get the version at matching places. With ids 1.21 and 1.20 and a filter of
        // 1.18.2, the ids become 1.18.2, 1.21, 1.20 and the items "any", 1.18.2, 1.21, 1.20, which
        // makes it item 1.
        versionIds.insert(versionIds.begin(), filters.gameVersion);
        versionItems.insert(versionItems.begin() + 1, filters.gameVersion);
    }
    int versionItem = 0;
    if (!filters.gameVersion.empty()) {
        const auto it = std::find(versionIds.begin(), versionIds.end(), filters.gameVersion);
        // The search cannot fail: a version the list lacked has just been inserted.
        versionItem = 1 + static_cast<int>(it - versionIds.begin());
    }
    ui::sameLineOrWrap(scaled(150));
    if (ui::combo("##ver", &versionItem, versionItems, scaled(150), true)) {
        // Item 0 is stored as an empty string, which stands for any version in the rest of the
        // page.
        filters.gameVersion = versionItem > 0 ? versionIds[static_cast<std::size_t>(versionItem - 1)] : std::string();
        searchDirty = true;
    }

    if (usesLoader(filters.kind)) {
        ui::sameLineOrWrap(scaled(160));
        if (ui::combo("##ld", &filters.loaderIndex, loaderLabels(), scaled(160))) searchDirty = true;
    }

    // categories() is read again only when the kind differs from the one the labels were made for;
    // this code runs in every frame.
    if (catLabelsKind != kindOf(filters.kind)) {
        catLabelsKind = kindOf(filters.kind);
        catLabels.clear();
        for (const auto& c : mc::store::categories(kindOf(catLabelsKind))) catLabels.push_back(c.second);
    }
    ui::sameLineOrWrap(scaled(170));
    if (ui::combo("##cat", &filters.categoryIndex, catLabels, scaled(170))) searchDirty = true;

    ui::sameLineOrWrap(scaled(190));
    if (ui::combo("##sort", &filters.sortIndex, sortLabels(), scaled(190))) searchDirty = true;

    const auto& srcIds = sourceIds();
    const auto srcIt = std::find(srcIds.begin(), srcIds.end(), filters.source);
    // A source the table does not know is shown as the first entry, but filters.source itself
    // changes only when the user picks an item.
    int sourceItem = srcIt == srcIds.end() ? 0 : static_cast<int>(srcIt - srcIds.begin());
    ui::sameLineOrWrap(scaled(220));
    if (ui::combo("##src", &sourceItem, sourceLabels(), scaled(220))) {
        filters.source = srcIds[static_cast<std::size_t>(sourceItem)];
        searchDirty = true;
    }

    // A modpack is installed as a new instance, so it has no target to choose.
    if (kindOf(filters.kind) != Kind::Modpacks) {
        const std::optional<Instance> target = findInstance(targetInstanceId);
        const std::string label = "Установка в: " + (target ? target->name : std::string("выберите сборку"));
        // The button grows with the instance's name. Its width is worked out before it is drawn
        // because sameLineOrWrap has to decide first whether it still fits on the line.
        const float width = ImGui::CalcTextSize(label.c_str()).x + ImGui::GetFontSize() + scaled(8 + 28);
        ui::sameLineOrWrap(width + scaled(40));
        if (ui::button(label.c_str(), target ? ui::Soft : ui::Outline, ImVec2(0, 0), ui::icon::package))
            targetPickerOpen = true;
        if (target) {
            ImGui::SameLine();
            // Clears the target only; the game version and loader taken over from it stay in the
            // filters. refreshInstalled then sees another key and restarts the marks.
            if (ui::iconButton(ui::icon::x, "Сбросить", 0, ui::Ghost)) targetInstanceId.clear();
        }
    }
    ImGui::Dummy(ImVec2(0, scaled(4)));
}

// ------------------------------------------------------------------ installed marks and results

void StorePage::refreshInstalled() {
    // Modpacks scan nothing, so they count as having no target even when one is chosen; the choice
    // itself is kept for the other kinds.
    const std::optional<Instance> target =
        kindOf(filters.kind) == Kind::Modpacks ? std::nullopt : findInstance(targetInstanceId);
    const std::string key = installedKey(target, filters.kind);
    // Called in every frame, so this comparison is what keeps a scan from starting each time.
    if (key == shared->installedKey) return;
    shared->installedKey = key;
    // Done before the return below, so that losing the target restarts the marks as well. The
    // generation goes to the scan, which lets the result of an earlier target be told from the
    // current one.
    const int generation = restartInstalled(*installed);
    if (!target) return;
    installedGameVersion = target->mcVersion;
    // The instance is copied into the task, as the page's local copy is gone by the time the task
    // runs.
    ThreadPool::instance().enqueue([in = installed, generation, inst = *target, kind = kindOf(filters.kind)] {
        scanInstalled(in, generation, inst, kind);
    });
}

void StorePage::drawResults(App&) {
    // One snapshot serves the whole frame, so the hits, the error and the loading state drawn
    // below belong together while a search is running.
    const ResultsView view = snapshot(*results);
    // a small window leaves the results a usable height: the page scrolls to them
    ImGui::BeginChild("##results", ImVec2(0, std::max(ImGui::GetContentRegionAvail().y, scaled(260))), false);

    // A failed search is never shown as an empty one: the reason and a retry.
    auto retryButton = [this, &view] {
        const float w = scaled(140);
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - w) / 2));
        // With hits on the page it was a next page that failed, so the retry appends; without hits
        // the search starts over from its first page.
        if (ui::button("Повторить", ui::Outline, ImVec2(w, 0), ui::icon::rotate_ccw)) startSearch(!view.hits.empty());
    };
    // An error is reported here only when there are no hits; with hits it goes to the footer below
    // them. The notice about an unavailable source takes the place of "nothing found" and does not
    // hide hits that did arrive. While loading with no error, none of these branches draws and the
    // spinner comes from the footer.
    if (!view.error.empty() && view.hits.empty()) {
        emptyState(ui::icon::triangle_alert, "Не удалось загрузить", view.error.c_str());
        // no retry mends a missing key: the text says where it goes
        if (!view.loading && view.error.find(store::kNoCurseKeyText) == std::string::npos) retryButton();
    } else if (!view.unavailable.empty() && !view.loading) {
        ImGui::PushStyleColor(ImGuiCol_Text, ui::palette().warning);
        ImGui::TextWrapped("%s", view.unavailable.c_str());
        ImGui::PopStyleColor();
        ui::reportLastItem(view.unavailable.c_str(), "text");
    } else if (view.error.empty() && view.hits.empty() && !view.loading) {
        emptyState(ui::icon::search, "Ничего не найдено", "Попробуйте изменить запрос или фильтры.");
    }

    const float width = ImGui::GetContentRegionAvail().x;
    const Grid g = grid(width, ui::uiScale());
    // Has to match the 12-unit gap that grid() subtracts when it shares out the width, or the last
    // column would miss the right edge.
    const float gap = scaled(12);
    // Has to equal the height drawCard uses, since the rows are spaced by this one.
    const float height = scaled(134);
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    for (std::size_t i = 0; i < view.hits.size(); ++i) {
        // Relies on grid() giving at least one column. With 3 columns, hit 7 (counted from 0) goes
        // to column 1 of row 2.
        const int col = static_cast<int>(i % static_cast<std::size_t>(g.columns));
        const int row = static_cast<int>(i / static_cast<std::size_t>(g.columns));
        const ImVec2 pos = origin + ImVec2(static_cast<float>(col) * (g.cardWidth + gap),
                                           static_cast<float>(row) * (height + gap));
        // Every card uses the same widget id "c", so the index is what keeps them apart.
        ImGui::PushID(static_cast<int>(i));
        drawCard(view.hits[i], pos, g.cardWidth);
        ImGui::PopID();
    }
    if (!view.hits.empty()) {
        // Rounds up to whole rows: 7 hits in 3 columns give (7 + 2) / 3 = 3 rows. The cards are
        // placed at absolute positions, so the cursor has to be moved below the last row by hand.
        const std::size_t rows = (view.hits.size() + static_cast<std::size_t>(g.columns) - 1) /
                                 static_cast<std::size_t>(g.columns);
        ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + static_cast<float>(rows) * (height + gap)));
        // Moving the cursor does not extend the scroll range in ImGui; a submitted item does.
        ImGui::Dummy(ImVec2(1, 1));
    }

    FooterFacts facts;
    facts.hasHits = !view.hits.empty();
    facts.loading = view.loading;
    facts.failed = !view.error.empty();
    facts.more = view.more;
    facts.autoScroll = Settings::instance().get<bool>("store_auto_scroll", true);
    const float scrollY = ImGui::GetScrollY();
    // The zone of 200 units asks for the next page before the user reaches the very end. The
    // former position must still be in lastScrollY here, so it is stored only after the
    // comparison.
    facts.scrolledToEnd = scrolledToEnd(scrollY, lastScrollY, ImGui::GetScrollMaxY(), scaled(200));
    lastScrollY = scrollY;
    auto centred = [](float w) {
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - w) / 2));
    };
    switch (footer(facts)) {
    case Footer::Spinner:
        // The spinner is given its radius, so the centred width is twice that.
        centred(2 * scaled(12));
        ui::spinner(scaled(12), scaled(2.5f));
        break;
    case Footer::Retry:
        // the next page failed: the ones shown stay, with the reason and a retry
        ImGui::PushStyleColor(ImGuiCol_Text, ui::palette().danger);
        ImGui::TextWrapped("Не удалось загрузить: %s", view.error.c_str());
        ImGui::PopStyleColor();
        ui::reportLastItem("Не удалось загрузить", "text");
        retryButton();
        break;
    case Footer::Load: startSearch(true); break;
    case Footer::More:
        centred(scaled(160));
        if (ui::button("Показать ещё", ui::Outline, ImVec2(scaled(160), 0))) startSearch(true);
        break;
    case Footer::None: break;
    }
    ImGui::Dummy(ImVec2(0, scaled(10)));
    ui::endContent();
    ImGui::EndChild();
}

void StorePage::drawCard(const ProjectHit& hit, ImVec2 pos, float cw) {
    const ui::Palette& pal = ui::palette();
    const float h = scaled(134);
    ImGui::SetCursorScreenPos(pos);
    // The clickable item covers the whole card and is submitted first; the tint, icon and texts
    // are drawn over it. openProject copies the hit, so the reference need not live longer than
    // this frame.
    if (ui::listItem("c", ImVec2(cw, h), false)) openProject(hit);
    ui::reportLastItem(hit.title.c_str(), "card");

    ImDrawList* dl = ImGui::GetWindowDrawList();
    const std::optional<mods::LocalFile> local = localOf(hit);
    if (local) {
        // Nearly transparent, because it is painted over the card's own background.
        dl->AddRectFilled(pos, pos + ImVec2(cw, h), ui::colorU32(ui::withAlpha(pal.success, 0.07f)), scaled(14));
        dl->AddRect(pos, pos + ImVec2(cw, h), ui::colorU32(ui::withAlpha(pal.success, 0.65f)), scaled(14), 0,
                    scaled(1.5f));
    }

    ImGui::SetCursorScreenPos(pos + ImVec2(scaled(14), scaled(14)));
    ui::image(ui::Images::instance().url(hit.iconUrl, 96), ImVec2(scaled(64), scaled(64)), 12,
              ImVec4(0, 0, 0, 0), ui::icon::puzzle);

    // The text column starts at 92 units: 14 of margin, 64 of icon and 14 of gap.
    ImGui::SetCursorScreenPos(pos + ImVec2(scaled(92), scaled(12)));
    ImGui::BeginGroup();
    ui::pushFont(ui::fontBold, 16);
    // Starting at 92, the title ends at the card's width minus 108, just before the source chip at
    // minus 104. The lines below lie under the chip and may run on to minus 18.
    ui::textClipped(hit.title, cw - scaled(200));
    ui::popFont();
    ui::pushFont(nullptr, 13);
    ui::textClipped("от " + hit.author, cw - scaled(110), pal.textMuted);
    ui::popFont();
    ui::pushFont(nullptr, 14);
    ui::textLines(hit.description, cw - scaled(110), 2, ui::lerpColor(pal.textMuted, pal.text, 0.35f));
    ui::popFont();
    ImGui::EndGroup();

    ImGui::SetCursorScreenPos(pos + ImVec2(cw - scaled(104), scaled(12)));
    sourceChip(hit);

    ui::pushFont(nullptr, 13);
    const float baseY = pos.y + h - scaled(25);
    ImGui::SetCursorScreenPos(ImVec2(pos.x + scaled(92), baseY));
    ui::textMuted("%s %s   %s %s", ui::icon::download, ui::formatCount(hit.downloads).c_str(), ui::icon::heart,
                ui::formatCount(hit.follows).c_str());
    if (local) {
        const std::string status = withGlyph(ui::icon::check, "Установлен", " ");
        const float statusW = ImGui::CalcTextSize(status.c_str()).x;
        // The status line is laid out from the right. In a card 420 wide at scale 1 a status 80
        // wide starts at 420 - 16 - 80 = 324, and a badge 90 wide before it at 324 - 12 - 90 =
        // 222. Both widths are measured with the small font pushed above, the one they are drawn
        // in.
        float x = pos.x + cw - scaled(16) - statusW;
        if (local->hasUpdate) {
            const std::string badge = withGlyph(ui::icon::arrow_up, "обновление", " ");
            const float badgeW = std::min(scaled(120), ImGui::CalcTextSize(badge.c_str()).x);
            ImGui::SetCursorScreenPos(ImVec2(x - (scaled(12) + badgeW), baseY));
            ui::textClipped(badge, badgeW, ui::withAlpha(pal.accentText, 0.85f));
            // Belongs to the item drawn last, the badge, so it has to follow it directly.
            ui::tooltip(updateBadgeTooltip(installedGameVersion, *local).c_str());
        }
        ImGui::SetCursorScreenPos(ImVec2(x, baseY));
        ui::textColored(status.c_str(), pal.success);
        ui::reportLastItem("Установлен", "text");
    }
    ui::popFont();
}

// ------------------------------------------------------------------ project window

void StorePage::openProject(const ProjectHit& hit) {
    // Must come before the loading calls below, which read selected.id. For the same reason
    // allVersions is reset before loadVersions and shared->selectedId is set before a translation
    // starts.
    selected = hit;
    projectOpen = true;
    projectTab = 0;
    shared->selectedId = hit.id;
    shared->translated.clear();
    allVersions = false;
    openDetails(project, hit.id);
    loadVersions();
    if (Settings::instance().get<bool>("settings-translate-enabled", false)) translateNow();
}

void StorePage::loadVersions() {
    // Resource and shader packs are looked up without a loader even if the filters still hold one
    // from another kind. An index outside the table also leaves the loader empty.
    const bool packs = kindOf(filters.kind) == Kind::ResourcePacks || kindOf(filters.kind) == Kind::ShaderPacks;
    const std::string gameVersion = allVersions ? std::string() : filters.gameVersion;
    std::string loader;
    if (!allVersions && !packs && filters.loaderIndex >= 0 &&
        static_cast<std::size_t>(filters.loaderIndex) < loaderIds().size())
        loader = loaderIds()[static_cast<std::size_t>(filters.loaderIndex)];
    pages::store::loadVersions(project, selected.id, gameVersion, loader, kindOf(filters.kind));
}

void StorePage::translateNow() {
    // Set before the task is queued, so the button is already disabled in the next frame.
    shared->translating = true;
    const std::string lang = Settings::instance().get<std::string>("settings-translate-lang", "ru");
    ThreadPool::instance().enqueue([p = project, s = shared, id = selected.id, lang] {
        std::string text = translateDetails(*p, lang);
        // The shared record is changed on the main thread only. The id is the one the translation
        // was started for: if another project has been opened since, the text is dropped. An empty
        // text leaves the original shown.
        postToMain([s, id, text = std::move(text)] {
            s->translating = false;
            if (s->selectedId == id) s->translated = text;
            ui::requestFrames(3);
        });
    });
}

bool StorePage::drawProject(App& app) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // At scale 1 a work area of 1280 by 720 gives a window of 860 by 640, and one 900 wide gives
    // 820.
    const ImVec2 size(std::min(vp->WorkSize.x - scaled(80), scaled(860)), vp->WorkSize.y - scaled(80));
    if (!ui::beginModal("##project", &projectOpen, size)) return false;
    const ProjectView view = snapshot(*project);

    const ProjectHeader header = projectHeader(ImGui::GetContentRegionAvail().x, ui::uiScale());
    const float left = ImGui::GetCursorPosX();
    ui::image(ui::Images::instance().url(selected.iconUrl, 128), ImVec2(scaled(kProjectIcon), scaled(kProjectIcon)),
              16, ImVec4(0, 0, 0, 0), ui::icon::puzzle);
    ImGui::SameLine(0, scaled(16));
    ImGui::BeginGroup();
    // The figures line below needs this left edge, because it shares its row with the source chip.
    const float textLeft = ImGui::GetCursorPosX();
    ui::pushFont(ui::fontBold, 24);
    ui::textClipped(selected.title, header.textWidth);
    ui::popFont();
    ui::textClipped("от " + selected.author, header.textWidth, ui::palette().textMuted);
    sourceChip(selected);
    ImGui::SameLine();
    const std::string figures = std::string(ui::icon::download) + " " + ui::formatCount(selected.downloads) + "  " +
                                ui::icon::heart + " " + ui::formatCount(selected.follows);
    // What the chip leaves of the text width: with the text at 124, a width of 400 and the cursor
    // at 230, 294 remain. The lower bound of 1 keeps the width positive when the chip takes all of
    // it.
    ui::textClipped(figures, std::max(textLeft + header.textWidth - ImGui::GetCursorPosX(), 1.0f), ui::palette().textMuted);
    ImGui::EndGroup();

    // Noted before SameLine moves the cursor back up to the header's row, as the place below the
    // header is needed again once the bar's position is known.
    const float afterHeader = ImGui::GetCursorPosY();
    ImGui::SameLine(ui::contentMaxX() - scaled(kProjectClose));
    const float closeTop = ImGui::GetCursorScreenPos().y;
    if (ui::iconButton(ui::icon::x, "Закрыть", scaled(kProjectClose), ui::Ghost)) projectOpen = false;
    if (header.barBeside) {
        // Counted back from the right edge: 36 for the close button, 14 of gap and 220 for the
        // bar, so 270 units in all.
        drawInstallBar(app, ImVec2(ui::contentMaxX() - scaled(kProjectClose + 14 + kProjectBar), closeTop));
        // The bar can reach lower than the title lines or end above them; the links and tabs start
        // below the lower of the two.
        ImGui::SetCursorPosY(std::max(afterHeader, ImGui::GetCursorPosY()));
    } else {
        // under the header, never over its lines
        drawInstallBar(app, ImVec2(left, ImGui::GetWindowPos().y + afterHeader - ImGui::GetScrollY()));
    }
    ImGui::Dummy(ImVec2(0, scaled(4)));

    if (view.details) {
        bool first = true;
        if (!view.details->pageUrl.empty()) {
            if (ui::button("Страница", ui::Ghost, ImVec2(0, 0), ui::icon::external_link))
                app::openLinkInDesktop(view.details->pageUrl);
            // From here on there is something on the row, so the next link has to ask whether it
            // still fits beside it.
            first = false;
        }
        for (const auto& [label, url] : view.details->links) {
            // Links that do not fit the window's width go on to the next line.
            if (!first) ui::sameLineOrWrap(ui::buttonWidth(label.c_str(), ui::icon::link));
            first = false;
            ImGui::PushID(label.c_str());
            if (ui::button(label.c_str(), ui::Ghost, ImVec2(0, 0), ui::icon::link)) app::openLinkInDesktop(url);
            ImGui::PopID();
        }
    }

    static const std::vector<std::string> tabs = {"Описание", "Версии"};
    ui::segmented("##ptabs", tabs, &projectTab);

    // The tab's content scrolls in a child of its own, so the header, the install bar and the tabs
    // stay in view.
    ImGui::BeginChild("##pbody", ImVec2(0, 0), false);
    if (projectTab == 0) {
        if (view.detailsLoading) {
            ui::spinner(scaled(12), scaled(2.5f));
        } else if (!view.detailsError.empty()) {
            ui::textMuted("%s", view.detailsError.c_str());
        } else if (view.details) {
            const char* label = shared->translating ? "Перевод…" : !shared->translated.empty() ? "Оригинал" : "Перевести";
            if (ui::button(label, ui::Soft, ImVec2(0, 0), ui::icon::globe, shared->translating)) {
                // The same button leads both ways. Going back to the original discards the
                // translated text, so asking for it again starts a new translation.
                if (!shared->translated.empty()) shared->translated.clear();
                else translateNow();
            }
            ImGui::Dummy(ImVec2(0, scaled(4)));
            if (!shared->translated.empty()) {
                drawDescription(shared->translated);
            } else {
                // The conversion would otherwise run in every frame. The HTML flag is compared
                // too, because the same body converts differently with it.
                if (view.details->body != shownBody || view.details->bodyIsHtml != shownBodyHtml) {
                    shownBody = view.details->body;
                    shownBodyHtml = view.details->bodyIsHtml;
                    shownSource = bodyText(shownBody, shownBodyHtml);
                }
                drawDescription(shownSource);
            }
        }
    } else {
        drawVersions(app, view);
    }
    ui::endContent();
    ImGui::EndChild();
    drawTargetPicker(app);
    ui::endModal();
    return true;
}

void StorePage::drawDescription(const std::string& text) {
    // the lines are parsed again only when the text changes
    if (text != linesText || shownLines.empty()) {
        linesText = text;
        shownLines = descriptionLines(text);
    }
    ImGui::PushTextWrapPos(0.0f);
    for (const DescriptionLine& line : shownLines) {
        switch (line.kind) {
        case DescriptionLine::Gap: ImGui::Dummy(ImVec2(0, scaled(4))); break;
        case DescriptionLine::Heading:
            ui::pushFont(ui::fontBold, headingSize(line.level));
            ImGui::TextWrapped("%s", line.text.c_str());
            ui::popFont();
            break;
        case DescriptionLine::Bullet: {
            // the dot on the first line's middle, the text (and its wrapped
            // lines) indented after it, lines spaced as plain text
            const ImVec2 p = ImGui::GetCursorScreenPos();
            // All three sizes follow the font: at 15 pixels the text is indented by 15, the dot's
            // centre lies 6 in and its radius is 2.25.
            const float indent = ImGui::GetFontSize();
            ImGui::GetWindowDrawList()->AddCircleFilled(
                ImVec2(p.x + indent * 0.4f, p.y + ImGui::GetTextLineHeight() * 0.5f), ImGui::GetFontSize() * 0.15f,
                ImGui::GetColorU32(ImGuiCol_Text));
            ImGui::Indent(indent);
            ImGui::TextWrapped("%s", line.text.c_str());
            ImGui::Unindent(indent);
            break;
        }
        case DescriptionLine::Rule: ui::separator(4); break;
        case DescriptionLine::Text: ImGui::TextWrapped("%s", line.text.c_str()); break;
        }
    }
    ImGui::PopTextWrapPos();
}

void StorePage::drawVersions(App& app, const ProjectView& view) {
    const ui::Palette& pal = ui::palette();
    auto toggleText = [](const char* text) {
        ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(text);
    };
    // Only mods offer the dependency switch; doInstall passes its value on for the other kinds of
    // content as well.
    if (kindOf(filters.kind) == Kind::Mods) {
        ui::toggle("##deps", &installDependencies);
        toggleText("Устанавливать зависимости");
        // the second switch follows on the line while it fits
        ui::sameLineOrWrap(ui::rowWidth({scaled(40), ImGui::CalcTextSize("Все версии (без фильтра)").x}),
                           scaled(24));
    }
    // The toggle has already changed allVersions by the time this call reads it.
    if (ui::toggle("##allv", &allVersions)) loadVersions();
    toggleText("Все версии (без фильтра)");
    ImGui::Dummy(ImVec2(0, scaled(4)));

    if (view.versionsLoading) {
        ui::spinner(scaled(12), scaled(2.5f));
    } else if (view.versions.empty()) {
        ui::textMuted("%s", "Нет версий для выбранной версии игры/загрузчика. Включите «Все версии».");
        return;
    }
    // Caps the rows drawn per frame: of 200 versions the first 80 are shown.
    const std::size_t count = std::min(view.versions.size(), kMaxVersionRows);
    for (std::size_t i = 0; i < count; ++i) {
        const ProjectVersion& v = view.versions[i];
        ImGui::PushID(static_cast<int>(i));
        const float w = ImGui::GetContentRegionAvail().x;
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        ImGui::GetWindowDrawList()->AddRectFilled(pos, pos + ImVec2(w, scaled(56)), ui::colorU32(pal.cardHover),
                                                  scaled(10));
        ImGui::SetCursorScreenPos(pos + ImVec2(scaled(12), scaled(8)));
        ImGui::BeginGroup();
        ui::pushFont(ui::fontSemibold, 0);
        ui::textClipped(versionTitle(v), w - scaled(200));
        ui::popFont();
        ui::pushFont(nullptr, 13);
        // never under the install button at the row's right end
        ui::textClipped(versionMeta(v), std::max(w - scaled(12 + 110 + 12), 1.0f), pal.textMuted);
        ui::popFont();
        ImGui::EndGroup();
        const std::string chip = versionChip(v);
        if (!chip.empty()) {
            ImGui::SetCursorScreenPos(pos + ImVec2(w - scaled(150), scaled(10)));
            ui::chip(chip.c_str(), pal.warning, false);
        }
        ImGui::SetCursorScreenPos(pos + ImVec2(w - scaled(110), scaled(10)));
        if (ui::button("Установить", ui::Primary, ImVec2(scaled(100), scaled(36)))) doInstall(app, v);
        // Rows are stepped by hand: 56 of height and 6 of gap, so row 2 starts 124 units below row
        // 0 at scale 1. The height must match the rectangle drawn above.
        ImGui::SetCursorScreenPos(pos + ImVec2(0, scaled(56 + 6)));
        ImGui::PopID();
    }
    ImGui::Dummy(ImVec2(1, 1));
}

// ------------------------------------------------------------------ installation

void StorePage::drawInstallBar(App& app, ImVec2 at) {
    const ui::Palette& pal = ui::palette();
    const bool modpack = kindOf(filters.kind) == Kind::Modpacks;
    const std::optional<Instance> target = modpack ? std::nullopt : findInstance(targetInstanceId);
    // The marks belong to the target, so nothing is looked up without one, and a modpack never
    // shows as a local file.
    const std::optional<mods::LocalFile> local = target ? localOf(selected) : std::nullopt;
    // Everything below follows this state. It may report an update only when both target and local
    // are set, as the click and the tooltip dereference them without asking.
    const BarState state = barState(filters.kind, target, selected.id, local, shared->justInstalled);

    const float barX = at.x;
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetWindowPos().x + barX, at.y));
    ImGui::BeginGroup();
    ui::pushFont(ui::fontBold, 16);
    const char* icon = state.update ? ui::icon::arrow_up : state.installed ? ui::icon::check : ui::icon::download;
    // A running lookup wins over an available update, which wins over installed. A click on an
    // installed project without an update does nothing.
    const char* label = shared->quickBusy ? "Подбираю версию…"
                        : state.update    ? "Обновить"
                        : state.installed ? "Установлено"
                                          : "Установить";
    const int style = !shared->quickBusy && !state.update && state.installed ? ui::Success : ui::Primary;
    if (ui::button(label, style, ImVec2(scaled(220), scaled(46)), icon, shared->quickBusy)) {
        if (state.update) updateLocal(app, target->id, *state.local);
        else if (!state.installed) quickInstall(app);
    }
    if (state.update && !shared->quickBusy) {
        const std::string tip = "Установлена " + state.local->version + ", доступна " + state.local->latestVersion;
        ui::tooltip(tip.c_str());
    }
    ui::pushFont(nullptr, 13.5f);
    // The text moves the cursor to the next line, so the height is kept to put the link beside it.
    // The text may take 150 units and the link starts at 158.
    const float lineY = ImGui::GetCursorScreenPos().y;
    if (modpack) {
        ui::textMuted("%s", "Создаст новую сборку");
    } else {
        if (target) ui::textClipped(targetLine(target), scaled(220 - 70), pal.textMuted);
        else ui::textClipped("сборка не выбрана", scaled(220 - 70), pal.warning);
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetWindowPos().x + barX + scaled(220 - 62), lineY));
        if (ui::link("сменить")) {
            // This link only changes the target; no installation may follow the choice.
            installAfterPick = false;
            targetPickerOpen = true;
        }
    }
    ui::popFont();
    ui::popFont();
    ImGui::EndGroup();
}

void StorePage::takeQuickAnswer(App& app) {
    if (!shared->quick) return;
    // Taken out and reset before anything is done with it, so an answer is handled exactly once.
    QuickAnswer answer = std::move(*shared->quick);
    shared->quick.reset();
    // The user may have opened another project during the lookup. Closing the window leaves
    // selected unchanged, so the answer still counts then.
    if (selected.id != answer.projectId) return;
    // No target means the lookup was for a modpack.
    if (!answer.target) {
        if (answer.list.empty()) app.toast("Не удалось получить версии сборки", 3);
        else doInstall(app, *chooseVersion(answer.list));
        return;
    }
    if (answer.list.empty()) {
        app.toast(noVersionToast(selected.title, *answer.target), 2);
        projectTab = 1;
        // The filtered list would most likely be empty as well, so the user is taken to the
        // versions tab with the filters off.
        allVersions = true;
        loadVersions();
        return;
    }
    // chooseVersion returns null only for an empty list, which has been dealt with above.
    doInstall(app, *chooseVersion(answer.list));
}

void StorePage::quickInstall(App& app) {
    const std::string id = selected.id;
    const Kind kind = kindOf(filters.kind);
    std::optional<Instance> target;
    std::string gameVersion, loader;
    if (kind != Kind::Modpacks) {
        target = findInstance(targetInstanceId);
        if (!target) {
            // The picker calls quickInstall again after a choice. An instance without a loader
            // brings a mod back to this point, until a fitting one is picked or the picker is
            // closed.
            installAfterPick = true;
            targetPickerOpen = true;
            return;
        }
        if (kind == Kind::Mods && !acceptsMods(*target)) {
            app.toast("Моды работают только в сборке с загрузчиком (Fabric, Forge…). Выберите другую сборку.", 2);
            targetPickerOpen = true;
            installAfterPick = true;
            return;
        }
        // The lookup goes by the target's own version and loader, not by the filters, which the
        // user may have changed since choosing it. Packs are asked for without a loader.
        gameVersion = target->mcVersion;
        if (kind == Kind::Mods) loader = target->loaderType;
    }
    shared->quickBusy = true;
    ThreadPool::instance().enqueue([s = shared, id, gameVersion, loader, kind, target] {
        std::vector<ProjectVersion> list;
        try {
            list = mc::store::projectVersions(id, gameVersion, loader, kind);
        } catch (const std::exception&) {
            // A failed lookup becomes an empty list instead of leaving the task, so the callback
            // is still posted and the button is released.
            list.clear();
        }
        // The lambda is mutable because it moves the answer out of its own capture.
        postToMain([s, answer = QuickAnswer{id, std::move(list), target}]() mutable {
            s->quickBusy = false;
            s->quick = std::move(answer);
            ui::requestFrames(3);
        });
    });
}

void StorePage::doInstall(App& app, const ProjectVersion& version) {
    const std::string title = selected.title;
    const Kind kind = kindOf(filters.kind);
    if (kind == Kind::Modpacks) {
        // Points into the version, which may belong to this frame's list; the job therefore gets a
        // copy of the file record. A version without a primary file installs nothing.
        const mc::store::FileInfo* file = mc::store::primaryFile(version);
        if (!file) return;
        app.runJob(
            "Установка сборки " + title,
            [file = *file, title, icon = selected.iconUrl](Job& job) {
                modpacks::installFromUrl(file.url, file.filename, title, icon, job.progressCallback(),
                                         job.cancelToken());
            },
            [title](Job& job) {
                if (job.state() != JobState::Done) return;
                // done with files missing: the warning toast says it instead
                if (job.message().empty())
                    if (App* a = App::instance()) a->toast("Сборка «" + title + "» установлена", 1);
                // The new instance was made by the job, so the store reads its list again for it
                // to appear.
                InstanceStore::instance().load();
            });
        return;
    }
    const std::optional<Instance> target = findInstance(targetInstanceId);
    if (!target) {
        // The chosen version is copied, as the list it comes from does not outlast the frame;
        // drawTargetPicker resumes with it.
        pendingInstall = version;
        targetPickerOpen = true;
        return;
    }
    // The job works on copies of the instance, the version and the dependency switch as they were
    // at the click; later changes on the page do not reach it.
    app.runJob(
        "Установка " + title, app::holds::addTo(target->id),
        [inst = *target, version, kind, deps = installDependencies](Job& job) {
            mc::store::install(inst.gameDir(), version, kind, inst.mcVersion, inst.loaderType, deps,
                               job.progressCallback(), job.cancelToken());
        },
        [s = shared, title, projectId = selected.id, inst = *target](Job& job) {
            if (job.state() == JobState::Done) {
                // done without a dependency: the warning toast says it instead
                if (job.message().empty())
                    if (App* a = App::instance()) a->toast("«" + title + "» установлен в " + inst.name, 1);
                s->justInstalled.insert(justInstalledKey(projectId, inst.id));
            }
            // Done for failed and cancelled jobs too, since files may already have been written by
            // then.
            s->installedKey.clear();
            InstanceStore::instance().forgetSize(inst.id);
        });
}

void StorePage::updateLocal(App& app, const std::string& instanceId, const mods::LocalFile& local) {
    const std::string title = selected.title;
    // The job updates its own copy of the file record, so the page learns the new state from the
    // scan that clearing installedKey brings about, not from that copy.
    app.runJob(
        "Обновление " + title, app::holds::updateMod(instanceId, local),
        [file = local](Job&) mutable { file.applyUpdate(); },
        [s = shared, title](Job& job) {
            if (job.state() == JobState::Done)
                if (App* a = App::instance()) a->toast("«" + title + "» обновлён", 1);
            s->installedKey.clear();
        });
}

void StorePage::drawTargetPicker(App& app) {
    std::string picked;
    // The false branch runs in each frame without a choice, also while the picker is closed.
    // Whoever sets pendingInstall or installAfterPick must therefore open the picker along with
    // it, or the request is forgotten here.
    if (!common::drawInstancePicker("##target", &targetPickerOpen, picked, "Куда устанавливать?", false)) {
        if (!targetPickerOpen) {
            pendingInstall.reset();
            installAfterPick = false;
        }
        return;
    }
    targetInstanceId = picked;
    if (auto inst = findInstance(picked)) {
        takeTargetFilters(filters, *inst, true);
        searchDirty = true;
    }
    if (pendingInstall) {
        const ProjectVersion v = std::move(*pendingInstall);
        // Emptied before doInstall, which may fill it again if the picked instance is gone;
        // resetting it afterwards would lose that request.
        pendingInstall.reset();
        doInstall(app, v);
    }
    if (installAfterPick) {
        // Cleared first for the same reason: quickInstall sets it again when the picked instance
        // cannot take mods.
        installAfterPick = false;
        quickInstall(app);
    }
}

} // namespace

// The only function this file offers to the rest of the program; the class itself stays in the
// unnamed namespace.
std::unique_ptr<PageBase> makeStorePage() { return std::make_unique<StorePage>(); }

} // namespace mc
