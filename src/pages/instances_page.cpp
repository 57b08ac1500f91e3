// The instances page: the grid of instance cards with search, creating and
// importing instances, and each card's menu (settings, clone, export,
// delete). What it decides lives in instances_model.

#include "pages/instances_page.h"

#include <algorithm>
#include <map>
#include <memory>

#include <imgui.h>

#include "app/app.h"
#include "app/desktop_open.h"
#include "app/dialog_runner.h"
#include "app/holds.h"
#include "app/instance_editor.h"
#include "app/small_widgets.h"
#include "app/version_list.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/base/thread_pool.h"
#include "core/base/user_message.h"
#include "core/files/paths.h"
#include "instances/instance_store.h"
#include "mods/modpacks.h"
#include "pages/home_model.h"
#include "pages/instances_model.h"
#include "pages/page_table.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace mc {

void launchInstance(App& app, const Instance& instance) { app.launch(instanceLaunchRequest(instance)); }

namespace {

using namespace pages::instances;
namespace holds = app::holds;
using ui::scaled;

std::string withGlyph(const char* glyph, const char* text) { return std::string(glyph) + "  " + text; }

// The store is read from disk off the UI thread; the next frame shows it.
void reloadStore() {
    ThreadPool::instance().enqueue([] {
        InstanceStore::instance().load();
        wakeMainThread();
    });
}

void exportTo(App& app, const Instance& instance, bool mrpack, const std::filesystem::path& path) {
    // Both lambdas hold copies of what they need, because the instance passed in comes from the
    // page's shown list, which draw replaces when the store or the search changes.
    app.runJob(
        "Экспорт " + instance.name, holds::readInstance(instance.id),
        [instance, path, mrpack](Job& job) {
            ArchiveReport report;
            if (mrpack)
                modpacks::exportMrpack(instance, path, job.progressCallback(), job.cancelToken(), &report);
            else
                modpacks::exportZip(instance, path, true, job.progressCallback(), job.cancelToken(), &report);
            // shown beside the success toast
            if (const std::string left = archiveReportText(report); !left.empty()) job.warn(left);
        },
        [path](Job& job) {
            // A job that ended in another state gets no success toast, and no folder is opened for
            // it.
            if (job.state() != JobState::Done) return;
            if (App* a = App::instance()) a->toast("Сборка экспортирована", 1);
            util::revealInExplorer(path);
        });
}

void exportInstance(App& app, const Instance& instance, bool mrpack) {
    const ExportTarget t = exportTarget(instance.name, mrpack);
    // The path arrives through a callback, so the record is copied into it and the app is looked
    // up again there; with no app the export is not started.
    app::dialogs::saveFile(app.window, t.title, t.fileName, {{t.filterName, t.pattern}},
                           [instance, mrpack](const std::filesystem::path& path) {
                               if (App* a = App::instance()) exportTo(*a, instance, mrpack, path);
                           });
}

void cloneInstance(App& app, const Instance& instance) {
    const std::string newName = cloneName(instance.name);
    app.runJob(
        "Клонирование " + instance.name, holds::readInstance(instance.id),
        [id = instance.id, newName](Job&) { InstanceStore::instance().duplicate(id, newName); },
        [](Job& job) {
            if (job.state() != JobState::Done) return;
            if (App* a = App::instance()) a->toast("Сборка скопирована", 1);
        });
}

// Draws from cached copies of the store's data and refreshes them by comparing revision numbers.
// Menu entries and buttons only fill a form or target and raise a flag; draw then shows the
// matching editor or dialog on every frame, whichever card it came from.
class InstancesPage final : public PageBase {
public:
    void draw(App& app) override;
    void onShow(App&) override { reloadStore(); }

private:
    std::string search;
    // Ids whose folder size was queued, with when: a size older than the
    // store's freshness is measured again, so a card does not stay at "…".
    std::map<std::string, std::int64_t> sizeRequested;
    // The store's list, its sizes and the search's result, read again only
    // when the store or the search changed.
    std::uint64_t seenRevision = ~std::uint64_t(0);
    // Starts at the largest value, as seenRevision does, so that the first draw finds a difference
    // and reads the store.
    std::uint64_t seenSizesRevision = ~std::uint64_t(0);
    std::string seenSearch;
    // Tells a store with no instances from a search with no match: both leave shown empty, but
    // only the first gets the empty state.
    bool listEmpty = true;
    std::vector<Instance> shown;
    std::map<std::string, InstanceStore::SizeEntry> sizes;
    bool createOpen = false;
    bool editOpen = false;
    bool deleteOpen = false;
    // Shared by the create and the edit editor. Opening either one overwrites it, and the toasts
    // after saving read the name from it.
    Instance form;
    // A copy, so the confirmation still has its name and id after the menu closes or the list is
    // read again.
    Instance deleteTarget;

    void drawActions(App& app);
    void importPack(App& app);
    void drawCard(App& app, const Instance& instance, const Grid& g);
    std::string sizeOf(const std::string& id);
    void drawMenu(App& app, const Instance& instance);
};

void InstancesPage::importPack(App& app) {
    app::dialogs::openFile(app.window, "Импорт сборки", {{"Сборки", "*.zip;*.mrpack;*.rar"}},
                           [](const std::filesystem::path& path) {
                               App* a = App::instance();
                               if (!a) return;
                               a->runJob(
                                   "Импорт сборки",
                                   [path](Job& job) {
                                       modpacks::importArchive(path, job.progressCallback(), job.cancelToken());
                                   },
                                   [](Job& job) {
                                       if (job.state() != JobState::Done) return;
                                       // a warning (files that did not unpack) is toasted instead
                                       if (job.message().empty())
                                           if (App* a = App::instance()) a->toast("Сборка импортирована", 1);
                                       // Runs for a finished import with or without a warning,
                                       // since it stands outside the message check.
                                       reloadStore();
                                   });
                           });
}

void InstancesPage::drawActions(App& app) {
    if (ui::button("Создать сборку", ui::Primary, ImVec2(0, 0), ui::icon::plus)) {
        // The form is replaced on each click, so values left from an earlier create or edit do not
        // reappear.
        form = freshForm(common::versions().ids);
        createOpen = true;
    }
    ui::sameLineOrWrap(ui::buttonWidth("Импорт", ui::icon::folder_input));
    if (ui::button("Импорт", ui::Outline, ImVec2(0, 0), ui::icon::folder_input)) importPack(app);
    ui::sameLineOrWrap(ui::buttonWidth("Каталог сборок", ui::icon::cloud_download));
    if (ui::button("Каталог сборок", ui::Outline, ImVec2(0, 0), ui::icon::cloud_download)) {
        app.storeRequestKind = 1;
        app.navigate(PageStore);
    }
    ui::sameLineOrWrap(ImGui::GetFrameHeight() + scaled(2));
    if (ui::iconButton(ui::icon::folder_open, "Открыть папку сборок", 0, ui::Ghost)) app::openInDesktop(paths::instancesDir());
    ui::sameLineRightOrWrap(scaled(240));
    ui::searchInput("##s", search, "Поиск сборок…", std::min(scaled(240), ImGui::GetContentRegionAvail().x));
}

// Returns at once and never measures on the UI thread. A cached size younger than the limit is
// formatted; otherwise the card shows "…" and a measurement is queued, unless one was already
// queued within the same period. The result comes back through sizes, which draw refreshes when
// the sizes revision changes.
std::string InstancesPage::sizeOf(const std::string& id) {
    const std::int64_t now = util::nowMs();
    std::optional<std::uint64_t> bytes;
    if (const auto known = sizes.find(id);
        known != sizes.end() && now - known->second.measuredAtMs <= InstanceStore::kSizeTtlMs)
        bytes = known->second.bytes;
    if (!bytes) {
        auto it = sizeRequested.find(id);
        if (it == sizeRequested.end() || now - it->second >= InstanceStore::kSizeTtlMs) {
            // Stamped before the task is queued. Without it each frame would queue another
            // measurement until the first one finished. The stamp also stays after a failure, so
            // the next try waits for the period to pass.
            sizeRequested[id] = now;
            ThreadPool::instance().enqueue([id] {
                try {
                    InstanceStore::instance().refreshSize(id);
                } catch (...) {
                    // the card keeps "…"
                }
                // Reached after a failure as well, because the catch above swallows the exception.
                wakeMainThread();
            });
        }
    }
    return sizeText(bytes);
}

void InstancesPage::drawMenu(App& app, const Instance& instance) {
    // ImGui wants EndPopup only when BeginPopup returned true, hence the early return.
    if (!ImGui::BeginPopup("##more")) return;
    // an entry that would act against a job holding the instance is off, naming the job
    auto entry = [](const char* glyph, const char* text, const std::optional<std::string>& holder = {}) {
        const std::string label = withGlyph(glyph, text);
        const bool clicked =
            ImGui::Selectable(label.c_str(), false, holder ? ImGuiSelectableFlags_Disabled : ImGuiSelectableFlags_None);
        ui::reportLastItem(label.c_str(), "menu", !holder);
        holds::holderTooltip(holder);
        return clicked;
    };
    if (entry(ui::icon::pencil, "Настройки")) {
        form = instance;
        // Only the flag is set here. The editor is drawn at the end of draw, outside this popup
        // and the card's ID scope, so it outlives the closing menu.
        editOpen = true;
    }
    if (entry(ui::icon::copy_plus, "Клонировать")) cloneInstance(app, instance);
    if (entry(ui::icon::archive, "Экспорт .zip")) exportInstance(app, instance, false);
    if (entry(ui::icon::package, "Экспорт .mrpack (Modrinth)")) exportInstance(app, instance, true);
    ImGui::Separator();
    // The blocker is asked again on each frame the menu is open, so the entry follows jobs as they
    // start and end. It is asked about the same hold that the delete job takes in draw.
    if (entry(ui::icon::trash_2, "Удалить", holds::blocker(holds::deleteInstance(instance.id)))) {
        deleteTarget = instance;
        deleteOpen = true;
    }
    ImGui::EndPopup();
}

void InstancesPage::drawCard(App& app, const Instance& instance, const Grid& g) {
    const ImVec2 top = ImGui::GetCursorScreenPos();
    // The card's item is submitted first and its contents are then placed over it, so positions
    // are measured from the saved corner and not from the cursor that the item moved.
    const auto at = [&](float x, float y) { ImGui::SetCursorScreenPos(ImVec2(top.x + x, top.y + y)); };
    if (ui::listItem("card", ImVec2(g.cardWidth, g.cardHeight), false)) app.openInstance(instance.id);

    at(scaled(16), scaled(16));
    common::instanceIcon(instance, scaled(64), 14);
    ImGui::SameLine(0, scaled(14));
    ImGui::BeginGroup();
    ui::pushFont(ui::fontBold, 16);
    ui::textClipped(instance.name, g.cardWidth - scaled(110));
    ui::popFont();
    ui::textMuted("Minecraft %s", instance.mcVersion.c_str());
    common::loaderChip(instance.loaderType);
    if (!instance.loaderVersion.empty()) {
        ImGui::SameLine();
        ui::pushFont(nullptr, 13);
        ui::textMuted("%s", instance.loaderVersion.c_str());
        ui::popFont();
    }
    ImGui::EndGroup();

    at(scaled(16), g.cardHeight - scaled(48));
    ui::pushFont(nullptr, 13);
    const std::string facts = std::string(ui::icon::clock) + " " + common::timeAgo(instance.lastPlayed) + "   " +
                              ui::icon::hard_drive + " " + sizeOf(instance.id);
    // At scale 1 and a card width of 324, the facts get 324 - 48 - 108 = 168 and end at 184. The
    // buttons start at 192 and, with two gaps of 4, end at 308, which leaves the margin of 16.
    const float button = scaled(36);
    // the facts stop short of the buttons at the card's bottom right
    ui::textClipped(facts, std::max(g.cardWidth - scaled(16 + 16 + 8 + 8) - 3 * button, scaled(40)),
                    ui::palette().textMuted);
    ui::popFont();

    at(g.cardWidth - scaled(16) - 3 * button - scaled(8), g.cardHeight - scaled(52));
    if (ui::iconButton(ui::icon::play, "Играть", button, ui::Soft, !pages::home::canPlay(instance, app.isLaunching())))
        launchInstance(app, instance);
    ImGui::SameLine(0, scaled(4));
    // A returned value means the folder was not opened; its text is toasted.
    if (ui::iconButton(ui::icon::folder_open, "Папка сборки", button, ui::Ghost))
        if (const auto refused = holds::openInstanceFolder(instance.id, "")) app.toast(*refused, 2);
    ImGui::SameLine(0, scaled(4));
    if (ui::iconButton(ui::icon::list, "Ещё", button, ui::Ghost)) ImGui::OpenPopup("##more");
    // Called on each frame, since an ImGui popup has to be submitted continually to stay open. It
    // must share the ID scope of the OpenPopup call above, or "##more" would name another popup.
    drawMenu(app, instance);
}

void InstancesPage::draw(App& app) {
    ui::pageHeader("Мои сборки", "Отдельные папки игры со своими модами, мирами и настройками");
    drawActions(app);
    ImGui::Dummy(ImVec2(0, scaled(6)));

    auto& store = InstanceStore::instance();
    // the revisions before the reads: a change in between is read again next frame
    if (const std::uint64_t rev = store.revision(); rev != seenRevision || search != seenSearch) {
        seenRevision = rev;
        seenSearch = search;
        const std::vector<Instance> all = store.list();
        listEmpty = all.empty();
        shown = visible(all, search);
    }
    // Sizes have their own revision, so a finished measurement updates them without copying and
    // filtering the list again.
    if (const std::uint64_t rev = store.sizesRevision(); rev != seenSizesRevision) {
        seenSizesRevision = rev;
        sizes = store.cachedSizes();
    }
    // A search without matches fits neither branch and leaves the area blank.
    if (listEmpty) {
        ui::emptyState(ui::icon::boxes, "Пока нет сборок",
                       "Создайте свою сборку или установите готовую из каталога Modrinth и CurseForge.");
    } else if (!shown.empty()) {
        const Grid g = grid(ImGui::GetContentRegionAvail().x, scaled(1));
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        // only the rows of cards on screen are drawn
        const int count = int(shown.size());
        // Rounded up in the same way as in gridHeight, so a partly filled last row is still drawn.
        const int rows = (count + g.columns - 1) / g.columns;
        ImGuiListClipper clipper;
        // The row height has to equal the vertical step in cardOffset, otherwise the clipper would
        // choose rows other than those on screen.
        clipper.Begin(rows, g.cardHeight + g.gap);
        while (clipper.Step()) {
            // Rows become card indexes. With 3 columns and 7 cards, rows 1 up to 3 give indexes 3
            // to 6, as the count caps the end at 7 instead of 9.
            for (int i = clipper.DisplayStart * g.columns; i < std::min(count, clipper.DisplayEnd * g.columns); ++i) {
                const Offset o = cardOffset(g, i);
                ImGui::SetCursorScreenPos(ImVec2(origin.x + o.x, origin.y + o.y));
                // The ID comes from the instance and not from its position, so an open menu stays
                // with its card when the search shifts the order.
                ImGui::PushID(shown[std::size_t(i)].id.c_str());
                drawCard(app, shown[std::size_t(i)], g);
                ImGui::PopID();
            }
        }
        clipper.End();
        // The cards were placed at absolute positions, so the cursor is moved below the whole
        // grid. The Dummy then submits an item there, which ImGui needs to extend the content
        // height for scrolling.
        ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + gridHeight(g, int(shown.size()))));
        ImGui::Dummy(ImVec2(1, 1));
    }

    // Both editors are called on each frame and act only when they return true. The form is read
    // after that, so the page opens the id the editor left in it.
    if (common::drawInstanceEditor("##create", &createOpen, form, true)) {
        app.toast(createdToast(form.name), 1);
        app.openInstance(form.id);
    }
    if (common::drawInstanceEditor("##edit", &editOpen, form, false)) app.toast("Сохранено", 1);
    if (ui::confirmModal("##del", &deleteOpen, "Удалить сборку?", deleteMessage(deleteTarget.name), "Удалить", true)) {
        // Two functions share a name here: the one in holds describes what the job occupies, while
        // the one in the lambda does the deletion and throws if something stays on disk. The id is
        // copied because deleteTarget can be overwritten by a later menu click.
        app.runJob("Удаление сборки", holds::deleteInstance(deleteTarget.id),
                   [id = deleteTarget.id](Job&) { deleteInstance(id); });
    }
}

} // namespace

// The class is local to this file, so other code can create the page only through this function.
std::unique_ptr<PageBase> makeInstancesPage() { return std::make_unique<InstancesPage>(); }

} // namespace mc
