// The instance details page: the header with play or close, the settings,
// the folder and the repair; the content tabs (mods, resource packs, shader
// packs) and the worlds tab. What it decides lives in details_model,
// details_content and details_worlds.

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/app.h"
#include "app/desktop_open.h"
#include "app/dialog_runner.h"
#include "app/holds.h"
#include "app/instance_editor.h"
#include "app/small_widgets.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/base/thread_pool.h"
#include "core/files/files.h"
#include "instances/instance_store.h"
#include "launch/game_session.h"
#include "launch/preparing.h"
#include "launch/stats_store.h"
#include "pages/details_content.h"
#include "pages/details_model.h"
#include "pages/details_worlds.h"
#include "pages/page_table.h"
#include "store/types.h"
#include "ui/async_slot.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/theme.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace mc {
namespace {

using namespace pages::details;
namespace holds = app::holds;
using mods::LocalFile;
using ui::scaled;

// Draws the page of the instance selected in the App and turns its clicks into work on that
// instance's files. Each frame draw() refreshes the record, then draws the header, the tab strip
// and either a content tab or the worlds tab. Long work goes to the thread pool or to App jobs
// that carry claims on what they touch, while deleting or switching a single mod happens in the
// frame under a brief hold. Results return through the shared lists, which callbacks own jointly
// with the page. The lists belong to loadedInstanceId, so another id must reset them before a tab
// is drawn.
ImVec2 operator+(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

// Chip colour for a source other than "modrinth", which takes the palette's success colour
// instead.
const ImVec4 kCurseOrange(0.95f, 0.45f, 0.2f, 1.0f);

// For callbacks that get a Job but no App: the App is looked up when the message is due, and with
// none there the text is dropped.
void toastNow(const std::string& text, int kind) {
    if (App* app = App::instance()) app->toast(text, kind);
}

// Built on the first call and kept until the program ends, so the reference stays valid for a
// dialog that outlives the frame.
const std::vector<platform::FileFilter>& zipFilter() {
    static const std::vector<platform::FileFilter> filters = {{"ZIP архив", "*.zip"}};
    return filters;
}

// The statistics are a file read: fetched on the pool again when the newest
// game changed or the App reloaded the instances after a game's exit.
struct StatsKey {
    // Compared by address only and never read through.
    const GameSession* game = nullptr;
    // The store's revision, so any change that moves it causes a new read, not just a finished
    // game.
    std::uint64_t instances = 0;
    bool operator==(const StatsKey&) const = default;
};

// One object can show several instances in turn. What belongs to a single instance is dropped in
// resetShown() or replaced when the next scan starts; the filter text and the requested icon keys
// carry over.
class InstanceDetailsPage final : public PageBase {
public:
    void draw(App& app) override;
    void onShow(App& app) override;

private:
    // Index into tabLabels(): kWorldsTab draws the worlds, and tabKind() maps the others to a
    // content kind.
    int tab = 0;
    // The instance the lists below were loaded for. It is kept apart from foundId because a
    // re-read record with the same id must not reset the tab and the lists. Empty makes the next
    // draw start afresh.
    std::string loadedInstanceId;
    // The shown record, looked up again only when the store or the id changed.
    std::optional<Instance> found;
    std::string foundId;
    // Starts at the largest 64-bit value, so the first draw looks the record up unless the store
    // stands at that very revision.
    std::uint64_t foundRevision = ~std::uint64_t(0);
    bool editOpen = false;
    // The editor's working copy, filled when the settings button is clicked. The header and tabs
    // go on reading the stored record while it is edited.
    Instance form;
    // Shared because scans and finished jobs keep their own reference and may report after the
    // page has moved on.
    std::shared_ptr<ContentList> content = std::make_shared<ContentList>();
    ContentShown shown;  // the list as last copied, with its filtered rows
    std::string filter;
    // File names ticked in the current content tab. They mean nothing in another folder, so a
    // change of kind clears them.
    std::set<std::string> selection;
    // Icon keys already sent to the pool. Nothing removes them, so an icon that could not be read
    // is not tried again while this page object lives.
    std::set<std::string> iconRequested;
    std::shared_ptr<WorldList> worlds = std::make_shared<WorldList>();
    bool deleteWorldOpen = false;
    // A copy, not a reference into the list, since the list may be reloaded while the confirmation
    // is open.
    saves::World pendingDeleteWorld;

    std::shared_ptr<ui::AsyncSlot<nlohmann::json>> stats = std::make_shared<ui::AsyncSlot<nlohmann::json>>();
    std::optional<StatsKey> statsKey;

    void resetShown();
    // False when the back button left the page.
    bool drawHeader(App& app, const Instance& inst);
    void repair(App& app, const Instance& inst);

    void drawContent(App& app, const Instance& inst, store::Kind kind);
    void drawRow(App& app, const Instance& inst, store::Kind kind, const LocalFile& file);
    const ui::Images::Texture* rowIcon(const LocalFile& file);
    // The flags set how much work follows the folder scan: opening a tab or rescanning identifies
    // files, the update check does both, and after a deletion or a bulk action neither is asked
    // for. The shared pointer itself is passed, so the scan can hold on to the list.
    void rescan(const Instance& inst, store::Kind kind, bool identify, bool checkUpdates) {
        ContentList::rescan(content, inst, kind, identify, checkUpdates);
    }
    void applyToSelection(App& app, const std::vector<LocalFile>& files, BulkAction action);
    void updateOne(App& app, const Instance& inst, store::Kind kind, const LocalFile& file);
    void updateEverything(App& app, const Instance& inst, store::Kind kind, const std::vector<LocalFile>& files);

    void drawWorlds(App& app, const Instance& inst);
    void drawWorldRow(App& app, const Instance& inst, const saves::World& world);
    // This member hides the free function of the same name, which is why calls to that one spell
    // out its namespace.
    void loadWorlds(const Instance& inst) { pages::details::loadWorlds(worlds, inst.id, inst.gameDir()); }
};

// Clearing the id makes the next draw treat even the same instance as new, and clearing the key
// makes it read the statistics again.
void InstanceDetailsPage::onShow(App&) {
    resetShown();
    loadedInstanceId.clear();
    statsKey.reset();
}

// Leaves the selection alone; drawContent() clears it once it sees that the loaded kind differs
// from the tab's.
void InstanceDetailsPage::resetShown() {
    tab = 0;
    content->reset();
    resetWorlds(*worlds);
}

// The order matters: the record is refreshed first, then the lists are matched to it, then
// everything is drawn. inst refers into found, which nothing after the lookup reassigns, so it
// holds for the whole frame.
void InstanceDetailsPage::draw(App& app) {
    // the revision before the read: a change in between is read again next frame
    if (const std::uint64_t rev = InstanceStore::instance().revision();
        rev != foundRevision || app.selectedInstanceId != foundId) {
        // Revision and id are noted even if the lookup finds nothing, so a missing instance is
        // asked for once per change and not in each frame.
        foundRevision = rev;
        foundId = app.selectedInstanceId;
        found = InstanceStore::instance().get(foundId);
    }
    if (!found) {
        if (ui::iconButton(ui::icon::chevron_left, "Назад", 0, ui::Ghost)) app.navigate(PageInstances);
        ui::emptyState(ui::icon::triangle_alert, "Сборка не найдена");
        return;
    }
    const Instance& inst = *found;
    if (inst.id != loadedInstanceId) {
        resetShown();
        loadedInstanceId = inst.id;
    }

    // After the back button the page is already being left, so the tabs and the editor are skipped
    // for this frame.
    if (!drawHeader(app, inst)) return;
    ImGui::Dummy(ImVec2(0, scaled(10)));
    ui::segmented("##dtabs", tabLabels(), &tab, 0);
    ImGui::Dummy(ImVec2(0, scaled(4)));
    if (tab == kWorldsTab)
        drawWorlds(app, inst);
    else
        drawContent(app, inst, tabKind(tab));
    // Drawn after either tab, so the editor stays open when the tab changes. The header sets
    // editOpen earlier in the same frame, so a click opens it without a frame's delay.
    if (common::drawInstanceEditor("##edit2", &editOpen, form, false)) app.toast("Сохранено", 1);
}

// ---- header ---------------------------------------------------------------

bool InstanceDetailsPage::drawHeader(App& app, const Instance& inst) {
    const ui::Palette& pal = ui::palette();
    // The key is stored before the read starts, so the frames drawn while it runs do not start
    // another. An unset statsKey differs from any key, even one with no game.
    StatsKey key{app.session.get(), InstanceStore::instance().revision()};
    if (statsKey != key) {
        statsKey = key;
        ui::runAsync(stats, [] { return StatsStore::instance().read(); });
    }

    ImGui::PushID("header");
    // In window coordinates, scrolling included, unlike the screen positions used below. The
    // button row and the minimum header height are measured from it.
    const float top = ImGui::GetCursorPosY();
    if (ui::iconButton(ui::icon::chevron_left, "Назад", scaled(36), ui::Ghost)) {
        // ImGui's id stack must balance, so this early exit pops the header's id too.
        ImGui::PopID();
        app.navigate(PageInstances);
        return false;
    }
    ImGui::SameLine(0, scaled(12));
    common::instanceIcon(inst, scaled(72), 16);
    ImGui::SameLine(0, scaled(16));
    // The four buttons sit at the right of the name and chips while these keep
    // room for their line; a narrower page puts the buttons on a row below.
    const float iconsWidth = scaled(3 * 44 + 3 * 6);
    float playWidth = scaled(160);
    const float groupX = ImGui::GetCursorPosX();
    // At scale 1 the icons take 150. With content ending at 1000 and the group starting at 140,
    // 1000 - 140 - 160 - 150 - 16 = 534 is left, so the buttons stay beside. Ending at 700 leaves
    // 234, under 300, and they move below.
    const float besideWidth = ui::contentMaxX() - groupX - playWidth - iconsWidth - scaled(16);
    const bool buttonsBeside = besideWidth >= scaled(300);
    // on a row of its own the play button gives way down to a smaller width
    if (!buttonsBeside)
        playWidth = std::clamp(ui::contentMaxX() - ImGui::GetCursorStartPos().x - iconsWidth, scaled(110), playWidth);
    // On its own row at scale 1, a content width of 280 gives the play button 280 - 150 = 130. A
    // width of 240 would give 90, which is raised to 110, making the row 260 wide.
    const float buttonsWidth = playWidth + iconsWidth;
    const float groupWidth = buttonsBeside ? besideWidth : ui::contentMaxX() - groupX;
    ImGui::BeginGroup();
    ui::pushFont(ui::fontBold, 25);
    ui::textClipped(inst.name, groupWidth);
    ui::popFont();
    // Read after the name is drawn, when the cursor is back at the group's left edge. It is a
    // screen position because nextOnRow compares it with one.
    const float rowEnd = ImGui::GetCursorScreenPos().x + groupWidth;
    // Moves to the end of the line first and wraps only if the next item would cross rowEnd. With
    // rowEnd at 600 and the cursor at 540, a chip 80 wide would end at 620 and goes to the next
    // line. The width must be that of the item drawn right after.
    auto nextOnRow = [&](float width) {
        ImGui::SameLine();
        if (ImGui::GetCursorScreenPos().x + width > rowEnd) ImGui::NewLine();
    };
    const std::string versionChip = "Minecraft " + inst.mcVersion;
    ui::chip(versionChip.c_str(), pal.textMuted, false);
    nextOnRow(ui::chipWidth(common::loaderLabel(inst.loaderType).c_str()));
    common::loaderChip(inst.loaderType);
    if (!inst.loaderVersion.empty()) {
        nextOnRow(ui::chipWidth(inst.loaderVersion.c_str()));
        ui::chip(inst.loaderVersion.c_str(), pal.textMuted, false);
    }
    // Zero until the pool has delivered the statistics, so the first frames show the text for no
    // play time.
    const std::int64_t played = stats->value ? playSeconds(*stats->value, inst.id) : 0;
    const std::string playedText = playTimeText(played);
    nextOnRow(ImGui::CalcTextSize(playedText.c_str()).x);
    ui::textMuted("%s", playedText.c_str());
    ImGui::EndGroup();
    // Turns the group's screen bottom into a window position: a bottom at 400 in a window at 100
    // scrolled by 50 gives 350. The 72 of the icon is the least height, for when the text beside
    // it is shorter.
    const float headerBottom = std::max(ImGui::GetItemRectMax().y - ImGui::GetWindowPos().y + ImGui::GetScrollY(),
                                        top + scaled(72));

    if (buttonsBeside) {
        ImGui::SameLine();
        ImGui::SetCursorPosX(ui::contentMaxX() - buttonsWidth);
        // 14 centres the 44 high buttons on the 72 high icon: (72 - 44) / 2.
        ImGui::SetCursorPosY(top + scaled(14));
    } else {
        ImGui::SetCursorPosY(headerBottom + ImGui::GetStyle().ItemSpacing.y);
        // Right-aligned, but never left of the line's start when the buttons are wider than the
        // page.
        ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ui::contentMaxX() - buttonsWidth));
    }
    // The copy keeps the session alive while the header is drawn. It may be null, which playButton
    // is told through an empty id.
    const std::shared_ptr<GameSession> game = app.session;
    const PlayButton state =
        playButton(inst, app.isLaunching(), app.isGameRunning(), game ? game->instanceId : std::string());
    const ImVec2 playSize(playWidth, scaled(44));
    if (state == PlayButton::Close) {
        // Relies on playButton answering Close only while there is a session, as game is used here
        // without a check.
        if (ui::button("Закрыть игру", ui::Danger, playSize, ui::icon::power)) game->kill();
    } else {
        const bool launching = state == PlayButton::Launching;
        ui::pushFont(ui::fontBold, 16);
        // States other than Close all share this button, and it takes clicks only in the Play
        // state.
        const bool clicked = ui::button(launching ? "Запуск…" : "Играть", ui::Primary, playSize, ui::icon::play,
                                        state != PlayButton::Play);
        ui::popFont();
        if (clicked) app.launch(instanceLaunchRequest(inst));
    }
    ImGui::SameLine(0, scaled(6));
    if (ui::iconButton(ui::icon::settings, "Настройки сборки", scaled(44), ui::Outline)) {
        form = inst;
        editOpen = true;
    }
    ImGui::SameLine(0, scaled(6));
    if (ui::iconButton(ui::icon::folder_open, "Открыть папку", scaled(44), ui::Outline)) {
        // A returned value is the reason for a refusal, ready to be shown. The empty second
        // argument names no subfolder.
        if (const auto refused = holds::openInstanceFolder(inst.id, "")) app.toast(*refused, 2);
    }
    ImGui::SameLine(0, scaled(6));
    if (ui::iconButton(ui::icon::wrench, "Проверить и восстановить файлы игры", scaled(44), ui::Outline,
                       !repairEnabled(inst)))
        repair(app, inst);
    // below the taller of the icon, the name with its chips and the buttons, whatever the line measured
    const float buttonsBottom = ImGui::GetItemRectMax().y - ImGui::GetWindowPos().y + ImGui::GetScrollY();
    ImGui::SetCursorPosY(std::max(headerBottom, buttonsBottom) + ImGui::GetStyle().ItemSpacing.y);
    ImGui::PopID();
    return true;
}

// The request is built at the click, so the job does not read the page's record later. busy is not
// used in the body: it is captured so that what markInstance returned lives as long as the job's
// closure. Only a job that ends as Done gets the toast.
void InstanceDetailsPage::repair(App& app, const Instance& inst) {
    app.runJob(
        "Восстановление " + inst.name, holds::prepare(inst.id),
        [request = repairRequest(inst), busy = preparing::markInstance(inst.id)](Job& job) { prepareGame(request, job); },
        [](Job& job) {
            if (job.state() == JobState::Done) toastNow("Файлы игры проверены", 1);
        });
}

// ---- content tabs ----------------------------------------------------------

void InstanceDetailsPage::drawContent(App& app, const Instance& inst, store::Kind kind) {
    // True after a switch of tab and after a reset. Updates are not checked here, only on request.
    if (content->loadedKind() != kind) {
        selection.clear();
        rescan(inst, kind, true, false);
    }
    // From here the frame reads this copy, and view refers into it. A row may therefore start a
    // rescan or replace an entry in content without changing the files being looped over; the
    // change shows after the next take.
    shown.take(*content);
    const ContentList::View& view = shown.view;
    const int updates = shown.updates;

    ImGui::PushID("content");
    if (ui::button(addLabel(kind).c_str(), ui::Primary, ImVec2(0, 0), ui::icon::plus)) {
        // The store page's kind and target are set before navigating, so they are in place when it
        // opens.
        app.storeRequestKind = kind;
        app.storeRequestInstance = inst.id;
        ImGui::PopID();
        app.navigate(PageStore);
        return;
    }
    ui::sameLineOrWrap(ui::buttonWidth("Проверить обновления", ui::icon::refresh_cw));
    if (ui::button("Проверить обновления", ui::Outline, ImVec2(0, 0), ui::icon::refresh_cw, view.identifying))
        rescan(inst, kind, true, true);
    if (updates > 0) {
        const std::string updateAll = fmt::format("Обновить все ({})", updates);
        ui::sameLineOrWrap(ui::buttonWidth(updateAll.c_str(), ui::icon::download));
        if (ui::button(updateAll.c_str(), ui::Success, ImVec2(0, 0), ui::icon::download))
            updateEverything(app, inst, kind, view.files);
    }
    const float iconSide = ImGui::GetFrameHeight() + scaled(2);
    ui::sameLineOrWrap(2 * iconSide + ImGui::GetStyle().ItemSpacing.x);
    if (ui::iconButton(ui::icon::folder_open, "Открыть папку", 0, ui::Ghost)) {
        if (const auto refused = holds::openInstanceFolder(inst.id, store::folderFor(kind))) app.toast(*refused, 2);
    }
    ImGui::SameLine();
    if (ui::iconButton(ui::icon::rotate_ccw, "Пересканировать", 0, ui::Ghost)) rescan(inst, kind, true, false);
    // The count and the actions cover all ticked files, including those the filter hides at the
    // moment: the full file list is passed on, not the filtered rows.
    if (!selection.empty()) {
        const std::string off = fmt::format("Выкл. ({})", selection.size());
        ui::sameLineOrWrap(ui::buttonWidth(off.c_str()));
        if (ui::button(off.c_str(), ui::Outline)) applyToSelection(app, view.files, BulkAction::SwitchOff);
        ui::sameLineOrWrap(ui::buttonWidth("Вкл."));
        if (ui::button("Вкл.", ui::Outline)) applyToSelection(app, view.files, BulkAction::SwitchOn);
        ui::sameLineOrWrap(ui::buttonWidth("Удалить"));
        if (ui::button("Удалить", ui::Danger)) applyToSelection(app, view.files, BulkAction::Delete);
        ui::sameLineOrWrap(ui::buttonWidth("Снять выбор"));
        if (ui::button("Снять выбор", ui::Ghost)) selection.clear();
    }
    ui::sameLineRightOrWrap(scaled(220));
    ui::searchInput("##mf", filter, "Фильтр…", scaled(220));
    ImGui::Dummy(ImVec2(0, scaled(4)));
    // a check that failed says so: an empty answer would read as "no updates"
    if (!view.updateCheckError.empty() && !view.identifying) {
        // Hidden while files are being identified, so an old failure does not stand beside the
        // retry that is running. This retry asks for updates again, while the one for a failed
        // lookup only identifies.
        ImGui::TextColored(ui::palette().danger, "%s", view.updateCheckError.c_str());
        ImGui::SameLine();
        if (ui::button("Повторить", ui::Outline, ImVec2(0, 0), ui::icon::refresh_cw)) rescan(inst, kind, true, true);
    } else if (!view.lookupError.empty() && !view.identifying) {
        // nor do files the repository would not look up read as unknown ones
        ImGui::TextColored(ui::palette().danger, "%s", view.lookupError.c_str());
        ImGui::SameLine();
        if (ui::button("Повторить", ui::Outline, ImVec2(0, 0), ui::icon::refresh_cw)) rescan(inst, kind, true, false);
    }

    // Tests the unfiltered list, so a filter without matches shows an empty list and not the
    // "nothing here" message. Scanning is tested before the error, as a scan under way may still
    // bring files.
    if (view.files.empty()) {
        if (view.scanning) {
            ui::spinner(scaled(12), 2.5f);
            ImGui::SameLine();
            ui::textMuted("Сканирование…");
        } else if (!view.scanError.empty()) {
            // an unreadable folder, or a file in its place, is not an empty one
            ui::emptyState(ui::icon::triangle_alert, "Папка не прочитана", view.scanError.c_str());
        } else {
            ui::emptyState(emptyGlyph(kind), "Здесь пусто", "Добавьте контент из магазина или перетащите файлы в папку.");
        }
        ImGui::PopID();
        return;
    }

    ui::textMuted("%s", shown.summary.c_str());
    // Gives the indices into view.files that pass the filter, so rows must be used with the same
    // copy of the files.
    shown.filterBy(filter);
    const std::vector<std::size_t>& rows = shown.rows;
    // a few whole rows at least: on a low window the page scrolls down to them
    ImGui::BeginChild("##modlist", ImVec2(0, std::max(ImGui::GetContentRegionAvail().y, scaled(3 * (60 + 6)))), false, 0);
    ImGuiListClipper clipper;
    // The clipper counts on rows of exactly 66 units and draws only those in view: a list 660 high
    // shows about 10 of 500. drawRow() must advance by the same step, or rows and scroll range
    // drift apart.
    clipper.Begin(static_cast<int>(rows.size()), scaled(60 + 6));
    while (clipper.Step())
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
            drawRow(app, inst, kind, view.files[rows[static_cast<std::size_t>(i)]]);
    clipper.End();
    // Rows end by moving the cursor without drawing an item. ImGui wants an item after such a move
    // before it counts the position into the content size.
    ImGui::Dummy(ImVec2(0, 0));
    ui::endContent();
    ImGui::EndChild();
    ImGui::PopID();
}

// Runs for each drawn row in each frame, so it never waits for a file: null means no icon yet, or
// none at all, and the row shows a glyph instead.
const ui::Images::Texture* InstanceDetailsPage::rowIcon(const LocalFile& file) {
    auto& images = ui::Images::instance();
    // A remote icon wins over the one inside the archive, which is then not read.
    if (!file.iconUrl.empty()) return images.url(file.iconUrl, 64);
    if (file.icon.empty()) return nullptr;
    const std::string key = iconKey(file);
    // The lookup uses the prefixed name while memory() below gets the bare key; both must keep
    // meaning the same texture.
    if (const auto* tex = images.find("mem:" + key)) return tex;
    // read from its archive once per page lifetime; identical files share it
    if (iconRequested.insert(key).second) {
        // The task gets copies of the file and the key and does not capture the page, so a rescan
        // or a change of page cannot pull them away.
        ThreadPool::instance().enqueue([file, key] {
            std::optional<std::string> bytes = file.readIcon();
            if (!bytes) return;
            // Only the archive read belongs on the pool. The image cache is used by the drawing
            // code, so the bytes are handed to the main thread.
            postToMain([key, bytes = std::move(*bytes)] { ui::Images::instance().memory(key, bytes, 64); });
        });
    }
    return nullptr;
}

// Places everything by absolute position within a 60 high row: background and checkbox, icon and
// text, then the controls from the right edge inwards. File names serve as ids, being unique
// within a folder.
void InstanceDetailsPage::drawRow(App& app, const Instance& inst, store::Kind kind, const LocalFile& file) {
    const ui::Palette& pal = ui::palette();
    ImGui::PushID(file.fileName.c_str());
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    const float h = scaled(60);
    const bool selected = selection.count(file.fileName) > 0;
    // Tested by rectangle because the row is not an item of its own, and its controls would take
    // the hover from one. The window test keeps rows under a popup from lighting up.
    const bool hovered = ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(pos, pos + ImVec2(w, h));
    ImGui::GetWindowDrawList()->AddRectFilled(
        pos, pos + ImVec2(w, h), ui::colorU32(selected ? pal.accentSoft : hovered ? pal.cardHover : pal.card),
        scaled(12));

    ImGui::SetCursorScreenPos(pos + ImVec2(scaled(10), scaled((60 - 22) / 2.0f)));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(scaled(3), scaled(3)));
    // the box's outline is what tells it from the row
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_Border, pal.controlEdge);
    bool ticked = selected;
    if (ImGui::Checkbox("##sel", &ticked)) {
        if (ticked)
            selection.insert(file.fileName);
        else
            selection.erase(file.fileName);
    }
    ui::reportLastItem(file.fileName.c_str(), "checkbox");
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);

    const ui::Images::Texture* tex = rowIcon(file);
    // Dims the icon and text of a switched-off file. It is popped before the controls, which stay
    // at full strength.
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, file.enabled ? 1.0f : 0.45f);
    ImGui::SetCursorScreenPos(pos + ImVec2(scaled(42), scaled(10)));
    ui::image(tex, ImVec2(scaled(40), scaled(40)), 8, ImVec4(0, 0, 0, 0), ui::icon::puzzle);
    ImGui::SameLine(0, scaled(12));
    // The name takes what the row leaves between the icon and the controls at
    // its right (update, delete, switch, the source chip): only those drawn.
    // A narrow row leaves out the source chip before it squeezes the name.
    const float nameStart = scaled(42 + 40 + 12), gap = scaled(12), chipRoom = scaled(96);
    // At scale 1 a row 500 wide with an update has controls of 14 + 42 + 36 + 52 = 144, leaving
    // 500 - 94 - 144 - 12 = 250; less 96 for the chip, the name gets 154. At 400 wide 150 is left,
    // and as the chip would cut it to 54, under 100, the chip is dropped.
    const float controls = scaled(14) + (file.hasUpdate ? scaled(36 + 6) : 0.0f) + scaled(36) + scaled(52);
    const float free = w - nameStart - controls - gap;
    const bool chipShown = !file.source.empty() && free - chipRoom >= scaled(100);
    const float textWidth = std::max(free - (chipShown ? chipRoom : 0.0f), scaled(40));
    ImGui::BeginGroup();
    ui::textClipped(file.displayName(), textWidth);
    ui::pushFont(nullptr, 13);
    ui::textClipped(rowDetail(file), textWidth, pal.textMuted);
    ui::popFont();
    ImGui::EndGroup();
    ImGui::PopStyleVar();

    // Runs leftwards: each control subtracts its width and is then drawn at x, so without an
    // update button the others close up to the right. The steps must add up to controls above, or
    // the text runs under the buttons.
    float x = pos.x + w - scaled(14);
    const float buttonY = pos.y + (h - scaled(36)) * 0.5f;
    if (file.hasUpdate) {
        x -= scaled(36);
        ImGui::SetCursorScreenPos(ImVec2(x, buttonY));
        const std::string tip = "Обновить до " + file.latestVersion;
        if (ui::iconButton(ui::icon::download, tip.c_str(), scaled(36), ui::Soft, false, pal.success))
            updateOne(app, inst, kind, file);
        x -= scaled(6);
    }
    x -= scaled(36);
    ImGui::SetCursorScreenPos(ImVec2(x, buttonY));
    // an update of the file holds it: neither deleted nor switched under it
    const own::Claims change = holds::changeMod(inst.id, file);
    const auto holder = holds::blocker(change);
    if (ui::iconButton(ui::icon::trash_2, "Удалить", scaled(36), ui::Ghost, holder.has_value(), pal.danger)) {
        // The blocker only told how to draw the button. The claim is taken here, at the click, and
        // an empty hold means another task got there first, so nothing is deleted. The hold ends
        // with this statement, before the rescan.
        if (const own::Hold hold = own::tryTakeOrNull(change.list, "Удаление " + file.fileName); !hold.empty())
            if (!removeFile(file)) app.toast(actionFailedText(BulkAction::Delete, {file.fileName}), 3);
        rescan(inst, kind, false, false);
    }
    holds::holderTooltip(holder);
    x -= scaled(52);
    ImGui::SetCursorScreenPos(ImVec2(x, pos.y + (h - ImGui::GetFrameHeight()) * 0.5f));
    // The toggle flips only this local. Unless the switch succeeds and reaches content, the next
    // frame shows the old state again.
    bool enabled = file.enabled;
    ImGui::BeginDisabled(holder.has_value());
    if (ui::toggle("##en", &enabled)) {
        if (const own::Hold hold = own::tryTakeOrNull(change.list, "Переключение " + file.fileName); !hold.empty()) {
            // The switch is made on a copy, as file is a const entry of the shown list. The name
            // from before the switch tells replace() which entry to exchange.
            LocalFile copy = file;
            std::string why;
            if (copy.setEnabled(enabled, &why))
                content->replace(file.fileName, copy);
            else
                app.toast(actionFailedText(enabled ? BulkAction::SwitchOn : BulkAction::SwitchOff,
                                           {failedName(file.fileName, why)}),
                          3);
        }
    }
    ImGui::EndDisabled();
    ui::reportLastItem(file.fileName.c_str(), "toggle", !holder);
    holds::holderTooltip(holder);
    if (chipShown) {
        ImGui::SetCursorScreenPos(ImVec2(x - scaled(96), pos.y + scaled((60 - 18) / 2.0f)));
        const bool modrinth = file.source == "modrinth";
        ui::chip(modrinth ? "Modrinth" : "CurseForge", modrinth ? pal.success : kCurseOrange, false);
    }
    // Ends at the fixed step of 60 + 6 whatever was drawn, as the clipper in drawContent()
    // expects.
    ImGui::SetCursorScreenPos(ImVec2(pos.x, pos.y + scaled(60 + 6)));
    ImGui::PopID();
}

// Busy files and failed files are reported separately, so one action may raise two toasts. The
// selection is cleared in either case.
void InstanceDetailsPage::applyToSelection(App& app, const std::vector<LocalFile>& files, BulkAction action) {
    // files an update holds are left as they are, and the user is told by whom
    std::vector<std::string> failed;
    if (const auto holder = applyToFiles(loadedInstanceId, files, selection, action, &failed))
        app.toast(own::BusyError(*holder).what(), 2);
    if (!failed.empty()) app.toast(actionFailedText(action, failed), 3);
    selection.clear();
    // A negative kind means no list is loaded. The record is fetched from the store again, and
    // without a kind or a record the rescan is skipped.
    const int kind = content->loadedKind();
    if (const auto inst = InstanceStore::instance().get(loadedInstanceId); inst && kind >= 0)
        rescan(*inst, static_cast<store::Kind>(kind), false, false);
}

// The job works on its own copy, because applyUpdate() needs a mutable file and the row's entry
// may be gone by then. The finish callback does not look at the job's state, so a failed update is
// followed by a rescan too.
void InstanceDetailsPage::updateOne(App& app, const Instance& inst, store::Kind kind, const LocalFile& file) {
    app.runJob(
        "Обновление " + file.displayName(), holds::updateMod(inst.id, file),
        [copy = file](Job&) mutable { copy.applyUpdate(); },
        [list = content, inst, kind](Job&) {
            // only while the list still shows what the job changed
            if (list->shows(inst.id, kind)) ContentList::rescan(list, inst, kind, true, false);
        });
}

void InstanceDetailsPage::updateEverything(App& app, const Instance& inst, store::Kind kind,
                                           const std::vector<LocalFile>& files) {
    // One job claims all the files to update and waits for busy ones. Twelve files with three
    // updates give three claims. Only the first claim of each updateMod() is used, so its list
    // must not be empty.
    own::Claims claims{{}, own::WhenBusy::Wait};
    for (const LocalFile& f : files)
        if (f.hasUpdate) claims.list.push_back(holds::updateMod(inst.id, f).list.front());
    app.runJob(
        "Обновление модов", std::move(claims), [files](Job& job) { updateAll(files, job); },
        [list = content, inst, kind](Job& job) {
            if (job.state() == JobState::Done) toastNow("Моды обновлены", 1);
            // Done or not, the list is scanned again, since some files may have been updated
            // before the job stopped. It is skipped if the list has moved to another instance or
            // kind.
            if (list->shows(inst.id, kind)) ContentList::rescan(list, inst, kind, true, false);
        });
}

// ---- worlds tab ------------------------------------------------------------

void InstanceDetailsPage::drawWorlds(App& app, const Instance& inst) {
    // Asked in every frame, so a load that ends, even with an error, has to leave loaded set, or
    // the next frame starts another.
    if (!worlds->loaded && !worlds->loading) loadWorlds(inst);
    ImGui::PushID("worlds");
    if (ui::button("Импорт мира (.zip)", ui::Primary, ImVec2(0, 0), ui::icon::folder_input)) {
        // The callback may run long after this frame. It therefore holds the shared list and a
        // copy of the instance, not the page, and looks the App up again.
        app::dialogs::openFile(app.window, "Импорт мира", zipFilter(), [list = worlds, inst](const std::filesystem::path& archive) {
            App* a = App::instance();
            if (!a) return;
            a->runJob(
                "Импорт мира", holds::addTo(inst.id),
                [dir = inst.gameDir(), archive](Job&) { saves::importArchive(dir, archive); },
                [list, inst](Job& job) {
                    if (job.state() == JobState::Done) toastNow("Мир импортирован", 1);
                    // By now the list may belong to another instance, whose worlds must not be
                    // replaced by this one's.
                    if (list->instanceId == inst.id) pages::details::loadWorlds(list, inst.id, inst.gameDir());
                });
        });
    }
    ImGui::SameLine();
    if (ui::iconButton(ui::icon::folder_open, "Папка миров", 0, ui::Ghost)) {
        if (const auto refused = holds::openInstanceFolder(inst.id, "saves")) app.toast(*refused, 2);
    }
    ImGui::SameLine();
    if (ui::iconButton(ui::icon::rotate_ccw, "Обновить", 0, ui::Ghost)) loadWorlds(inst);
    ImGui::Dummy(ImVec2(0, scaled(4)));

    // An error beside worlds that are still listed goes above them. With no worlds it takes the
    // place of the empty message, once loading is over.
    if (!worlds->error.empty() && !worlds->worlds.empty()) {
        ui::textLines(worlds->error, ImGui::GetContentRegionAvail().x, 3, ui::palette().danger);
        ui::reportLastItem(worlds->error.c_str(), "text");
    }
    if (worlds->worlds.empty()) {
        if (worlds->loading)
            ui::spinner(scaled(12), 2.5f);
        else if (!worlds->error.empty())
            ui::emptyState(ui::icon::triangle_alert, "Миры не прочитаны", worlds->error.c_str());
        else
            ui::emptyState(ui::icon::earth, "Нет миров", "Создайте мир в игре или импортируйте архив.");
    } else {
        // only the rows on screen; a row may start a deletion that replaces
        // the list, so the rows of a step are drawn from a copy of them
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(worlds->worlds.size()), scaled(70 + 8));
        while (clipper.Step()) {
            const std::vector<saves::World>& all = worlds->worlds;
            // The clipper's range comes from the count given to Begin, but a row may have shrunk
            // the list since. For a step of 5 to 10 with 7 worlds left, only 5 and 6 are copied;
            // with none left the range is empty.
            const auto from = std::min(static_cast<std::size_t>(clipper.DisplayStart), all.size());
            const auto to = std::min(static_cast<std::size_t>(clipper.DisplayEnd), all.size());
            const std::vector<saves::World> rows(all.begin() + std::ptrdiff_t(from), all.begin() + std::ptrdiff_t(to));
            for (const saves::World& world : rows) drawWorldRow(app, inst, world);
        }
        clipper.End();
    }

    // One dialog serves all rows. It is drawn outside the clipped loop, so it stays open when its
    // row scrolls out of view.
    if (ui::confirmModal("##delworld", &deleteWorldOpen, "Удалить мир?",
                         deleteWorldMessage(pendingDeleteWorld.levelName), "Удалить", true)) {
        // refused while a backup or an export of it runs, not deleted under it
        std::string holder;
        // The hold is taken only after the confirmation, then moved into the loading call together
        // with the world. The claim thus outlasts this frame and covers the deletion. If it is
        // refused, holder names who has the world.
        own::Hold removal = own::tryTakeOrNull(holds::deleteWorld(inst.id, pendingDeleteWorld.folder).list,
                                               "Удаление мира " + pendingDeleteWorld.levelName, &holder);
        if (removal.empty())
            app.toast(own::BusyError(holder).what(), 2);
        else
            pages::details::loadWorlds(worlds, inst.id, inst.gameDir(), pendingDeleteWorld, std::move(removal));
    }
    ImGui::PopID();
}

// world refers to the copy made by drawWorlds(), so the row can be finished even if the list
// changes meanwhile.
void InstanceDetailsPage::drawWorldRow(App& app, const Instance& inst, const saves::World& world) {
    const ui::Palette& pal = ui::palette();
    ImGui::PushID(world.folder.c_str());
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    ImGui::GetWindowDrawList()->AddRectFilled(pos, pos + ImVec2(w, scaled(70)), ui::colorU32(pal.card), scaled(12));
    ImGui::SetCursorScreenPos(pos + ImVec2(scaled(12), scaled(11)));
    // The file is asked for only when the world has an icon; a null texture falls back to the
    // globe glyph.
    const ui::Images::Texture* tex = world.hasIcon ? ui::Images::instance().file(world.path / "icon.png", 64) : nullptr;
    ui::image(tex, ImVec2(scaled(48), scaled(48)), 8, ImVec4(0, 0, 0, 0), ui::icon::earth);
    ImGui::SameLine(0, scaled(12));
    // name and date stop before the buttons at the row's end
    const float buttonsX = pos.x + w - scaled(14 + 3 * 36 + 8);
    // The end block is 14 + 3 * 36 + 8 = 130, the 8 being two gaps of 4. At scale 1 in a row 500
    // wide the buttons start at 370 and the text at 72, so 370 - 8 - 72 = 290 is left for it. The
    // floor of 40 keeps a narrow row from a negative width.
    const float textWidth = std::max(buttonsX - scaled(8) - ImGui::GetCursorScreenPos().x, scaled(40));
    ImGui::BeginGroup();
    ui::textClipped(world.levelName, textWidth);
    ui::pushFont(nullptr, 13);
    ui::textClipped(worldDetail(world), textWidth, pal.textMuted);
    ui::popFont();
    ImGui::EndGroup();

    ImGui::SetCursorScreenPos(ImVec2(buttonsX, pos.y + scaled(17)));
    if (ui::iconButton(ui::icon::archive, "Резервная копия", scaled(36), ui::Ghost)) {
        app.runJob(
            "Бэкап мира " + world.levelName, holds::readWorld(inst.id, world.folder),
            [id = inst.id, world](Job& job) {
                ArchiveReport report;
                const auto archive = saves::backup(id, world, job.cancelToken(), &report);
                // A non-empty report text becomes a warning on the job, not a failure.
                if (const std::string left = archiveReportText(report); !left.empty()) job.warn(left);
                // backup() picks the archive's path, known only inside the job, so the folder is
                // opened from here through the main thread. The export below knows its target
                // beforehand and does this in its finish callback.
                postToMain([archive] { util::revealInExplorer(archive); });
            },
            [](Job& job) {
                if (job.state() == JobState::Done) toastNow("Резервная копия создана", 1);
            });
    }
    ImGui::SameLine(0, scaled(4));
    if (ui::iconButton(ui::icon::upload, "Экспорт в .zip", scaled(36), ui::Ghost)) {
        // The same rule as for the import dialog: only copies are captured, and the App is looked
        // up again once a target has been chosen.
        app::dialogs::saveFile(
            app.window, "Экспорт мира", exportFileName(world.levelName), zipFilter(),
            [id = inst.id, world](const std::filesystem::path& target) {
                App* a = App::instance();
                if (!a) return;
                a->runJob(
                    "Экспорт мира", holds::readWorld(id, world.folder),
                    [world, target](Job& job) {
                        ArchiveReport report;
                        saves::exportZip(world, target, job.cancelToken(), &report);
                        if (const std::string left = archiveReportText(report); !left.empty()) job.warn(left);
                    },
                    [target](Job& job) {
                        // A failed or cancelled export returns here, so neither the toast nor the
                        // folder suggests a finished archive.
                        if (job.state() != JobState::Done) return;
                        toastNow("Мир экспортирован", 1);
                        util::revealInExplorer(target);
                    });
            });
    }
    ImGui::SameLine(0, scaled(4));
    // Only asks who is in the way and claims nothing; the claim is taken once the deletion is
    // confirmed in drawWorlds().
    const auto worldHolder = holds::blocker(holds::deleteWorld(inst.id, world.folder));
    if (ui::iconButton(ui::icon::trash_2, "Удалить мир", scaled(36), ui::Ghost, worldHolder.has_value(), pal.danger)) {
        pendingDeleteWorld = world;
        deleteWorldOpen = true;
    }
    holds::holderTooltip(worldHolder);
    // The step of 70 + 8 has to equal the row height given to the clipper in drawWorlds().
    ImGui::SetCursorScreenPos(ImVec2(pos.x, pos.y + scaled(70 + 8)));
    ImGui::PopID();
}

} // namespace

// The page class is local to this source file, so other code can create it only through this
// function.
std::unique_ptr<PageBase> makeInstanceDetailsPage() { return std::make_unique<InstanceDetailsPage>(); }

} // namespace mc
