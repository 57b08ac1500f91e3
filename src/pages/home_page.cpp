// The home page: greeting, the banner with the quick launch and the play
// button (or the running game), the launch progress, the recent instances and
// the summary tiles. What it decides lives in home_model.

#include <algorithm>
#include <cmath>
#include <memory>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "app/small_widgets.h"
#include "app/version_list.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/base/thread_pool.h"
#include "core/files/settings.h"
#include "install/manifest.h"
#include "instances/instance_store.h"
#include "launch/game_session.h"
#include "launch/stats_store.h"
#include "pages/home_model.h"
#include "pages/page_table.h"
#include "ui/async_slot.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace mc {
namespace {

using namespace pages::home;
using ui::scaled;

ImVec2 operator+(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

// The banner's own text: white on the dark themes' deep gradient, the page's ink on the light one.
ImVec4 bannerInk(const ui::Palette& pal) { return pal.dark ? ImVec4(1, 1, 1, 1) : pal.text; }
// The dimmest banner text (captions) is the ink at this alpha.
constexpr float kCaptionAlpha = 0.8f;

// A gradient stop moved away from the ink until its dimmest text reads on it.
ImVec4 bannerStop(const ui::Palette& pal, const ImVec4& c) {
    const ImVec4 ink = bannerInk(pal);
    const ImVec4 away = pal.dark ? ImVec4(0, 0, 0, 1) : ImVec4(1, 1, 1, 1);
    // well over the floor: tinted controls (a danger button) sit on it too
    const float floor = ui::kTextContrast + 2.5f;
    for (int step = 0; step <= 50; ++step) {
        const ImVec4 v = ui::lerpColor(c, away, float(step) / 50);
        if (ui::contrastRatio(ui::over(ui::withAlpha(ink, kCaptionAlpha), v), v) >= floor) return v;
    }
    return away;
}

std::string withGlyph(const char* glyph, const std::string& text) { return std::string(glyph) + "  " + text; }

// Lines of the version list's failure shown in the banner.
constexpr int kErrorLines = 3;

// A banner column's caption with the spacing after it.
float captionHeight() {
    ui::pushFont(ui::fontSemibold, 13);
    const float h = ImGui::GetTextLineHeightWithSpacing();
    ui::popFont();
    return h;
}

// The text wrapped at width, maxLines lines at most, with their spacing.
float linesHeight(const std::string& text, float width, int maxLines = kErrorLines) {
    const float line = ImGui::GetTextLineHeight();
    const float wrapped = ImGui::CalcTextSize(text.c_str(), nullptr, false, width).y;
    const int lines = std::clamp(static_cast<int>(std::lround(wrapped / line)), 1, maxLines);
    return static_cast<float>(lines) * ImGui::GetTextLineHeightWithSpacing();
}

Stored readStored() {
    auto& s = Settings::instance();
    Stored st;
    st.instanceId = s.get<std::string>("classic_selected_instance_id", kNoInstance);
    st.version = s.get<std::string>("mc_version", "");
    st.loader = s.get<std::string>("mc_loader", "vanilla");
    st.loaderVersion = s.get<std::string>("mc_loader_ver", "");
    return st;
}

ImVec4 tileColour(TileColour c) {
    const ui::Palette& p = ui::palette();
    switch (c) {
    case TileColour::Accent: return p.accentText;
    case TileColour::Danger: return p.danger;
    case TileColour::Success: return p.success;
    case TileColour::Info: return p.info;
    }
    return p.accentText;
}

// The statistics are a file read: fetched on the pool whenever what they
// depend on changed: the profile, the newest game, or the instance list,
// which the App reloads once a game's exit (and so its booking) is through.
struct StatsKey {
    std::string profileId;
    const GameSession* game = nullptr;
    std::uint64_t instances = 0;
    bool operator==(const StatsKey&) const = default;
};

class HomePage : public PageBase {
public:
    void draw(App& app) override;
    void onShow(App& app) override;

private:
    bool pickerOpen = false;

    // Derived from the instance store, recomputed when its revision moves.
    std::uint64_t listRevision = ~std::uint64_t(0);
    std::vector<Instance> instances;

    std::shared_ptr<ui::AsyncSlot<nlohmann::json>> stats = std::make_shared<ui::AsyncSlot<nlohmann::json>>();
    std::optional<StatsKey> statsKey;

    void play(App& app, const Instance& instance) { app.launch(instanceLaunchRequest(instance)); }
    void refreshList();
    void refreshStats(App& app, const std::string& profileId);
    void drawBanner(App& app, Choice& choice, const std::vector<std::string>& versionIds,
                    const std::vector<std::string>& versionLabels);
    void drawRunningCard(App& app, const Choice& choice, float width, float height);
    void drawLaunchCard(App& app);
    void drawRecent(App& app);
    void drawTiles();
};

void HomePage::onShow(App&) {
    common::refreshVersions(false);
    // instances made or removed elsewhere; the folder walk stays off the UI thread
    ThreadPool::instance().enqueue([] {
        InstanceStore::instance().load();
        wakeMainThread();
    });
    statsKey.reset();
}

void HomePage::refreshList() {
    auto& store = InstanceStore::instance();
    const std::uint64_t rev = store.revision();
    if (rev == listRevision) return;
    instances = store.list();
    listRevision = rev;
}

void HomePage::refreshStats(App& app, const std::string& profileId) {
    StatsKey key{profileId, app.session.get(), listRevision};
    if (statsKey == key) return;
    statsKey = key;
    ui::runAsync(stats, [profileId] { return StatsStore::instance().profileTime(profileId); });
}

void HomePage::draw(App& app) {
    const std::optional<Profile> profile = app.currentProfile();
    refreshList();
    refreshStats(app, profile ? profile->id : std::string());

    const Stored stored = readStored();
    std::optional<Instance> found;
    for (const Instance& i : instances)
        if (i.id == stored.instanceId) found = i;
    const common::VersionList& versions = common::versions();
    Choice choice = resolve(stored, found, versions.ids, VersionManifest::instance().latestRelease());
    if (choice.forgetInstance) Settings::instance().set<std::string>("classic_selected_instance_id", kNoInstance);

    const std::string subtitle = greeting(profile ? std::optional<std::string>(profile->name) : std::nullopt);
    ui::pageHeader("Главная", subtitle.c_str());

    drawBanner(app, choice, versions.ids, versions.labels);
    if (app.isLaunching()) drawLaunchCard(app);
    drawRecent(app);
    drawTiles();

    std::string picked;
    if (common::drawInstancePicker("##homepick", &pickerOpen, picked, "Выберите сборку для запуска", true))
        Settings::instance().set<std::string>("classic_selected_instance_id", picked);
}

void HomePage::drawBanner(App& app, Choice& choice, const std::vector<std::string>& versionIds,
                          const std::vector<std::string>& versionLabels) {
    const ui::Palette& pal = ui::palette();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;

    const char* const tagline = "Выбирайте версию и отправляйтесь в кубические миры!";
    ui::pushFont(ui::fontBold, 28);
    const float titleH = ImGui::GetTextLineHeight();
    ui::popFont();
    BannerInput in;
    in.width = w;
    in.scale = ui::uiScale();
    in.titleHeight = titleH;
    // without a version list the version column holds a retry instead of a
    // selector, and the reason with the time it was last tried runs across the
    // banner below the columns: the banner grows to hold it
    const bool versionError = !choice.instance && versionIds.empty() && common::versionsUnavailable();
    const std::string errorText = versionError ? common::versionsUnavailableText() : std::string();
    const std::string attempts = versionError ? common::versionsAttemptText() : std::string();
    in.cellHeight = captionHeight() + ImGui::GetStyle().ItemSpacing.y + ImGui::GetFrameHeight();
    const Banner measure = banner(in);  // the widths do not depend on the heights
    in.taglineHeight = ImGui::CalcTextSize(tagline, nullptr, false, w - 2 * measure.pad).y;
    if (versionError)
        in.noteHeight = linesHeight(errorText, measure.noteWidth) +
                        (attempts.empty() ? 0.0f : linesHeight(attempts, measure.noteWidth, 2));
    const Banner b = banner(in);
    const float pad = b.pad, gap = b.gap, playW = b.playWidth, playH = b.playHeight;
    const float cw = b.columnWidth, h = b.height;
    const int perRow = b.perRow;
    const float columnsTop = b.columnsTop, rowStep = b.rowStep;
    const ImVec2 end = pos + ImVec2(w, h);
    const float rounding = scaled(18);

    // background: the accent fading into the window colour
    const float t1 = pal.dark ? 0.05f : 0.4f;
    const float t2 = pal.dark ? 0.55f : 0.85f;
    const ImVec4 stop1 = bannerStop(pal, ui::lerpColor(pal.accent, pal.bg, t1));
    const ImVec4 stop2 = bannerStop(pal, ui::lerpColor(pal.accent, pal.bg, t2));
    const int first = dl->VtxBuffer.Size;
    dl->AddRectFilled(pos, end, IM_COL32_WHITE, rounding);
    ImGui::ShadeVertsLinearColorGradientKeepAlpha(dl, first, dl->VtxBuffer.Size, pos, ImVec2(pos.x + w, pos.y + 1.6f * h),
                                                  ui::colorU32(stop1), ui::colorU32(stop2));
    const ImVec4 ink = bannerInk(pal);
    // the banner's controls sit on its gradient, a drifting square over it at most
    const ImVec4 square(1, 1, 1, 24.0f / 255);
    const ui::SurfaceScope onBanner({stop1, stop2, ui::over(square, stop1), ui::over(square, stop2)});

    // drifting squares; they move with the frames drawn anyway and ask for none,
    // on the ambient clock, so an idle window or rising bubbles leave the page
    // as it is. On whole pixels: at about a pixel a second, most frames match.
    if (Settings::instance().get<bool>("launcher_effects", true)) {
        const float t = static_cast<float>(ui::ambientTime());
        dl->PushClipRect(pos, end, true);
        for (int i = 0; i < 7; ++i) {
            const float x = std::round(pos.x + (0.065f * i + 0.5f) * w + std::sin(0.3f * t + i) * scaled(4));
            const float y =
                std::round(pos.y + (((37 * i) % 7) * 0.055f + 0.07f) * h + std::cos(2.0f * i + 0.25f * t) * scaled(4));
            const float side = scaled(static_cast<float>((13 * i) % 26 + 20));
            dl->AddRectFilled(ImVec2(x, y), ImVec2(x + side, y + side), IM_COL32(255, 255, 255, 12 + 6 * (i % 3)),
                              scaled(5));
        }
        dl->PopClipRect();
    }
    dl->AddRect(pos, end, IM_COL32(255, 255, 255, int(0.08f * 255)), rounding, 0, 1.0f);

    ImGui::SetCursorScreenPos(pos + ImVec2(scaled(28), scaled(24)));
    ImGui::BeginGroup();
    ui::pushFont(ui::fontBold, 28);
    ImGui::TextColored(ink, "Olvane Launcher");
    ui::popFont();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w - 2 * pad);
    ImGui::PushStyleColor(ImGuiCol_Text, ui::withAlpha(ink, kCaptionAlpha));
    ImGui::TextUnformatted(tagline);
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();

    // quick-launch row
    const float x0 = pos.x + pad;
    auto columnAt = [&](int i) {
        return ImVec2(x0 + float(i % perRow) * (cw + gap), pos.y + columnsTop + float(i / perRow) * rowStep);
    };
    auto caption = [&ink](const char* text) {
        ui::pushFont(ui::fontSemibold, 13);
        ImGui::TextColored(ui::withAlpha(ink, kCaptionAlpha), "%s", text);
        ui::popFont();
    };

    ImGui::SetCursorScreenPos(columnAt(0));
    ImGui::BeginGroup();
    caption("Сборка");
    {
        const ImVec2 p = ImGui::GetCursorScreenPos();
        const ImVec2 size(cw, ImGui::GetFrameHeight());
        if (ImGui::InvisibleButton("instsel", size)) pickerOpen = true;
        ui::reportLastItem("Сборка", "selector");
        const bool hovered = ImGui::IsItemHovered();
        if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        const ImVec2 q = p + size;
        dl->AddRectFilled(p, q, ui::colorU32(hovered ? pal.inputHover : pal.input), scaled(9));
        dl->AddRect(p, q, ui::colorU32(pal.border), scaled(9));
        const float ty = p.y + (size.y - ImGui::GetFontSize()) * 0.5f;
        const std::string label = choice.instance ? withGlyph(ui::icon::package, choice.instance->name)
                                                  : withGlyph(ui::icon::pickaxe, "Vanilla (без сборки)");
        const float textEnd = q.x - scaled(24);
        ImGui::RenderTextEllipsis(dl, ImVec2(p.x + scaled(10), ty), ImVec2(textEnd, q.y), textEnd, textEnd,
                                  label.c_str(), nullptr, nullptr);
        if (ImGui::CalcTextSize(label.c_str()).x > textEnd - p.x - scaled(10)) ui::tooltip(label.c_str());
        dl->AddText(ImVec2(q.x - scaled(22), ty), ui::colorU32(pal.textMuted), ui::icon::chevron_down);
    }
    ImGui::EndGroup();

    ImGui::SetCursorScreenPos(columnAt(1));
    ImGui::BeginGroup();
    caption("Версия Minecraft");
    if (choice.instance) {
        int zero = 0;
        ImGui::BeginDisabled();
        ui::combo("##v_inst", &zero, {choice.instance->mcVersion}, cw);
        ImGui::EndDisabled();
    } else if (versionIds.empty()) {
        // the spinner keeps frames coming: only for the first build, not for
        // as long as there is no manifest at all (offline, retried now and then)
        if (!versionError) {
            ui::spinner(scaled(10), scaled(2.5f));
        } else {
            // no list to pick from: a retry where it would be, the reason below the columns
            const float retryW = std::min(ui::buttonWidth("Повторить", ui::icon::rotate_ccw), cw);
            if (ui::button("Повторить", ui::Outline, ImVec2(retryW, 0), ui::icon::rotate_ccw,
                           common::versionsRetrying()))
                common::retryVersions();
        }
    } else {
        int pos = std::max(choice.versionPos, 0);
        if (ui::combo("##ver", &pos, versionLabels, cw, true) && pos >= 0 &&
            pos < static_cast<int>(versionIds.size())) {
            Settings::instance().set<std::string>("mc_version", versionIds[static_cast<std::size_t>(pos)]);
            choice.versionPos = pos;
            choice.playVersion = versionIds[static_cast<std::size_t>(pos)];
        }
    }
    ImGui::EndGroup();

    ImGui::SetCursorScreenPos(columnAt(2));
    ImGui::BeginGroup();
    caption("Загрузчик");
    if (choice.instance) {
        std::string text = common::loaderLabel(choice.instance->loaderType);
        if (!choice.instance->loaderVersion.empty()) text += " " + choice.instance->loaderVersion;
        int zero = 0;
        ImGui::BeginDisabled();
        ui::combo("##l_inst", &zero, {text}, cw);
        ImGui::EndDisabled();
    } else {
        static const std::vector<std::string> labels(kLoaderLabels.begin(), kLoaderLabels.end());
        int pos = choice.loaderPos;
        if (ui::combo("##loader", &pos, labels, cw) && pos >= 0 && pos < static_cast<int>(kLoaderIds.size())) {
            Settings::instance().set<std::string>("mc_loader", kLoaderIds[static_cast<std::size_t>(pos)]);
            Settings::instance().set<std::string>("mc_loader_ver", "");
            choice.loaderPos = pos;
        }
    }
    ImGui::EndGroup();

    if (versionError) {
        ImGui::SetCursorScreenPos(ImVec2(x0, pos.y + b.noteTop));
        ImGui::BeginGroup();
        // at most kErrorLines lines, the last cut with an ellipsis (whole in its tooltip)
        ui::textLines(errorText, b.noteWidth, kErrorLines, ink);
        ui::reportLastItem("Список версий недоступен", "text");
        // a retry that fails again changes the count and the time
        ui::textLines(attempts, b.noteWidth, 2, ui::withAlpha(ink, kCaptionAlpha));
        if (!attempts.empty()) ui::reportLastItem(attempts.c_str(), "text");
        ImGui::EndGroup();
    }

    ImGui::SetCursorScreenPos(ImVec2(pos.x + w - playW - pad, pos.y + b.playTop));
    drawRunningCard(app, choice, playW, playH);
    ImGui::SetCursorScreenPos(ImVec2(pos.x, pos.y + h + scaled(18)));
}

void HomePage::drawRunningCard(App& app, const Choice& choice, float width, float height) {
    if (app.isGameRunning()) {
        const std::shared_ptr<GameSession> game = app.session;
        ImGui::BeginGroup();
        ImGui::TextColored(bannerInk(ui::palette()), "%s", runningText(game->startMs, util::nowMs()).c_str());
        const float bw = 0.5f * width - scaled(5);
        if (ui::button("Консоль", ui::Outline, ImVec2(bw, 0), ui::icon::terminal)) app.navigate(PageConsole);
        ImGui::SameLine(0, scaled(10));
        if (ui::button("Закрыть", ui::Danger, ImVec2(bw, 0), ui::icon::power)) game->kill();
        ImGui::EndGroup();
        return;
    }
    const PlayButton state = playButton(choice, app.isLaunching());
    ui::pushFont(ui::fontBold, 19);
    const bool launching = state == PlayButton::Launching;
    const bool clicked = ui::button(launching ? "Запуск…" : "Играть", ui::Primary, ImVec2(width, height),
                                    launching ? nullptr : ui::icon::play, state != PlayButton::Play);
    ui::popFont();
    if (clicked) app.launch(playRequest(choice, Settings::instance().get<std::string>("mc_loader_ver", "")));
}

void HomePage::drawLaunchCard(App& app) {
    const std::shared_ptr<Job> job = app.launchJob;
    if (!job) return;
    if (ui::beginCard("##launching", ImVec2(0, 0), false, 14)) {
        ui::spinner(scaled(9), scaled(2.5f));
        ImGui::SameLine();
        // the two lines stop short of the cancel button
        const float textWidth = std::max(ImGui::GetWindowWidth() - scaled(130 + 8) - ImGui::GetCursorPosX(), scaled(40));
        ImGui::BeginGroup();
        ui::pushFont(ui::fontSemibold, 0);
        ui::textClipped(job->title(), textWidth);
        ui::popFont();
        ui::textClipped(job->status(), textWidth, ui::palette().textMuted);
        ImGui::EndGroup();
        ImGui::SameLine(ImGui::GetWindowWidth() - scaled(130));
        if (ui::button("Отмена", ui::Ghost, ImVec2(scaled(100), 0))) job->cancel();
        const float progress = job->progress();
        ui::progressBar(progress, ImVec2(-1, scaled(6)), progress < 0);
    }
    ui::endCard();
    ImGui::Dummy(ImVec2(0, scaled(8)));
}

void HomePage::drawRecent(App& app) {
    if (instances.empty()) return;
    const float w = ImGui::GetContentRegionAvail().x;
    ui::sectionTitle("Недавние сборки");
    ImGui::SameLine(ui::contentMaxX() - scaled(90));
    if (ui::link((std::string("Все сборки ") + ui::icon::chevron_right).c_str())) app.navigate(PageInstances);
    ImGui::Dummy(ImVec2(0, scaled(2)));

    // the column rule looks at the width on screen, after scaling
    const float cw = recentCardWidth(w, scaled(14), scaled(260));
    const std::size_t count = recentCount(instances.size(), w, scaled(14), scaled(260));
    const ImVec2 row = ImGui::GetCursorScreenPos();
    const bool launching = app.isLaunching();
    for (std::size_t i = 0; i < count; ++i) {
        const Instance& inst = instances[i];
        const ImVec2 p(row.x + static_cast<float>(i) * (cw + scaled(14)), row.y);
        ImGui::SetCursorScreenPos(p);
        ImGui::PushID(inst.id.c_str());
        if (ui::listItem("card", ImVec2(cw, scaled(88)), false)) app.openInstance(inst.id);
        ImGui::SetCursorScreenPos(p + ImVec2(scaled(14), scaled(14)));
        common::instanceIcon(inst, scaled(60), 12);
        ImGui::SameLine(0, scaled(12));
        ImGui::BeginGroup();
        ui::pushFont(ui::fontSemibold, 0);
        ui::textClipped(inst.name, cw - scaled(150));
        ui::popFont();
        ui::textMuted("%s", inst.mcVersion.c_str());
        common::loaderChip(inst.loaderType);
        ImGui::EndGroup();
        ImGui::SetCursorScreenPos(p + ImVec2(cw - scaled(52), scaled(26)));
        if (ui::iconButton(ui::icon::play, "Играть", scaled(38), ui::Soft, !canPlay(inst, launching))) play(app, inst);
        ImGui::PopID();
    }
    ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + scaled(88)));
    ImGui::Dummy(ImVec2(0, scaled(12)));
}

void HomePage::drawTiles() {
    ui::sectionTitle("Коротко");
    ImGui::Dummy(ImVec2(0, scaled(2)));
    static const nlohmann::json kEmpty = nlohmann::json::object();
    const nlohmann::json& doc = stats->value ? *stats->value : kEmpty;
    const auto all = tiles(doc, instances.size());
    // four in a row where each tile holds its widest value and caption, else
    // two rows of two, else one column; what still does not fit is cut with an ellipsis
    float widest = 0;
    for (const Tile& t : all) {
        ui::pushFont(ui::fontBold, 17);
        widest = std::max(widest, ImGui::CalcTextSize(t.value.c_str()).x);
        ui::popFont();
        ui::pushFont(nullptr, 13);
        widest = std::max(widest, ImGui::CalcTextSize(t.caption).x);
        ui::popFont();
    }
    const float avail = ImGui::GetContentRegionAvail().x, gap = scaled(14);
    const int columns = tileColumns(avail, gap, widest + scaled(90));
    const float tw = (avail - float(columns - 1) * gap) / float(columns);
    const ui::Palette& pal = ui::palette();
    for (int i = 0; i < 4; ++i) {
        const Tile& t = all[static_cast<std::size_t>(i)];
        const ImVec4 colour = tileColour(t.colour);
        ImGui::PushID(i);
        if (ui::beginCard("tile", ImVec2(tw, scaled(84)), false, 14)) {
            const ImVec2 p = ImGui::GetCursorScreenPos();
            ImGui::GetWindowDrawList()->AddRectFilled(p, p + ImVec2(scaled(40), scaled(40)),
                                                      ui::colorU32(colour, 0.15f), scaled(10));
            ImGui::SetCursorScreenPos(p + ImVec2(scaled(12), scaled(11)));
            ui::textColored(t.glyph, colour);
            ImGui::SetCursorScreenPos(p + ImVec2(scaled(52), 0));
            ImGui::BeginGroup();
            ui::pushFont(ui::fontBold, 17);
            ui::textClipped(t.value, tw - scaled(90));
            ui::popFont();
            ui::pushFont(nullptr, 13);
            ui::textClipped(t.caption, tw - scaled(90), pal.textMuted);
            ui::popFont();
            ImGui::EndGroup();
        }
        ui::endCard();
        ImGui::PopID();
        if ((i + 1) % columns != 0)
            ImGui::SameLine(0, gap);
        else if (i < 3)
            ImGui::Dummy(ImVec2(0, scaled(2)));
    }
}

} // namespace

std::unique_ptr<PageBase> makeHomePage() { return std::make_unique<HomePage>(); }

} // namespace mc
