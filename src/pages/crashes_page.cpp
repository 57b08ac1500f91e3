// The crash reports page: the reports the games left in the Logs folder on
// the left, the selected one on the right with its text, the AI analysis, the
// suspect mod and a chat about the crash. The diagnosis lives in a shared
// record that the pool's tasks fill (crashes_model).

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <imgui.h>

#include "app/app.h"
#include "app/desktop_open.h"
#include "app/holds.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/base/thread_pool.h"
#include "core/base/user_message.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "instances/instance_store.h"
#include "launch/crash_reports.h"
#include "pages/crashes_model.h"
#include "pages/page_table.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace mc {
namespace {

namespace fs = std::filesystem;
using namespace pages::crashes;
using ui::scaled;

ImVec2 operator+(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

// ImGui::GetTime needs a live context, so without one the clock reads 0 instead of crashing.
double guiTime() { return ImGui::GetCurrentContext() ? ImGui::GetTime() : 0.0; }

// Interface state lives here between frames, while whatever the pool tasks produce goes into a
// Diag record. The tasks hold that record by shared_ptr and never the page, so they may finish
// after another report was chosen or the page is gone.
class CrashesPage final : public PageBase {
public:
    void draw(App& app) override;
    void onShow(App& app) override;

private:
    std::vector<CrashReport> reports;
    // Far enough in the past that the first draw scans even at time 0: 0 - (-100) is 100, above
    // the 10 second limit.
    double lastScan = -100.0;
    // The relative path is the key of the selection, looked up again in reports on each draw. An
    // index or a pointer would go stale with every rescan.
    std::string selected;
    // Null until the first selection, then replaced as a whole by select(). A task still running
    // for the earlier report writes into its own old record and cannot mix into the new one.
    std::shared_ptr<Diag> diag;
    std::string question;
    bool clearConfirmOpen = false;
    // This flag and the three deleteMod fields below are filled together when the delete button is
    // pressed. The dialog works from them in later frames, whatever is selected by then.
    bool deleteModOpen = false;
    bool showLog = false;
    std::string deleteModName;
    fs::path deleteModPath;
    std::string deleteModInstance;
    std::uint64_t lastChatCount = 0;
    bool lastAsking = false;
    // Frames left in which drawChat pins the view to the end of the conversation.
    int chatScrollFrames = 0;
    // Naming the service opens the stored key: only when the settings changed.
    std::uint64_t serviceRevision = ~std::uint64_t(0);
    std::string serviceText;
    // The instance list behind the mods folders, read again when the store changes.
    std::uint64_t instancesRevision = ~std::uint64_t(0);
    std::vector<Instance> instances;

    // Works from the cached instance list and reads the store again only when its revision has
    // moved. The revision is taken before the list, so a change landing between the two calls
    // causes one more reading next time, not a missed one.
    fs::path modsDir(const CrashReport& report) {
        auto& store = InstanceStore::instance();
        if (store.revision() != instancesRevision) {
            instancesRevision = store.revision();
            instances = store.list();
        }
        return modsDirFor(report, instances);
    }
    std::string instanceIdOf(const CrashReport& report) {
        modsDir(report);  // the list brought up to date
        return instanceIdFor(report, instances);
    }

    // Replaces the whole vector, so pointers and references into reports are dead afterwards. The
    // selection is left alone; if its file is gone, the lookup fails and the intro is drawn.
    void rescan() {
        reports = listCrashReports();
        lastScan = guiTime();
    }
    // The handle of the latest analysis, kept for the cancel button in drawDetail.
    JobHandle analysisJob;
    void select(const std::string& relativePath);
    void analyze();
    void ask();
    void drawList(float width, float height);
    void drawIntro(bool stacked);
    void drawDetail(App& app, const CrashReport& report);
    void drawRecommendation(const CrashReport& report, const Snapshot& snap);
    void drawChat(const Snapshot& snap);
    void drawQuestionRow(const Snapshot& snap);
};

// Another part of the program can leave a report path in crash_focus to have it opened and
// analysed here. The rescan has to come first, because analyze() finds the report in the list and
// gives up when it isn't there.
void CrashesPage::onShow(App&) {
    rescan();
    auto& settings = Settings::instance();
    const std::string focus = settings.get<std::string>("crash_focus", "");
    if (focus.empty()) return;
    // Emptied before the work starts, so the request is served once and the next visit doesn't
    // start the analysis again.
    settings.set<std::string>("crash_focus", "");
    select(focus);
    analyze();
}

void CrashesPage::select(const std::string& relativePath) {
    // A second click on the selected row keeps its record, and with it the analysis, the chat and
    // the half-typed question.
    if (relativePath == selected && diag) return;
    selected = relativePath;
    diag = std::make_shared<Diag>();
    question.clear();
    // the path may come from the settings: nothing outside Logs is read
    if (!staysInLogs(relativePath)) return;
    // The task gets its own reference to the record and a finished path, so it reads nothing from
    // the page while the user goes on clicking.
    ThreadPool::instance().enqueue([d = diag, path = reportPath(relativePath)] { readReport(d, path); });
}

// Needs a selection that is still in the list. The record itself decides through beginAnalysis
// whether a run may start; a refusal leaves everything as it was.
void CrashesPage::analyze() {
    if (!diag) return;
    const CrashReport* report = findReport(reports, selected);
    if (!report) return;
    if (!beginAnalysis(*diag)) return;
    // a job: it may take a minute, and the user can stop it
    App* app = App::instance();
    if (!app) return;
    // The captures are evaluated here, on the calling thread. modsDir() may refresh the cached
    // instance list, which has no lock and so must not be touched from inside the job.
    analysisJob = app->runJob(
        "Анализ краша",
        [d = diag, path = reportPath(report->relativePath), mods = modsDir(*report)](Job&) {
            // The qualified name is needed: inside a member function a plain analyze would find
            // the method of this class and not the free function.
            pages::crashes::analyze(d, path, mods);
        },
        {}, true);
}

// The field is emptied only after beginQuestion has accepted the text, so a refused question stays
// there to be sent again. The conversation is moved into the task, which then needs nothing from
// the page.
void CrashesPage::ask() {
    if (!diag) return;
    auto conversation = beginQuestion(*diag, question);
    if (!conversation) return;
    question.clear();
    ThreadPool::instance().enqueue([d = diag, c = std::move(*conversation)] { answer(d, c); });
}

void CrashesPage::draw(App& app) {
    ui::pageHeader("Вылеты", "Отчёты о сбоях и диагностика с помощью ИИ");
    // Picks up reports written while the page stays open, at most once in 10 seconds apart from
    // the explicit rescans.
    if (guiTime() - lastScan > 10.0) rescan();

    if (ui::button("Обновить", ui::Ghost, ImVec2(0, 0), ui::icon::refresh_cw)) rescan();
    ui::sameLineOrWrap(ui::buttonWidth("Открыть папку", ui::icon::folder_open));
    if (ui::button("Открыть папку", ui::Ghost, ImVec2(0, 0), ui::icon::folder_open)) app::openInDesktop(paths::logsDir());
    ui::sameLineOrWrap(ui::buttonWidth("Очистить всё", ui::icon::trash_2));
    if (ui::button("Очистить всё", ui::Ghost, ImVec2(0, 0), ui::icon::trash_2, reports.empty()))
        clearConfirmOpen = true;

    ImGui::Dummy(ImVec2(0, scaled(4)));
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // too narrow for the report beside the list: it goes under the list and the page scrolls
    const bool stacked = avail.x < scaled(260 + 14 + 300);
    // a short window gives the report a usable height: the page scrolls to the rest
    float diagHeight = std::max(avail.y, scaled(440));
    if (stacked) {
        drawList(avail.x, scaled(200));
        ImGui::Dummy(ImVec2(0, scaled(4)));
        // Measured again because the list has moved the cursor down. What is left of the window is
        // used, but never less than 480 units.
        diagHeight = std::max(ImGui::GetContentRegionAvail().y, scaled(480));
    } else {
        // The list takes 38% of the width, held between 260 and 420. At scale 1, a width of 800
        // gives 304, 600 gives 228 and is raised to 260, and 1200 gives 456 and is cut to 420.
        drawList(std::min(scaled(420), std::max(scaled(260), 0.38f * avail.x)), diagHeight);
        ImGui::SameLine(0, scaled(14));
    }
    if (ui::beginCard("##diag", ImVec2(0, diagHeight), false, 20)) {
        // Null when nothing is selected or the selected file has left the list since the last
        // scan; both cases show the intro.
        if (const CrashReport* report = findReport(reports, selected)) {
            // a copy: deleting the report rescans the list under it
            const CrashReport shown = *report;
            drawDetail(app, shown);
        } else {
            drawIntro(stacked);
        }
    }
    // Called whatever beginCard returned, so it stays outside the condition.
    ui::endCard();

    // The dialogs are called on each draw, outside both cards, and the flag passed by address says
    // whether they are open. The branch runs when the user confirms.
    if (ui::confirmModal("##clear", &clearConfirmOpen, "Очистить логи вылетов?",
                         "Все сохранённые отчёты о сбоях будут удалены.", "Очистить", true)) {
        // An exception must not leave the middle of a frame, so a failed deletion ends as a toast.
        try {
            clearCrashLogs();
            app.toast("Логи вылетов удалены", 0);
        } catch (...) {
            app.toast(userMessage(std::current_exception()), 3);
        }
        // Runs after a failure too: part of the reports may be gone by then, and the rescan shows
        // what is really left in the folder.
        selected.clear();
        rescan();
    }
    if (ui::confirmModal("##delmod", &deleteModOpen, "Удалить мод?",
                         "Файл «" + deleteModName + "» будет удалён из папки mods сборки.", "Удалить", true)) {
        // the file as any other road deletes it: not under its update, an export or a removal
        mods::LocalFile file;
        file.fileName = deleteModPath.filename().string();
        file.path = deleteModPath;
        std::string refusal;
        // The hold is a local of this block, so it still covers the file while it is removed
        // below. An empty hold means it was not granted, and refusal then has the text for the
        // user.
        const own::Hold hold = app::holds::takeNow(app::holds::changeMod(deleteModInstance, file),
                                                   "Удаление " + deleteModName, refusal);
        // With an error code the removal doesn't throw. A file that is already gone makes remove
        // return false without setting the code, so it ends in the success toast like a real
        // deletion.
        std::error_code ec;
        if (hold.empty())
            app.toast(refusal, 2);
        else if (fs::remove(deleteModPath, ec); ec)
            app.toast("Не удалось удалить: " + userMessage(std::make_exception_ptr(std::system_error(ec))), 3);
        else
            app.toast("Мод «" + deleteModName + "» удалён — попробуйте запустить игру снова", 1);
    }
}

// Each row is an invisible button for the clicks with everything else painted over it by hand. The
// cursor is therefore placed explicitly, first for the text and then for the next row.
void CrashesPage::drawList(float width, float height) {
    const ui::Palette& pal = ui::palette();
    if (ui::beginCard("##list", ImVec2(width, height), false, 10)) {
        if (reports.empty()) {
            ImGui::Dummy(ImVec2(0, scaled(40)));
            ui::emptyState(ui::icon::circle_check, "Всё отлично!", "Вылетов не обнаружено.");
        }
        ImDrawList* dl = ImGui::GetWindowDrawList();
        for (std::size_t i = 0; i < reports.size(); ++i) {
            const CrashReport& r = reports[i];
            // Every row uses the same "##it" id; the index keeps them apart.
            ImGui::PushID(static_cast<int>(i));
            const ImVec2 p = ImGui::GetCursorScreenPos();
            const float w = ImGui::GetContentRegionAvail().x;
            const float h = scaled(64);
            const bool clicked = ImGui::InvisibleButton("##it", ImVec2(w, h));
            // This and the hover test below refer to the last submitted item, so no other widget
            // may come between them and the button.
            ui::reportLastItem(r.description.c_str(), "row");
            const bool hovered = ImGui::IsItemHovered();
            if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            const bool isSelected = r.relativePath == selected;
            if (isSelected || hovered)
                dl->AddRectFilled(p, p + ImVec2(w, h), ui::colorU32(isSelected ? pal.accentSoft : pal.cardHover),
                                  scaled(10));
            // The icon tile runs from 10 to 46 across and from 14 to 50 down: 36 by 36 units,
            // centred in the 64 unit row.
            dl->AddRectFilled(p + ImVec2(scaled(10), scaled(14)), p + ImVec2(scaled(46), scaled(50)),
                              ui::colorU32(pal.danger, 0.13f), scaled(9));
            const ImVec2 gs = ImGui::CalcTextSize(ui::icon::bug);
            // The glyph is centred on (28, 32), the middle of the tile, and then pushed down by
            // 1.5 units.
            dl->AddText(ImVec2(p.x + scaled(28) - gs.x * 0.5f, p.y + scaled(32) - gs.y * 0.5f + scaled(1.5f)),
                        ui::colorU32(ui::lerpColor(pal.danger, pal.text, 0.5f)), ui::icon::bug);  // reads on the tint over a selected row

            // Text starts at 56, ten units right of the tile. The clip width of w - 66 leaves
            // another ten free at the right edge.
            ImGui::SetCursorScreenPos(p + ImVec2(scaled(56), scaled(12)));
            ImGui::BeginGroup();
            ui::pushFont(ui::fontSemibold, 0);
            ui::textClipped(r.description, w - scaled(66));
            ui::popFont();
            ui::pushFont(nullptr, 13);
            // The size is signed and is clamped before the cast: -1 would otherwise turn into an
            // enormous unsigned number.
            ui::textClipped(r.instanceName + "  •  " + util::formatDate(r.modifiedMs) + "  •  " +
                                util::formatSize(static_cast<std::uint64_t>(std::max<std::int64_t>(r.size, 0))),
                            w - scaled(66), pal.textMuted);
            ui::popFont();
            ImGui::EndGroup();
            ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + h + scaled(4)));
            // ImGui extends the content area by submitted items, not by cursor moves. The empty
            // item makes the new position count towards the scrolling height.
            ImGui::Dummy(ImVec2(1, 0));
            ImGui::PopID();
            // Acted on last, when the id is popped and the row is complete. select() doesn't touch
            // reports, so r and the loop stay valid.
            if (clicked) select(r.relativePath);
        }
    }
    ui::endCard();
}

// The stacked flag goes only to introHint. The layout adapts by itself to the width measured here.
void CrashesPage::drawIntro(bool stacked) {
    const ui::Palette& pal = ui::palette();
    const float a = ImGui::GetContentRegionAvail().x;
    const float x0 = ImGui::GetCursorPosX();
    ImGui::Dummy(ImVec2(0, scaled(60)));
    ui::pushFont(nullptr, 44);
    // Measured after the font is pushed, because CalcTextSize uses the current font; with the
    // default one the icon would sit off centre.
    ImGui::SetCursorPosX(x0 + (a - ImGui::CalcTextSize(ui::icon::sparkles).x) * 0.5f);
    ImGui::TextColored(pal.accentText, "%s", ui::icon::sparkles);
    ui::popFont();
    ui::pushFont(ui::fontBold, 20);
    const char* title = "Центр диагностики ИИ";
    // centred where it fits, wrapped on a narrow card
    ImGui::SetCursorPosX(x0 + std::max(a - ImGui::CalcTextSize(title).x, 0.0f) * 0.5f);
    ImGui::PushTextWrapPos(x0 + a);
    ImGui::TextUnformatted(title);
    ImGui::PopTextWrapPos();
    ui::popFont();
    const float column = std::min(scaled(420), a);
    ImGui::SetCursorPosX(x0 + (a - column) * 0.5f);
    // Wrap positions are counted from the window's left side and not from the cursor, hence the
    // sum. On a card 600 wide at scale 1, the 420 column starts 90 units in and wraps at its own
    // right edge.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + column);
    ImGui::PushStyleColor(ImGuiCol_Text, pal.textMuted);
    const char* hint = pages::crashes::introHint(stacked);
    ImGui::TextUnformatted(hint);
    ui::reportLastItem(hint, "text");
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
}

// A narrow card puts "Спросить" under the question field.
bool questionStacked() { return ImGui::GetContentRegionAvail().x - scaled(128) < scaled(160); }

void CrashesPage::drawDetail(App& app, const CrashReport& report) {
    const ui::Palette& pal = ui::palette();
    // One copy of the record serves the whole frame, so the buttons, the texts and the chat agree
    // even while a task is writing. Before the first selection an empty snapshot stands in.
    const Snapshot snap = diag ? snapshot(*diag) : Snapshot{};
    const fs::path path = reportPath(report.relativePath);

    // Two square buttons of 36 and the gap of 6, 78 units in all. The title is clipped to what
    // remains, so a long file name can't run under them.
    const float iconsWidth = 2 * scaled(36) + scaled(6);
    const float titleWidth = std::max(ImGui::GetContentRegionAvail().x - iconsWidth - scaled(12), scaled(40));
    ImGui::BeginGroup();
    ui::pushFont(ui::fontBold, 18);
    ui::textClipped(util::pathToUtf8(path.filename()), titleWidth);
    ui::popFont();
    ui::textClipped(report.instanceName + "  •  " + util::formatDate(report.modifiedMs) + "  •  " +
                        util::formatSize(static_cast<std::uint64_t>(std::max<std::int64_t>(report.size, 0))),
                    titleWidth, pal.textMuted);
    ImGui::EndGroup();

    ImGui::SameLine();
    ImGui::SetCursorPosX(ui::contentMaxX() - iconsWidth);
    if (ui::iconButton(ui::icon::external_link, "Открыть файл", scaled(36), ui::Ghost)) app::openInDesktop(path);
    ImGui::SameLine(0, scaled(6));
    // Nothing is assumed about the removal: the rescan shows whether the file is still in the
    // folder. The report passed in is the caller's copy and survives it. The early return drops
    // the rest of this frame, and the next one draws the intro.
    if (ui::iconButton(ui::icon::trash_2, "Удалить отчёт", scaled(36), ui::Ghost, false, pal.danger)) {
        std::error_code ec;
        fs::remove(path, ec);
        selected.clear();
        rescan();
        return;
    }

    // crash card: the text on the upper channel sizes the fill drawn under it
    ImGui::Dummy(ImVec2(0, scaled(4)));
    {
        const ImVec2 p = ImGui::GetCursorScreenPos();
        const float w = ImGui::GetContentRegionAvail().x;
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->ChannelsSplit(2);
        dl->ChannelsSetCurrent(1);
        ImGui::SetCursorScreenPos(p + ImVec2(scaled(14), scaled(10)));
        // 28 is the 14 unit padding on both sides of the text.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w - scaled(28));
        ImGui::TextColored(pal.danger, "%s Сбой:", ui::icon::triangle_alert);
        ImGui::SameLine();
        ImGui::TextUnformatted(report.description.c_str());
        ImGui::PopTextWrapPos();
        // The last item is the description, so its bottom edge gives the card height however many
        // lines it wrapped into.
        const float h = ImGui::GetItemRectMax().y - p.y + scaled(8);
        dl->ChannelsSetCurrent(0);
        dl->AddRectFilled(p, p + ImVec2(w, h), ui::colorU32(pal.danger, 0.08f), scaled(10));
        dl->ChannelsMerge();
        ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + h + scaled(10)));
    }

    const float rowHeight = scaled(38);
    if (ui::button(analysisButtonLabel(snap.analyzing, snap.analysis.has_value()), ui::Primary, ImVec2(0, rowHeight),
                   ui::icon::sparkles, snap.analyzing))
        analyze();
    const char* logLabel = showLog ? "Скрыть лог" : "Показать лог";
    ui::sameLineOrWrap(ui::buttonWidth(logLabel, ui::icon::file_text));
    if (ui::button(logLabel, ui::Outline, ImVec2(0, rowHeight), ui::icon::file_text)) showLog = !showLog;
    ui::sameLineOrWrap(ui::buttonWidth("Папка модов", ui::icon::folder_open));
    if (ui::button("Папка модов", ui::Ghost, ImVec2(0, rowHeight), ui::icon::folder_open)) {
        if (const auto refused = app::holds::openInstanceFolder(instanceIdOf(report), "mods"))
            app.toast(*refused, 2);
    }
    // The row follows the snapshot: the spinner and the cancel button disappear when the record
    // stops saying that it is analysing, not at the moment of the click.
    if (snap.analyzing) {
        ImGui::SameLine();
        ui::spinner(scaled(9), scaled(2));
        ui::sameLineOrWrap(ui::buttonWidth("Отменить", ui::icon::x));
        if (ui::button("Отменить", ui::Ghost, ImVec2(0, rowHeight), ui::icon::x)) analysisJob.cancel();
    }

    ImGui::Dummy(ImVec2(0, scaled(6)));
    // the question row below keeps its room; a card too short scrolls instead
    const float questionRow = scaled(52) + (questionStacked() ? ImGui::GetFrameHeightWithSpacing() : 0.0f);
    // With 500 units left and a 52 unit question row, the body gets 448. With 100 left the
    // difference is 48, so the floor of 80 applies and the card scrolls.
    ImGui::BeginChild("##body", ImVec2(0, std::max(ImGui::GetContentRegionAvail().y - questionRow, scaled(80))));
    if (showLog) {
        // the log background of the console
        ImGui::PushStyleColor(ImGuiCol_ChildBg, pal.dark ? ui::lerpColor(pal.card, pal.bg, 0.5f)
                                                         : ui::lerpColor(pal.bg, ImVec4(0, 0, 0, 1), 0.35f));
        ImGui::BeginChild("##log", ImVec2(0, scaled(260)), false,
                          ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_HorizontalScrollbar);
        ui::pushFont(ui::fontMono, 12.5f);
        // Passed as a range and not as a format, so percent signs in the log do no harm. Lines
        // aren't wrapped; long ones scroll sideways.
        ImGui::TextUnformatted(snap.log.data(), snap.log.data() + snap.log.size());
        ui::popFont();
        ImGui::EndChild();
        ImGui::PopStyleColor();
        ImGui::Dummy(ImVec2(0, scaled(8)));
    }
    // Separate from the analysis check below: when a snapshot has both an error and an analysis,
    // both are shown.
    if (!snap.error.empty()) {
        ImGui::PushTextWrapPos(0);
        ImGui::TextColored(pal.danger, "%s Ошибка ИИ: %s", ui::icon::circle_x, snap.error.c_str());
        ImGui::PopTextWrapPos();
    }
    if (snap.analysis) {
        drawRecommendation(report, snap);
        drawChat(snap);
    } else if (!snap.analyzing && snap.error.empty()) {
        if (Settings::instance().revision() != serviceRevision) {
            // The revision is stored before the text is made, so a change arriving in between
            // makes the next frame ask again.
            serviceRevision = Settings::instance().revision();
            serviceText = aiServiceText();
        }
        ImGui::PushTextWrapPos(0.0f);
        ui::textMuted("Анализ использует %s.", serviceText.c_str());
        ImGui::PopTextWrapPos();
    }
    ImGui::EndChild();

    // Drawn outside the scrolling body, so the field stays in place however long the chat grows.
    drawQuestionRow(snap);
}

// Call only with a snapshot that has an analysis; it is dereferenced without a check. The suspect
// mod is looked up on disk on every draw, so the button turns off as soon as the file is gone.
void CrashesPage::drawRecommendation(const CrashReport& report, const Snapshot& snap) {
    const ai::CrashAnalysis& a = *snap.analysis;
    ui::sectionTitle("Рекомендация ИИ");
    auto labelled = [](const char* label, const std::string& text) {
        ui::pushFont(ui::fontSemibold, 0);
        ImGui::TextUnformatted(label);
        ui::popFont();
        ImGui::PushTextWrapPos(0);
        ImGui::TextUnformatted(text.c_str());
        ImGui::PopTextWrapPos();
    };
    if (!a.cause.empty()) labelled("Причина", a.cause);
    if (!a.solution.empty()) {
        ImGui::Dummy(ImVec2(0, scaled(4)));
        labelled("Решение", a.solution);
    }
    // When neither part is filled, the reply is shown whole, so the user still sees the answer.
    if (a.cause.empty() && a.solution.empty()) {
        ImGui::PushTextWrapPos(0);
        ImGui::TextUnformatted(a.reply.c_str());
        ImGui::PopTextWrapPos();
    }
    if (!a.fileToDelete.empty()) {
        ImGui::Dummy(ImVec2(0, scaled(6)));
        const fs::path target = modFileTarget(modsDir(report), a.fileToDelete);
        std::error_code ec;
        // An empty target, a missing file and a failed check all count as absent, and the button
        // is then disabled.
        const bool present = !target.empty() && fs::exists(target, ec) && !ec;
        const std::string label = present ? "Удалить " + a.fileToDelete : std::string("Мод уже удалён");
        if (ui::button(label.c_str(), ui::Danger, ImVec2(0, 0), ui::icon::trash_2, !present)) {
            // Nothing is deleted here. The name, path and instance are copied for the dialog in
            // draw(), so the file the user confirms is the one whose button was pressed.
            deleteModName = a.fileToDelete;
            deleteModPath = target;
            deleteModInstance = instanceIdOf(report);
            deleteModOpen = true;
        }
    }
}

// The first kChatContext messages are sent along as context and are not shown. A shorter chat
// draws no bubbles.
void CrashesPage::drawChat(const Snapshot& snap) {
    const ui::Palette& pal = ui::palette();
    for (std::size_t i = kChatContext; i < snap.chat.size(); ++i) {
        const ai::ChatMessage& m = snap.chat[i];
        const bool mine = m.role == "user";
        ImGui::Dummy(ImVec2(0, scaled(6)));
        const ImVec2 p = ImGui::GetCursorScreenPos();
        const float a = ImGui::GetContentRegionAvail().x;
        const float b = 0.85f * a;
        // Bubbles take 85% of the width, the user's at the right and others at the left. At a
        // width of 400 a bubble is 340 wide, and the user's starts 60 units in.
        const float x0 = mine ? p.x + a - b : p.x;
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->ChannelsSplit(2);
        dl->ChannelsSetCurrent(1);
        ImGui::SetCursorScreenPos(ImVec2(x0 + scaled(12), p.y + scaled(8)));
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + b - scaled(24));
        ImGui::TextUnformatted(m.content.c_str());
        ImGui::PopTextWrapPos();
        ui::reportLastItem(m.content.c_str(), mine ? "bubble-user" : "bubble-ai");
        // The height is known only after the text has wrapped, so the fill comes second but goes
        // to the lower channel, which the merge puts underneath.
        const float h = ImGui::GetItemRectMax().y - p.y + scaled(6);
        dl->ChannelsSetCurrent(0);
        dl->AddRectFilled(ImVec2(x0, p.y), ImVec2(x0 + b, p.y + h),
                          mine ? ui::colorU32(pal.accentSoft) : ui::colorU32(pal.text, 0.05f), scaled(12));
        dl->ChannelsMerge();
        ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + h));
        ImGui::Dummy(ImVec2(1, 0));
    }
    if (snap.asking) {
        ImGui::Dummy(ImVec2(0, scaled(4)));
        ui::spinner(scaled(7), scaled(2));
        ImGui::SameLine();
        ui::textMuted("ИИ печатает ответ…");
        ui::reportLastItem("ИИ печатает ответ…", "text");
    }
    // A new message or the typing line: the end stays in view for two frames,
    // the second one after the list has measured what was added.
    if (snap.chat.size() != lastChatCount || snap.asking != lastAsking) {
        // Both values are remembered so that the view jumps once for each change. Without them it
        // would be pinned to the end and the user couldn't scroll back.
        lastChatCount = snap.chat.size();
        lastAsking = snap.asking;
        chatScrollFrames = 2;
    }
    if (chatScrollFrames > 0) {
        --chatScrollFrames;
        ImGui::SetScrollHereY(1.0f);
        // Asks for the next frame so that the countdown goes on without waiting for input.
        ui::requestFrames(1);
    }
}

void CrashesPage::drawQuestionRow(const Snapshot& snap) {
    // A question needs a finished analysis and no other answer on its way.
    const bool canAsk = snap.analysis.has_value() && !snap.asking;
    const float buttonWidth = scaled(120);
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
    // Read-only and not hidden, so text typed before an answer started stays visible.
    if (!canAsk) flags |= ImGuiInputTextFlags_ReadOnly;
    // The field and the button go on two lines when less than 160 units would remain beside the
    // button: 120 for it and 8 for the gap, so below 288 in all. drawDetail uses the same test to
    // reserve the height, and the two must agree.
    const bool stacked = questionStacked();
    const bool entered =
        ui::textInput("##q", question, canAsk ? "Спросить ИИ о деталях ошибки…" : "Сначала запустите анализ",
                      ImGui::GetContentRegionAvail().x - (stacked ? 0.0f : buttonWidth + scaled(8)), flags);
    if (!stacked) ImGui::SameLine(0, scaled(8));
    const bool clicked = ui::button("Спросить", ui::Primary, ImVec2(buttonWidth, 0), ui::icon::send,
                                    !canAsk || util::trim(question).empty());
    // Enter can be reported by a read-only field too, so it is checked against canAsk. A disabled
    // button needs no such test.
    if (clicked || (entered && canAsk)) ask();
}

} // namespace

// The class has internal linkage; this function is the way for other code to create the page.
std::unique_ptr<PageBase> makeCrashesPage() { return std::make_unique<CrashesPage>(); }

} // namespace mc
