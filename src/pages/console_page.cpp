// The console page: the output of every game started in this run, live and
// coloured by severity, with a session picker, a level and a text filter,
// automatic scrolling and tools to copy, save, hide the lines so far and
// force-close the game. What it derives lives in console_model.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/app.h"
#include "app/desktop_open.h"
#include "app/dialog_runner.h"
#include "core/base/system.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "launch/game_session.h"
#include "launch/session_registry.h"
#include "pages/console_model.h"
#include "pages/page_table.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace mc {
namespace {

using namespace pages::console;
using ui::scaled;

// Built once from the constant array, because the segmented control and its width measurement are
// given a vector of strings. The reference stays valid for the whole run.
const std::vector<std::string>& levelLabels() {
    static const std::vector<std::string> labels(kLevelLabels.begin(), kLevelLabels.end());
    return labels;
}

// Plain output has no case of its own and takes the muted default, the same colour as debug lines.
ImVec4 kindColour(std::uint8_t kind) {
    const ui::Palette& p = ui::palette();
    switch (kind) {
    case OutputInfo: return p.text;
    case OutputWarning: return p.warning;
    case OutputError: return p.danger;
    case OutputDebug: return p.textMuted;
    default: return p.textMuted;
    }
}

ImVec4 stateColour(int state) {
    const ui::Palette& p = ui::palette();
    if (state == GameSession::Preparing) return p.warning;
    if (state == GameSession::Running) return p.success;
    return p.textMuted;
}

// Draws one session at a time from its View. Each frame draw() settles which session is shown,
// brings the View up to date, and then draws the status, the tools and the log from that same
// data. The flags dirty, refreshed and scrollToEnd carry requests between these steps, and from
// one frame to the next when they are set after the step that reads them.
class ConsolePage final : public PageBase {
public:
    void draw(App& app) override;
    void onShow(App&) override {
        // The session may have gone on while the page was hidden, so the next frame updates the
        // view whatever the revision says and jumps to the newest line.
        dirty = true;
        scrollToEnd = true;
    }

private:
    // Used to find a session again when the weak pointer below no longer leads to a listed one.
    std::string shownVersionId;
    // Tells apart sessions of one version (the same instance started twice).
    std::weak_ptr<GameSession> shownSession;
    // Weak, so the page does not keep an ended session alive. It is only compared with the front
    // of the list to notice a new start.
    std::weak_ptr<GameSession> newestSeen;
    std::string filterText;
    // A copy of the line that was right-clicked. The menu stays open over several frames, and the
    // line may be dropped from the view meanwhile.
    std::string contextLine;
    int level = 0;
    bool autoScroll = true;
    // Asks the next draw to apply the filter and update the view even when the session has no new
    // lines.
    bool dirty = true;
    // The shown lines changed since the log was last drawn; drawLog passes it to follow() and
    // clears it.
    bool refreshed = false;
    bool scrollToEnd = true;
    bool following = true;  // the log stays at its newest line
    float lastScrollY = 0;
    bool killConfirmOpen = false;
    // Number of the first line that may be shown, in the session's own numbering. Earlier lines
    // are hidden here but not removed from the session.
    std::uint64_t clearMark = 0;
    View view;

    // Line numbers belong to one session, so the clear mark and the kept lines of the previous one
    // must go. The fresh View starts at level 0 with no text filter; setting dirty is what makes
    // draw() give it the filters still selected on the page.
    void show(const std::shared_ptr<GameSession>& session) {
        shownVersionId = session->versionId;
        shownSession = session;
        dirty = true;
        scrollToEnd = true;
        clearMark = 0;
        view = View();
    }
    void copyVisible(App& app);
    void saveToFile(App& app, const GameSession& session);
    void drawStatus(const GameSession& session, float width);
    void drawTools(App& app, const GameSession& session, float width);
    void drawLog(App& app);
};

void ConsolePage::copyVisible(App& app) {
    // The View holds whole lines, so what drawLog cuts off for display is still copied.
    ImGui::SetClipboardText(visibleText(view).c_str());
    app.toast("Скопировано строк: " + std::to_string(view.visibleCount()), 0);
}

// The lines visible when the user asked are the ones saved.
void ConsolePage::saveToFile(App& app, const GameSession& session) {
    app::dialogs::saveFile(app.window, "Сохранить лог", saveName(session.instanceName), {{"Лог", "*.log;*.txt"}},
                           [text = visibleText(view)](const std::filesystem::path& target) {
                               // The callback owns the text and captures neither the page nor app,
                               // so it does not depend on either outliving the dialog. It asks for
                               // the App again and writes nothing when there is none.
                               App* a = App::instance();
                               if (!a) return;
                               if (util::writeFileAtomic(target, text))
                                   a->toast("Лог сохранён", 1);
                               else
                                   a->toast("Не удалось сохранить файл", 3);
                           });
}

// The order matters: the session is settled first, the filter controls run next, then the view is
// updated, and only then are the status and the log drawn, so both show the same lines.
void ConsolePage::draw(App& app) {
    std::vector<std::shared_ptr<GameSession>> sessions = SessionRegistry::instance().list();
    // shownIndex and the checks below expect the newest session at the front.
    std::reverse(sessions.begin(), sessions.end());
    // a game started since the last look is the one shown, not the one picked before
    if (!sessions.empty() && sessions.front() != newestSeen.lock()) {
        // Remembered before the switch, so a session picked by hand later stays selected until
        // another game starts.
        newestSeen = sessions.front();
        show(sessions.front());
    }
    // Taken after the possible switch above, so it already names a newly started session. It is
    // null when the session no longer exists, and the version id decides then.
    const std::shared_ptr<GameSession> remembered = shownSession.lock();
    int shown = shownIndex(sessions, remembered.get(), shownVersionId);
    if (shown < 0 && !sessions.empty()) shown = 0;
    // show() throws away the kept lines, so it runs only when the session really differs. Calling
    // it each frame would copy and filter the whole output again every time.
    if (shown >= 0 && sessions[static_cast<std::size_t>(shown)] != remembered)
        show(sessions[static_cast<std::size_t>(shown)]);

    ui::pageHeader("Консоль", "Журнал игры в реальном времени");
    if (shown < 0) {
        ui::emptyState(ui::icon::terminal, "Консоль пуста", "Запустите игру, чтобы увидеть вывод логов здесь.");
        return;
    }

    if (sessions.size() > 1) {
        std::vector<std::string> items;
        items.reserve(sessions.size());
        for (const auto& s : sessions) items.push_back(pickerLabel(*s));
        // The control edits a copy, so shown changes only after the choice has been checked
        // against the list.
        int pick = shown;
        if (ui::combo("##sess", &pick, items, std::min(scaled(260), ImGui::GetContentRegionAvail().x)) &&
            pick != shown && pick >= 0 &&
            pick < static_cast<int>(sessions.size())) {
            shown = pick;
            show(sessions[static_cast<std::size_t>(pick)]);
        }
    }
    // held until the end of the frame
    const std::shared_ptr<GameSession> current = sessions[static_cast<std::size_t>(shown)];

    // each control follows on the line while it fits, else starts the next one
    if (sessions.size() > 1) ui::sameLineOrWrap(ui::segmentedWidth(levelLabels()));
    // A changed level or text only raises dirty here; both filters are applied together below, in
    // the same frame.
    if (ui::segmented("##lvl", levelLabels(), &level)) dirty = true;
    ui::sameLineOrWrap(scaled(200));
    if (ui::searchInput("##f", filterText, "Фильтр…", scaled(200))) dirty = true;
    // The toggle and its caption are two items that must not be separated by a wrap, so their
    // widths and the gap between them are measured as one.
    const float toggleWidth = ImGui::GetFrameHeight() * 1.8f + ImGui::GetStyle().ItemSpacing.x +
                              ImGui::CalcTextSize("Автопрокрутка").x;
    ui::sameLineOrWrap(toggleWidth);
    ui::toggle("##auto", &autoScroll);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Автопрокрутка");

    // the line list first, so that the status line counts what is shown in this frame
    // only what is new is copied and filtered; a new filter goes over the kept lines once
    if (dirty) view.setFilter(level, filterText);
    // The session's revision and next() count the same lines, so they differ when there is output
    // the view has not taken. The dirty case is needed as well: clearing hides lines without
    // adding any.
    if (dirty || static_cast<std::uint64_t>(current->revision.load()) != view.next()) {
        if (view.update(current->linesFrom(view.next()), clearMark)) refreshed = true;
    }
    // Has to come before dirty is cleared. A new filter or session counts as new content, so a
    // follower is taken to the end again.
    if (dirty) refreshed = true;
    // Cleared before the tools are drawn, because the clear button there raises it again for the
    // next frame.
    dirty = false;

    const bool running = current->state.load() == GameSession::Running;
    const float tool = scaled(36), toolGap = scaled(4);
    // Must match what drawTools puts in the row: four buttons, and a fifth for closing while the
    // game runs.
    const float toolsWidth =
        running ? ui::rowWidth({tool, tool, tool, tool, tool}, toolGap) : ui::rowWidth({tool, tool, tool, tool}, toolGap);
    // the status takes what the tools leave, the spacing before them counted
    drawStatus(*current, ui::roomLeftOf(toolsWidth));
    drawTools(app, *current, toolsWidth);
    drawLog(app);

    // The power button only raises killConfirmOpen. The dialog is drawn from here in each frame,
    // and the game is closed only after it is confirmed.
    if (ui::confirmModal("##kill", &killConfirmOpen, "Закрыть игру?",
                         "Процесс Minecraft будет завершён принудительно. Несохранённый прогресс может быть потерян.",
                         "Закрыть", true))
        current->kill();
}

void ConsolePage::drawStatus(const GameSession& session, float width) {
    // One copy of the facts serves both the dot and the text, so the colour and the wording cannot
    // disagree within a frame.
    const StatusFacts facts = statusFacts(session);
    ui::pushFont(nullptr, 13.5f);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddCircleFilled(
        ImVec2(p.x + scaled(4), p.y + ImGui::GetTextLineHeight() * 0.5f + scaled(1)), scaled(4),
        ui::colorU32(stateColour(facts.state)));
    // Drawing into the draw list does not move the cursor, so the text is placed by hand. The dot
    // spans 0 to 8 units and the text starts at 14, which leaves a gap of 6.
    ImGui::SetCursorScreenPos(ImVec2(p.x + scaled(14), p.y));
    const std::string text = statusLine(facts, view.visibleCount());
    // The 14 units before the text come off the width; the lower bound keeps it positive when the
    // tools leave almost no room.
    ui::textClipped(text, std::max(width - scaled(14), scaled(1)), ui::palette().textMuted);
    ui::reportLastItem(text.c_str(), "text");
    ui::popFont();
}

void ConsolePage::drawTools(App& app, const GameSession& session, float width) {
    const bool running = session.state.load() == GameSession::Running;
    if (ui::sameLineRightOrWrap(width)) ImGui::SetCursorPosY(ImGui::GetCursorPosY() - scaled(8));
    const float size = scaled(36);
    if (ui::iconButton(ui::icon::copy, "Скопировать видимые строки", size, ui::Ghost)) copyVisible(app);
    ImGui::SameLine(0, scaled(4));
    if (ui::iconButton(ui::icon::save, "Сохранить в файл", size, ui::Ghost)) saveToFile(app, session);
    ImGui::SameLine(0, scaled(4));
    if (ui::iconButton(ui::icon::folder_open, "Открыть папку логов игры", size, ui::Ghost))
        app::openInDesktop(session.gameDir / "logs");
    ImGui::SameLine(0, scaled(4));
    if (ui::iconButton(ui::icon::rotate_ccw, "Очистить", size, ui::Ghost)) {
        clearMark = static_cast<std::uint64_t>(session.revision.load());
        dirty = true;
    }
    if (running) {
        ImGui::SameLine(0, scaled(4));
        if (ui::iconButton(ui::icon::power, "Принудительно закрыть игру", size, ui::Ghost, false,
                           ui::palette().danger))
            killConfirmOpen = true;
    }
}

void ConsolePage::drawLog(App& app) {
    const ui::Palette& pal = ui::palette();
    // The dark theme mixes card and page background half and half; the light theme darkens the
    // page background by 35% towards black.
    const ImVec4 bg = pal.dark ? ui::lerpColor(pal.card, pal.bg, 0.5f) : ui::lerpColor(pal.bg, ImVec4(0, 0, 0, 1), 0.35f);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, bg);
    // the log's own shade is darker than any card in the light theme
    const ImVec4 grab = ui::scrollbarGrab(pal, {bg});
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrab, grab);
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabHovered, ui::withAlpha(grab, std::min(grab.w + 0.1f, 1.0f)));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, scaled(12));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(scaled(14), scaled(10)));
    // A child window without a border ignores WindowPadding unless AlwaysUseWindowPadding is set,
    // so the padding pushed above needs that flag.
    ImGui::BeginChild("##log", ImVec2(0, 0), false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_HorizontalScrollbar);
    ui::pushFont(ui::fontMono, 13);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 1));
    // Both values are read before this frame's lines are laid out, so the maximum still describes
    // the content of the previous frame.
    const float scrollY = ImGui::GetScrollY();
    const float scrollMax = ImGui::GetScrollMaxY();

    // a screen's worth of characters of the monospaced font, the rest marked
    const float advance = std::max(ImGui::CalcTextSize("M").x, 1.0f);
    // The division counts whole characters and the extra one covers a partly visible column: 1920
    // pixels at 7 per character give 274 + 1 = 275. The advance is kept at 1 or more, so it never
    // divides by zero.
    const auto maxChars = static_cast<std::size_t>(ImGui::GetIO().DisplaySize.x / advance) + 1;

    ImGuiListClipper clipper;
    // Only the rows in sight are laid out. The clipper assumes rows of equal height, which is why
    // the mark of a cut line stays on the same row.
    clipper.Begin(static_cast<int>(view.visibleCount()));
    while (clipper.Step()) {
        for (int r = clipper.DisplayStart; r < clipper.DisplayEnd; ++r) {
            const OutputLine& line = view.visibleLine(static_cast<std::size_t>(r));
            const ShownLine part = shownLine(line.text, maxChars);
            ImGui::PushStyleColor(ImGuiCol_Text, kindColour(line.kind));
            // The head is a slice without a terminating zero, so its end has to be passed.
            ImGui::TextUnformatted(part.head.data(), part.head.data() + part.head.size());
            ImGui::PopStyleColor();
            // The click test refers to the last item drawn, so it must be asked before the mark
            // becomes that item.
            bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Right);
            if (part.hiddenBytes > 0) {
                ImGui::SameLine(0, 0);
                const std::string mark = cutMark(part.hiddenBytes);
                ImGui::PushStyleColor(ImGuiCol_Text, pal.textMuted);
                ImGui::TextUnformatted(mark.c_str());
                ImGui::PopStyleColor();
                clicked = clicked || ImGui::IsItemClicked(ImGuiMouseButton_Right);
            }
            if (clicked) {
                contextLine = line.text;
                ImGui::OpenPopup("##ctx");
            }
        }
    }
    clipper.End();

    // Has to stay inside the same child window as OpenPopup, since ImGui resolves popup names
    // within the current ID scope.
    if (ImGui::BeginPopup("##ctx")) {
        if (ImGui::MenuItem("Копировать строку")) ImGui::SetClipboardText(contextLine.c_str());
        ui::reportLastItem("Копировать строку", "menu");
        if (ImGui::MenuItem("Копировать всё")) copyVisible(app);
        ui::reportLastItem("Копировать всё", "menu");
        ImGui::EndPopup();
    }

    const Follow f = follow(autoScroll, following, scrollY, lastScrollY, scrollMax, refreshed, scrollToEnd);
    following = f.following;
    // Keeps the position from before any scroll requested below. The next frame then sees a move
    // downwards, which does not count as the user scrolling up.
    lastScrollY = scrollY;
    if (f.scroll) {
        // past any end: ImGui clamps it to the maximum of this frame's lines,
        // measured above a horizontal scroll bar
        ImGui::SetScrollY(1e9f);
        app.requestFrames(1);  // the scroll lands in the next frame
    }
    // Both requests are cleared only here, after follow() has used them. When draw() returns early
    // without sessions, they wait for the first log that is drawn.
    refreshed = false;
    scrollToEnd = false;

    // The pops mirror the pushes: spacing and font inside the child, then two style variables and
    // three colours outside it. EndChild is due whatever BeginChild returned.
    ImGui::PopStyleVar();
    ui::popFont();
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(3);
}

} // namespace

// The one name here that other code can link to; the class itself stays in the unnamed namespace.
std::unique_ptr<PageBase> makeConsolePage() { return std::make_unique<ConsolePage>(); }

} // namespace mc
