// The settings page: every control reads its setting each frame and writes it
// back at once; the App's loop saves the file. Tabs: Minecraft, interface, AI,
// system and, for developers, a diagnostics panel. Decisions live in
// settings_model.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>

#include "accounts/ms_endpoints.h"
#include "app/app.h"
#include "app/desktop_open.h"
#include "app/dialog_runner.h"
#include "app/holds.h"
#include "app/version_list.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/save_failures.h"
#include "core/files/settings.h"
#include "install/java_runtimes.h"
#include "instances/data_location.h"
#include "instances/maintenance.h"
#include "multiplayer/server_status.h"
#include "online/ai_client.h"
#include "online/ai_key.h"
#include "online/backend_url.h"
#include "online/machine_id.h"
#include "online/roles.h"
#include "online/updater.h"
#include "pages/page_table.h"
#include "pages/settings_model.h"
#include "platform/sound.h"
#include "platform/tray.h"
#include "ui/async_slot.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace mc {
namespace {

using namespace pages::settings;
using ui::scaled;

// Internal to this file and printed only in the card at the end of the System tab, so editing it
// here changes that text and nothing else in this file.
constexpr const char* kVersion = "2.0.0";

// The argument is in unscaled pixels. ImGui also puts its usual item spacing around the dummy, so
// the visible distance is larger than px.
void gap(float px) { ImGui::Dummy(ImVec2(0, scaled(px))); }

// A section card of width w whose height follows its content; closed by ui::endCard.
void beginSectionCard(const char* id, const char* icon, const char* title, float width) {
    // Opens a card that has to be closed with endSectionCard in the same frame. The id must differ
    // between cards drawn together, and the width stays fixed while the zero height lets the
    // content decide.
    ui::beginCard(id, ImVec2(width, 0), false, 20, ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::TextColored(ui::palette().accentText, "%s", icon);
    ImGui::SameLine();
    ui::pushFont(ui::fontBold, 17);
    ImGui::TextUnformatted(title);
    ui::popFont();
    gap(6);
}

// The card is closed before the gap is added, so the space falls between this card and the next
// one and not inside the card's lower edge.
void endSectionCard() {
    ui::endCard();
    gap(10);
}

// A switch bound to a bool setting.
bool settingToggle(const char* title, const char* description, const char* key, bool def) {
    // The value is fetched anew each frame, so a change made elsewhere shows up by itself. The
    // result is true only in the frame of the flip, which callers use for follow-up work. Where a
    // key is also read directly, as mc_hide_on_launch is, both reads must pass the same default or
    // the switch and the rows depending on it would disagree.
    auto& s = Settings::instance();
    bool value = s.get<bool>(key, def);
    const bool changed = ui::settingToggle(title, description, &value);
    if (changed) s.set<bool>(key, value);
    return changed;
}

bool semiboldText(const char* text) {
    ui::pushFont(ui::fontSemibold, 0);
    ImGui::TextUnformatted(text);
    ui::popFont();
    return true;
}

// A combo over a code/label table bound to a string setting.
void codeCombo(const char* id, const char* key, const char* def, const std::vector<CodeLabel>& table, float width) {
    // The width is taken unscaled and scaled here, so callers pass 220 and not scaled(220). A
    // stored code that is not in the table shows as the first row, but the setting keeps its old
    // value until the user picks something. The table must have at least one row.
    auto& s = Settings::instance();
    int index = indexOf(table, s.get<std::string>(key, def));
    if (ui::combo(id, &index, labelsOf(table), scaled(width))) s.set<std::string>(key, table[index].code);
}

// Most controls keep no state here, because Settings holds it. The members are what has to survive
// between frames: the open tab, the text being typed, results from other threads, the list of Java
// installations and the pending confirmations.
class SettingsPage final : public PageBase {
public:
    void draw(App& app) override;
    void onShow(App& app) override;

private:
    // Serves both as the index into the tab labels and as a Section value, so the labels must keep
    // the order of that enum.
    int section = 0;
    // Text fields need a buffer that lives across frames. These three are filled in onShow only,
    // so what is typed is not replaced by its stored, possibly trimmed form while the page is
    // open.
    std::string jvmArgsEdit;
    std::string aiKeyEdit;
    std::string msClientIdEdit;
    std::shared_ptr<FolderSizes> sizes = std::make_shared<FolderSizes>();
    std::vector<java::Installation> javas;
    // The confirm flags are raised by buttons in the system tab and handed by address to the
    // dialogs in drawModals, so the dangerous work never starts from the button itself.
    bool confirmResetVanilla = false;
    bool confirmResetSettings = false;
    bool confirmClearCache = false;
    bool showAiKey = false;
    // The text on display, moved out of the aiLog slot when a read ends. It stays visible while a
    // newer read is running.
    std::string aiLogText;
    bool aiLogScroll = false;
    // The AI log is read on the pool when its section opens and on "Обновить".
    std::shared_ptr<ui::AsyncSlot<std::string>> aiLog = std::make_shared<ui::AsyncSlot<std::string>>();
    bool aiLogRead = false;  // since the section opened
    // Whether the desktop shows a tray (a bus call): asked on the pool when the page shows.
    std::shared_ptr<ui::AsyncSlot<bool>> tray = std::make_shared<ui::AsyncSlot<bool>>();

    void refreshSizes() { countFolderSizes(sizes); }
    void drawMinecraftSection(float w);
    void drawInterfaceSection(App& app, float w);
    void drawAiSection(App& app, float w);
    void drawSystemSection(App& app, float w);
    void drawDeveloperPanel(App& app, float w);
    void drawModals(App& app);
};

// Loads all that is too slow or too stateful to fetch each frame. It also runs after a settings
// reset, so it must stay safe to call while the page is already on screen.
void SettingsPage::onShow(App&) {
    aiLogRead = false;
    ui::runAsync(tray, [] { return platform::trayAvailable(); });
    auto& s = Settings::instance();
    jvmArgsEdit = s.get<std::string>("mc_jvm_args", "");
    aiKeyEdit = ai::apiKey();
    msClientIdEdit = s.get<std::string>("ms_client_id", "");
    // Listed once per showing, because the Java card walks this list every frame. A runtime
    // installed while the page is open appears only after the next onShow.
    std::vector<java::Installation> found = java::listInstalled();
    refreshSizes();
    javas = std::move(found);
}

void SettingsPage::draw(App& app) {
    ui::pageHeader("Настройки");
    // Either the server role or the local switch opens the developer tab. Turning the local switch
    // off without the role drops the tab on the next frame, and clampSection then moves an open
    // section 4, which no longer has a label, back to 0.
    const bool developer = app.roleDeveloper || Settings::instance().get<bool>("developer_mode_enabled", false);
    const std::vector<std::string> labels = sectionLabels(developer);
    section = clampSection(section, labels.size());
    // Forgetting the read here makes the log load again when the AI tab is next opened. The tab
    // bar below may change section, so leaving the tab is noticed one frame later, which is still
    // before the user can return.
    if (section != Ai) aiLogRead = false;
    ui::segmented("##sec", labels, &section, 0);
    gap(6);

    // Only this child scrolls. The header and the tab bar are drawn before it and stay in place.
    ImGui::BeginChild("##body", ImVec2(0, 0), false, 0);
    // Cards stop growing at 860 scaled pixels, so rows stay readable in a wide window, and they
    // shrink with a narrower one.
    const float w = std::min(scaled(860), ImGui::GetContentRegionAvail().x);
    ImGui::BeginGroup();
    ImGui::PushItemWidth(w);
    switch (section) {
    case Minecraft: drawMinecraftSection(w); break;
    case Interface: drawInterfaceSection(app, w); break;
    case Ai: drawAiSection(app, w); break;
    case System: drawSystemSection(app, w); break;
    case Developer: drawDeveloperPanel(app, w); break;
    }
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    gap(20);
    ui::endContent();
    ImGui::EndChild();
    // Drawn after the child has ended and whichever tab is open, so a dialog does not depend on
    // the section that asked for it.
    drawModals(app);
}

void SettingsPage::drawMinecraftSection(float w) {
    auto& s = Settings::instance();

    beginSectionCard("##mem", ui::icon::cpu, "Память и Java", w);
    // With 16 GiB installed the slider ends at 16384 − 1024 = 15360 MiB. With 2 GiB the difference
    // is 1024, so the lower limit of 2048 applies.
    const std::uint64_t total = util::totalMemoryBytes();
    int ram = s.get<int>("mc_ram_mb", 2048);
    const std::string memDesc =
        "Всего в системе " + util::formatSize(total) + ". Рекомендуется 4–8 ГБ для сборок с модами.";
    ui::beginSettingRow("Выделенная память", memDesc.c_str(), scaled(330));
    // the slider gives way to the figure after it when the row is narrow
    const float ramWidth = std::min(scaled(250), ImGui::GetContentRegionAvail().x - ImGui::CalcTextSize("00,0 ГБ").x -
                                                     ImGui::GetStyle().ItemSpacing.x);
    // The dragged value is snapped only as it is stored, and the next frame reads the snapped one
    // back: 4500 becomes 17 × 256 = 4352.
    if (ui::sliderInt("##ram", &ram, 1024, ramSliderMax(total), "%d МБ", ramWidth))
        s.set<int>("mc_ram_mb", snapRam(ram));
    ImGui::SameLine();
    ui::textMuted("%s", ramGigabytes(ram).c_str());
    ui::endSettingRow();
    settingToggle("Оптимизированные флаги JVM", "G1GC с параметрами Corvel: меньше фризов от сборщика мусора.",
                  "jvm_optimized_flags", true);
    gap(2);
    semiboldText("Дополнительные аргументы JVM");
    if (ui::textInput("##jvm", jvmArgsEdit, "-XX:+UseZGC -Dfile.encoding=UTF-8", w - scaled(40)))
        s.set<std::string>("mc_jvm_args", jvmArgsEdit);
    ui::textMuted("%s", "Применяются ко всем сборкам; у каждой сборки могут быть свои аргументы.");
    endSectionCard();

    // The tray slot is empty until the desktop answers, and empty counts as "available". The hint
    // therefore changes at most once per answer and the page never waits for it.
    beginSectionCard("##launch", ui::icon::play, "Запуск", w);
    // until the desktop has answered, the tray it most likely has
    settingToggle("Скрывать лаунчер при запуске игры", hideOnLaunchHint(!tray->value || *tray->value),
                  "mc_hide_on_launch", false);
    // Read again after the switch above, so the dependent row appears or goes in the same frame.
    // Hiding the row leaves its stored value untouched.
    if (s.get<bool>("mc_hide_on_launch", false))
        settingToggle("Возвращать лаунчер после выхода из игры", nullptr, "mc_reopen_on_close", true);
    settingToggle("Открывать консоль при запуске", "Сразу показывать журнал игры.", "mc_console_popout", false);
    settingToggle("Пропускать обучение",
                  "Отключает подсказки и экран доступности при первом запуске новой версии.",
                  "mc_skip_onboarding", false);
    // Uses ui::settingToggle directly, because the updated local value also decides whether the
    // language row below is drawn.
    bool force = s.get<bool>("mc_force_lang", false);
    if (ui::settingToggle("Принудительный язык игры", "Выставлять язык в options.txt перед каждым запуском.",
                          &force))
        s.set<bool>("mc_force_lang", force);
    if (force) {
        ui::beginSettingRow("Язык", nullptr, scaled(220));
        codeCombo("##lang", "mc_launch_lang", "ru_ru", gameLanguages(), 220);
        ui::endSettingRow();
    }
    endSectionCard();

    beginSectionCard("##vers", ui::icon::layers, "Список версий", w);
    // Collected with |= because it evaluates its right side each time. With || a flipped first
    // switch would keep the later ones from being drawn in that frame.
    bool filtersChanged = false;
    filtersChanged |= settingToggle("Показывать снапшоты", "Тестовые сборки Mojang (25w14a, 26.1-pre1 …).",
                                    "olvane_show_snapshots", false);
    filtersChanged |= settingToggle("Показывать первоапрельские версии",
                                    "Шуточные выпуски: 3D Shareware, 20w14∞, 24w14potato…", "olvane_april_fools",
                                    false);
    filtersChanged |=
        settingToggle("Показывать старые версии", "Alpha и Beta 2009–2011 годов.", "olvane_show_old", false);
    // One refresh after all three switches, since each of them changes which versions belong in
    // the list.
    if (filtersChanged) common::refreshVersions(true);
    endSectionCard();
}

void SettingsPage::drawInterfaceSection(App& app, float w) {
    auto& s = Settings::instance();

    beginSectionCard("##theme", ui::icon::palette, "Оформление", w);
    const std::string theme = s.get<std::string>("launcher_theme", "dark");
    ui::textMuted("%s", "Тема");
    // The first pill must start its own line. Without this flag it would be placed beside the
    // caption above.
    bool firstTheme = true;
    for (const ui::ThemeInfo& t : ui::themes()) {
        // the pills wrap at the card's edge
        if (!firstTheme) ui::sameLineOrWrap(ui::pillWidth(t.label.c_str()), scaled(6));
        firstTheme = false;
        ImGui::PushID(t.id.c_str());
        if (ui::pill(t.label.c_str(), t.id == theme)) {
            // applyTheme takes no argument, so the choice has to be stored before the call. The
            // highlighted pill follows on the next frame, because theme was read before the loop.
            s.set<std::string>("launcher_theme", t.id);
            app.applyTheme();
        }
        ImGui::PopID();
    }
    gap(6);

    ui::textMuted("%s", "Акцентный цвет");
    const std::string accent = s.get<std::string>("launcher_accent", "violet");
    for (const ui::AccentInfo& a : ui::accents()) {
        ImGui::PushID(a.id.c_str());
        // Taken before the button, which moves the cursor. The swatch is painted over the button's
        // area from this position, as the button itself draws nothing.
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        const float side = scaled(30);
        if (ImGui::InvisibleButton("##a", ImVec2(side, side))) {
            s.set<std::string>("launcher_accent", a.id);
            app.applyTheme();
        }
        const bool hovered = ImGui::IsItemHovered();
        if (hovered) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            ImGui::SetTooltip("%s", a.label.c_str());
        }
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const ImVec2 c(pos.x + side / 2, pos.y + side / 2);
        dl->AddCircleFilled(c, scaled(hovered ? 15 : 14), ui::colorU32(a.colour), 32);
        if (a.id == accent) {
            // The ring reaches 3 units beyond the 30-unit button. With the 12-unit spacing,
            // centres are 42 apart, so a ring of 18 next to a hovered swatch of 15 takes 33 and
            // does not touch it.
            dl->AddCircle(c, scaled(18), ui::colorU32(a.colour), 32, scaled(2));
            const ImVec2 g = ImGui::CalcTextSize(ui::icon::check);
            // white on the deep swatches, ink on the light ones (amber, cyan, green)
            const ImVec4 white(1, 1, 1, 1), ink(0.06f, 0.07f, 0.1f, 1);
            const ImVec4 mark = ui::contrastRatio(white, a.colour) >= ui::contrastRatio(ink, a.colour) ? white : ink;
            dl->AddText(ImVec2(c.x - g.x / 2, c.y - g.y / 2), ui::colorU32(mark), ui::icon::check);
        }
        ImGui::PopID();
        ImGui::SameLine(0, scaled(12));
    }
    // Ends the line that the last SameLine in the loop left open. Without it the scale row would
    // start to the right of the swatches.
    ImGui::NewLine();
    gap(8);

    // Rounded and not truncated, because a product such as 109.99999 would otherwise lose a whole
    // percent, and the next edit would start from the wrong step.
    int percent = static_cast<int>(std::lround(s.get<float>("launcher_ui_scale", 1.0f) * 100));
    ui::beginSettingRow("Масштаб интерфейса", "Также Ctrl + колесо мыши или Ctrl + «+» / «−», Ctrl + 0 — сброс.",
                        scaled(260));
    ImGui::PushItemWidth(scaled(260));
    const bool moved = ui::sliderInt("##scale", &percent, 75, 160, "%d%%", scaled(260));
    // Asks about the last item, so it has to follow the slider directly, before any other widget
    // is drawn.
    const bool released = ImGui::IsItemDeactivatedAfterEdit();
    ImGui::PopItemWidth();
    // the interface is rebuilt once, when the slider is let go, not at every step
    if (moved || released) s.set<float>("launcher_ui_scale", percent / 100.0f);
    // Comes after the store, so the rebuild works with the final scale.
    if (released) app.applyTheme();
    ui::endSettingRow();
    if (settingToggle("Анимированные элементы", "Декоративные эффекты на главной.", "launcher_effects", true))
        app.requestFrames(3);
    if (settingToggle("Экономный режим", "Без анимаций — минимум нагрузки на слабых ПК и ноутбуках.", "low_power_ui",
                      false))
        app.applyTheme();
    endSectionCard();

    beginSectionCard("##bubbles", ui::icon::sparkles, "Пузырьки на главной", w);
    settingToggle("Интерактивные пузырьки",
                  "Всплывают на главной, их можно лопать со звуком. В экономном режиме не показываются.",
                  "launcher_balloons_enabled", true);
    if (s.get<bool>("launcher_balloons_enabled", true)) {
        // Stored as a fraction and shown as a percentage: 0.5 appears as 50 and is divided by 100
        // again when written.
        float volume = s.get<float>("launcher_balloons_volume", 0.5f) * 100.0f;
        ui::beginSettingRow("Громкость", "Звук лопания пузырьков.", scaled(260));
        if (ui::sliderFloat("##bvol", &volume, 0, 100, "%.0f%%", scaled(260)))
            s.set<float>("launcher_balloons_volume", volume / 100.0f);
        // The sample plays once, when the slider is let go, and takes the local value, so the user
        // hears the volume just chosen. Playing it on each step would stack sounds during a drag.
        if (ImGui::IsItemDeactivatedAfterEdit()) sound::playPop(volume / 100.0f);
        ui::endSettingRow();

        float interval = s.get<float>("launcher_balloons_frequency", 12.0f);
        // Built from the value before the slider runs, so while dragging the wording can trail the
        // number by one frame. The string must outlive the call, which takes only a pointer into
        // it.
        const std::string format = frequencyFormat(interval);
        ui::beginSettingRow("Частота появления", "Как часто всплывает новый пузырёк.", scaled(260));
        if (ui::sliderFloat("##bfreq", &interval, 0.1f, 30.0f, format.c_str(), scaled(260), true))
            s.set<float>("launcher_balloons_frequency", interval);
        ui::endSettingRow();

        float speed = s.get<float>("launcher_balloons_speed", 1.0f);
        ui::beginSettingRow("Скорость", "Скорость подъёма пузырьков и разлёта брызг.", scaled(260));
        if (ui::sliderFloat("##bspd", &speed, 0.3f, 3.0f, "%.1fx", scaled(260)))
            s.set<float>("launcher_balloons_speed", speed);
        ui::endSettingRow();
    }
    endSectionCard();

    beginSectionCard("##store", ui::icon::puzzle, "Магазин и контент", w);
    settingToggle("Бесконечная прокрутка", "Подгружать результаты при прокрутке вниз.", "store_auto_scroll", true);
    settingToggle("Переводить описания", "Автоматический перевод описаний модов.", "settings-translate-enabled",
                  true);
    if (s.get<bool>("settings-translate-enabled", true)) {
        ui::beginSettingRow("Язык перевода", nullptr, scaled(200));
        codeCombo("##tl", "settings-translate-lang", "ru", translateLanguages(), 200);
        ui::endSettingRow();
    }
    ui::beginSettingRow("Источник по умолчанию", "Где искать моды и сборки.", scaled(230));
    codeCombo("##src", "settings-source-preference", "both", sources(), 230);
    ui::endSettingRow();
    endSectionCard();

    beginSectionCard("##tabs", ui::icon::eye, "Вкладки меню", w);
    ui::textMuted("%s", "Скройте разделы, которыми не пользуетесь.");
    gap(4);
    // One snapshot serves the whole loop. A flipped switch stores a complete new array made from
    // it, so the entries of the other tabs are carried over.
    const nlohmann::json hidden = s.get("launcher_hidden_tabs");
    // SameLine with an offset counts from the window's left edge, so the start of the column has
    // to be remembered before the first row moves the cursor.
    const float left = ImGui::GetCursorPosX();
    const std::vector<CodeLabel>& tabs = hideableTabs();
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        ImGui::PushID(tabs[i].code);
        // Odd entries move to the right half of the line, which gives two columns: 0 and 1 share a
        // row, then 2 and 3. At scale 1 and w = 860 the right column starts (860 − 40) / 2 = 410
        // after the left one.
        if (i % 2 == 1) ImGui::SameLine(left + (w - scaled(40)) / 2);
        // The group makes switch and label one item, so the SameLine of the next entry continues
        // from the pair and not from the label alone.
        ImGui::BeginGroup();
        bool visible = tabVisible(hidden, tabs[i].code);
        if (ui::toggle("##v", &visible))
            s.set("launcher_hidden_tabs", withTabVisible(hidden, tabs[i].code, visible));
        ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(tabs[i].label);
        ImGui::EndGroup();
        ImGui::PopID();
    }
    endSectionCard();
}

void SettingsPage::drawAiSection(App& app, float w) {
    auto& s = Settings::instance();

    beginSectionCard("##ai", ui::icon::sparkles, "Искусственный интеллект", w);
    ui::textMutedWrapped("ИИ анализирует краш-логи и подбирает скины. Без ключа используется бесплатная модель "
                         "Pollinations (лимит — 1 ответ в 30 секунд).");
    gap(6);
    // Read once, so the caption, the link text and the link target agree within a frame. The
    // switch below takes effect in them on the next one.
    const bool deepseek = s.get<bool>("olvane_ai_use_deepseek", false);
    semiboldText(deepseek ? "API-ключ DeepSeek" : "API-ключ Google Gemini");
    // the key is stored protected; only the field shows it in clear, on request
    if (ui::textInput("##key", aiKeyEdit, "Вставьте ключ…", w - scaled(40) - scaled(48),
                      showAiKey ? 0 : ImGuiInputTextFlags_Password))
        ai::setApiKey(util::trim(aiKeyEdit));
    ImGui::SameLine();
    if (ui::iconButton(showAiKey ? ui::icon::eye : ui::icon::lock, showAiKey ? "Скрыть" : "Показать", scaled(36),
                       ui::Ghost))
        showAiKey = !showAiKey;
    // The target can be overridden by a setting for each provider. The address given here is used
    // only when that setting is absent.
    if (ui::link(deepseek ? "Получить ключ DeepSeek" : "Получить бесплатный ключ Gemini"))
        app::openLinkInDesktop(s.get<std::string>(deepseek ? "ai_key_page_deepseek" : "ai_key_page_gemini",
                                                  deepseek ? "https://platform.deepseek.com/api_keys"
                                                           : "https://aistudio.google.com/app/apikey"));
    gap(6);
    settingToggle("Использовать DeepSeek вместо Gemini", "Ключ выше должен быть от DeepSeek.",
                  "olvane_ai_use_deepseek", false);
    settingToggle("Бесплатная модель", "Игнорировать ключ и использовать Pollinations.", "olvane_ai_use_free", false);
    settingToggle("Обход блокировок (DNS-over-HTTPS)", "Помогает, если сервисы ИИ недоступны у вашего провайдера.",
                  "ai_doh_bypass", false);
    endSectionCard();

    beginSectionCard("##ailog", ui::icon::scroll_text, "Журнал активности ИИ", w);
    const std::filesystem::path logPath = ai::errorLogPath();
    // The button stands on the left of || so that it is drawn in each frame, including the first
    // one, when aiLogRead alone would start the read.
    if (ui::button("Обновить", ui::Outline, ImVec2(0, 0), ui::icon::refresh_cw) || !aiLogRead) {
        aiLogRead = true;
        // The path is captured by value because the read outlives this call. A file that cannot be
        // read counts as empty text, which logTail turns into a single blank.
        ui::runAsync(aiLog, [logPath] { return logTail(util::readFile(logPath).value_or("")); });
    }
    // The slot is emptied after the text is taken, so each finished read is handled once and
    // scrolls the view once.
    if (aiLog->value) {
        aiLogText = std::move(*aiLog->value);
        aiLog->value.reset();
        aiLogScroll = true;
    }
    ui::sameLineOrWrap(ui::buttonWidth("Открыть файл", ui::icon::external_link));
    if (ui::button("Открыть файл", ui::Ghost, ImVec2(0, 0), ui::icon::external_link)) app::openInDesktop(logPath);
    ui::sameLineOrWrap(ui::buttonWidth("Очистить", ui::icon::trash_2));
    if (ui::button("Очистить", ui::Ghost, ImVec2(0, 0), ui::icon::trash_2)) {
        // a failed write is not reported: the view is cleared all the same
        (void)util::writeFileAtomic(logPath, "");
        ++aiLog->gen;  // a read still running would bring the old text back
        // The empty note below is drawn only when no read is busy. With the running read disowned,
        // the flag has to be lowered here for the note to appear at once.
        aiLog->busy = false;
        aiLogText.clear();
        app.toast("Журнал ИИ очищен", 0);
    }
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ui::palette().input);
    ImGui::BeginChild("##ailogv", ImVec2(w - scaled(40), scaled(200)), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    // While a read is running the log is not called empty; the previous text, if there is one,
    // stays on screen until the result arrives.
    if (logEmpty(aiLogText) && !aiLog->busy) {
        ui::textMuted("%s", kEmptyLog);
        ui::reportLastItem(kEmptyLog, "text");
    } else {
        ui::pushFont(ui::fontMono, 12.5f);
        // Passed as a range without a format, so percent signs in the log are printed as they are
        // and the text need not be scanned for its end.
        ImGui::TextUnformatted(aiLogText.c_str(), aiLogText.c_str() + aiLogText.size());
        ui::popFont();
    }
    // Must follow the text, because the scroll target is the current cursor position. It happens
    // once per new text; doing it each frame would stop the user from scrolling up.
    if (aiLogScroll) {
        ImGui::SetScrollHereY(1.0f);
        aiLogScroll = false;
    }
    ui::endContent();
    ImGui::EndChild();
    ImGui::PopStyleColor();
    endSectionCard();
}

void SettingsPage::drawSystemSection(App& app, float w) {
    auto& s = Settings::instance();
    // Loaded once per frame, so both size rows switch together from the waiting text to figures,
    // even if the counting thread ends while the tab is being drawn.
    const bool counting = sizes->counting.load();
    const auto sizeText = [counting](std::int64_t bytes) {
        return counting ? std::string("считаем…") : util::formatSize(static_cast<std::uint64_t>(bytes));
    };

    beginSectionCard("##data", ui::icon::hard_drive, "Данные", w);
    const std::string dataDesc = util::pathToUtf8(paths::dataDir()) + "  •  " + sizeText(sizes->dataBytes.load());
    ui::beginSettingRow("Папка лаунчера", dataDesc.c_str(), scaled(300));
    if (ui::button("Открыть", ui::Outline, ImVec2(scaled(140), 0), ui::icon::folder_open))
        app::openInDesktop(paths::dataDir());
    ui::sameLineOrWrap(scaled(150));
    if (ui::button("Переместить…", ui::Ghost, ImVec2(scaled(150), 0))) {
        // The callback may run after this frame, so it captures neither the page nor app. It asks
        // for the App instance when it runs and drops the message if there is none.
        app::dialogs::folder(app.window, "Новая папка данных лаунчера", [](const std::filesystem::path& folder) {
            const MoveOutcome moved = moveDataFolder(folder);
            if (App* a = App::instance()) a->toast(moved.text, moved.kind);
        });
    }
    ui::endSettingRow();
    std::error_code ec;
    // The link is drawn only while a recorded location exists. The test runs each frame, so the
    // link disappears after use, and a file system error counts as no record.
    if (std::filesystem::exists(paths::locationFile(), ec) && !ec && ui::link("Вернуть папку по умолчанию")) {
        // An empty path means the default folder. As with a move, the change counts from the next
        // start, and the toast says so.
        paths::setDataDirLocation({});
        app.toast("После перезапуска будет использована стандартная папка", 0);
    }
    const std::string cacheDesc =
        "Иконки, метаданные, временные файлы  •  " + sizeText(sizes->cacheBytes.load());
    ui::beginSettingRow("Кэш", cacheDesc.c_str(), scaled(160));
    if (ui::button("Очистить", ui::Outline, ImVec2(scaled(160), 0), ui::icon::trash_2)) confirmClearCache = true;
    ui::endSettingRow();
    ui::beginSettingRow("Кэш серверов", "Сохранённые пинги, иконки и MOTD.", scaled(160));
    if (ui::button("Сбросить", ui::Outline, ImVec2(scaled(160), 0))) {
        servers::clearStatusCache();
        app.toast("Кэш серверов очищен", 0);
    }
    ui::endSettingRow();
    ui::beginSettingRow("Сбросить Vanilla",
                        "Удаляет миры, настройки, моды и файлы ванильной игры. Сборки, профили, статистика и Java "
                        "остаются.",
                        scaled(160));
    // off while a game runs or a launch prepares: they use the files it removes
    const auto resetHolder = app::holds::blocker(app::holds::resetVanilla());
    // The button only raises the flag. The same hold is checked again on confirmation, because a
    // game can start while the dialog is open.
    if (ui::button("Сбросить…", ui::Danger, ImVec2(scaled(160), 0), nullptr, resetHolder.has_value()))
        confirmResetVanilla = true;
    app::holds::holderTooltip(resetHolder);
    ui::endSettingRow();
    endSectionCard();

    beginSectionCard("##net", ui::icon::cloud_download, "Загрузки и сеть", w);
    int threads = s.get<int>("download_threads", 48);
    ui::beginSettingRow("Потоки загрузки", "Сколько файлов качать одновременно (HTTP/2).", scaled(260));
    if (ui::sliderInt("##th", &threads, 4, 128, "%d", scaled(260))) s.set<int>("download_threads", threads);
    ui::endSettingRow();
    settingToggle("Скины для офлайн-профилей (authlib-injector)",
                  "Ваш скин видят другие игроки на серверах Olvane и в сетях LAN.", "authlib_injector_enabled", true);
    settingToggle("Анонимная статистика", "Время в лаунчере и игре — помогает развивать проект.", "telemetry_enabled",
                  true);
    settingToggle("Не выходить при закрытии, пока подключена сеть",
                  "Окно спрячется в трей, а где трея нет — свернётся в панель задач; сеть LAN продолжит работать.",
                  "close_to_tray_lan", true);
    endSectionCard();

    beginSectionCard("##java", ui::icon::cpu, "Java", w);
    ui::textMutedWrapped("Нужная версия Java скачивается автоматически (официальные сборки Mojang, при "
                         "недоступности — Eclipse Adoptium). Свою Java можно указать в настройках сборки.");
    gap(4);
    if (javas.empty()) ui::textMuted("%s", "Пока не установлено ни одной Java.");
    for (const java::Installation& j : javas) {
        // The path serves as the id because two installations may have the same version and
        // source, and their folder buttons would then collide.
        ImGui::PushID(util::pathToUtf8(j.java).c_str());
        // Goes up from the executable past its bin folder: /opt/jdk-21/bin/java gives /opt/jdk-21.
        const std::filesystem::path folder = j.java.parent_path().parent_path();
        ui::chip(("Java " + std::to_string(j.major)).c_str(), ui::palette().accentText, false);
        ImGui::SameLine();
        ui::textMuted("%s  •  %s", j.version.c_str(), j.source.c_str());
        ImGui::SameLine();
        // Leaves 50 units for the folder button after the path, but gives the path at least 100,
        // so in a narrow window the button may be pushed out instead of the path vanishing.
        ui::textClipped(util::pathToUtf8(folder), std::max(ImGui::GetContentRegionAvail().x - scaled(50), scaled(100)),
                        ui::palette().textMuted);
        ImGui::SameLine();
        if (ui::iconButton(ui::icon::folder_open, "Открыть папку", scaled(28), ui::Ghost)) app::openInDesktop(folder);
        ImGui::PopID();
    }
    endSectionCard();

    beginSectionCard("##ms", ui::icon::key_round, "Microsoft", w);
    ui::textMutedWrapped("Client ID приложения Azure для входа через Microsoft. Оставьте пустым, чтобы использовать "
                         "встроенный.");
    // Shown as the placeholder, so an empty field tells the user which id is in effect. The named
    // string keeps the pointer valid during the call.
    const std::string builtIn = auth::builtInClientId();
    if (ui::textInput("##msc", msClientIdEdit, builtIn.c_str(), w - scaled(40)))
        s.set<std::string>("ms_client_id", util::trim(msClientIdEdit));
    endSectionCard();

    beginSectionCard("##about", ui::icon::info, "О программе", w);
    ui::pushFont(ui::fontSemibold, 0);
    ImGui::Text("Olvane Launcher %s", kVersion);
    ui::popFont();
    const std::string channel = backend::updateChannel();
    // The temporary strings behind these c_str calls live until the end of the statement, which is
    // long enough for the text to be formatted.
    ui::textMuted("%s  •  %s %s  •  канал обновлений: %s",
                  updater::isInstalled() ? "установленная версия" : "портативная версия", util::osName().c_str(),
                  util::archName().c_str(), channel.c_str());
    gap(4);
    if (ui::button("Проверить обновления", ui::Outline, ImVec2(0, 0), ui::icon::refresh_cw)) app.checkUpdates(true);
    ui::sameLineOrWrap(ui::buttonWidth("Сайт", ui::icon::globe));
    if (ui::button("Сайт", ui::Ghost, ImVec2(0, 0), ui::icon::globe)) app::openLinkInDesktop(backend::baseUrl());
    ui::sameLineOrWrap(ui::buttonWidth("Журнал лаунчера", ui::icon::file_text));
    if (ui::button("Журнал лаунчера", ui::Ghost, ImVec2(0, 0), ui::icon::file_text))
        app::openInDesktop(paths::dataDir() / "launcher_logs");
    ui::sameLineOrWrap(ui::buttonWidth("Сброс окна", ui::icon::monitor));
    if (ui::button("Сброс окна", ui::Ghost, ImVec2(0, 0), ui::icon::monitor)) {
        // At scale 1.5 this gives 1770 × 1080, so the reset window holds the same amount of
        // interface as at scale 1.
        const auto [width, height] = windowResetSize(app.uiScale);
        if (app.window) {
            // Restored first, so that the new size is applied to a normal window and not to a
            // maximised or minimised one.
            glfwRestoreWindow(app.window);
            glfwSetWindowSize(app.window, width, height);
        }
        // Cleared even without a window, so the stored state does not ask for a maximised one
        // again.
        s.set<bool>("window_max", false);
    }
    gap(6);
    if (ui::button("Сбросить все настройки…", ui::Danger)) confirmResetSettings = true;
    endSectionCard();
}

void SettingsPage::drawDeveloperPanel(App& app, float w) {
    beginSectionCard("##dev", ui::icon::wrench, "Панель разработчика", w);
    const std::string hwid = backend::hwid();
    ui::textMuted("HWID: %s", hwid.c_str());
    ImGui::SameLine();
    if (ui::iconButton(ui::icon::copy, "Скопировать", scaled(26), ui::Ghost)) ImGui::SetClipboardText(hwid.c_str());
    ui::textMuted("Роли: %s%s", app.roleDeveloper ? "developer " : "", app.roleBeta ? "beta" : "");
    const std::string server = backend::baseUrl();
    ui::textMuted("Сервер: %s", server.c_str());
    gap(4);
    settingToggle("Режим разработчика (локально)", "Показывать эту вкладку без роли на сервере.",
                  "developer_mode_enabled", false);
    if (ui::button("Папка вылетов", ui::Outline, ImVec2(0, 0), ui::icon::bug)) app::openInDesktop(paths::logsDir());
    ui::sameLineOrWrap(ui::buttonWidth("Последние аргументы запуска", ui::icon::terminal));
    if (ui::button("Последние аргументы запуска", ui::Outline, ImVec2(0, 0), ui::icon::terminal))
        app::openInDesktop(paths::dataDir() / "last_launch_args.txt");
    ui::sameLineOrWrap(ui::buttonWidth("Сохранить настройки", ui::icon::save));
    if (ui::button("Сохранить настройки", ui::Outline, ImVec2(0, 0), ui::icon::save)) {
        // Saves at once instead of waiting for the App's loop, and reports the outcome, which
        // makes a failing settings file visible from here.
        if (Settings::instance().save()) app.toast("Сохранено", 0);
        else app.toastOnce(savefail::problem("settings"), 3);
    }
    gap(4);
    if (ui::button("Тест уведомления", ui::Ghost)) app.toast("Тестовое уведомление", 1);
    ui::sameLineOrWrap(ui::buttonWidth("Тест вылета"));
    if (ui::button("Тест вылета", ui::Ghost)) {
        // A made-up crash, enough to bring up the crash view without a game having run.
        CrashInfo info;
        info.instanceName = "Test";
        info.logExcerpt = "java.lang.RuntimeException: test crash";
        info.exitCode = 1;
        app.showCrash(info);
    }
    endSectionCard();
}

void SettingsPage::drawModals(App& app) {
    // Each dialog is called in every frame with its flag, and the block under it runs only in the
    // frame of confirmation. The checks for running games are made here, at the last moment before
    // files are removed.
    if (ui::confirmModal("##rv", &confirmResetVanilla, "Сбросить Vanilla?",
                         "Будут удалены миры, настройки, моды, ресурспаки, скачанные версии и библиотеки ванильной "
                         "игры.\n\nВаши сборки, профили, статистика и Java останутся нетронутыми.",
                         "Сбросить", true)) {
        // every game and every preparation holds the game files, not only the newest game
        if (app.isGameRunning()) {
            app.toast("Сначала закройте игру", 2);
        } else if (const auto holder = app::holds::blocker(app::holds::resetVanilla())) {
            app.toast(own::BusyError(*holder).what(), 2);
        } else {
            // The hold goes along with the job, so that work needing the same files can be refused
            // while it runs. The removal is in the first callback and the message to the user in
            // the second.
            app.runJob(
                "Сброс Vanilla", app::holds::resetVanilla(), [](Job&) { maint::resetVanilla(); },
                [](Job& job) {
                    // An empty message is taken as success. With a message set, nothing is added
                    // here, so a failure is not followed by a cheerful toast.
                    if (job.message().empty())
                        if (App* a = App::instance()) a->toast("Vanilla сброшена", 1);
                });
        }
    }
    if (ui::confirmModal("##cc", &confirmClearCache, "Очистить кэш?",
                         "Иконки и метаданные будут загружены заново при необходимости.", "Очистить", false)) {
        // Shared by the two callbacks below: the work adds to the text and the closing step shows
        // it. Both run after this function may have returned, so a local string would not do.
        auto told = std::make_shared<std::string>("Кэш очищен");
        app.runJob(
            "Очистка кэша",
            [sizes = sizes, told](Job&) {
                const maint::CacheClearing done = maint::clearCache();
                // Started before the outcome is examined, so the sizes are refreshed even if the
                // clearing ends in the exception below. The captured pointer is used because the
                // page itself may be gone by then.
                countFolderSizes(sizes);
                // a link or a mount kept: only the launcher's own files went there, and the user is told so
                std::vector<std::string> kept;
                for (const auto& f : done.foreign) kept.push_back("«" + util::pathToUtf8(f) + "»");
                // Kept folders do not make the job fail; they only lengthen the message. Two of
                // them appear as «a» и «b» in one sentence.
                if (!kept.empty()) *told += ". В " + util::join(kept, " и ") + " удалены только файлы лаунчера";
                if (done.mounts.empty()) return;
                std::vector<std::string> named;
                for (const auto& m : done.mounts) named.push_back(util::mountLeftText(m));
                // Leftover mounts count as failure. Throwing ends the work here, with all their
                // descriptions joined into one message.
                throw std::runtime_error("Кэш очищен не полностью: " + util::join(named, "; "));
            },
            [told](Job& job) {
                if (job.message().empty())
                    if (App* a = App::instance()) a->toast(*told, 1);
            });
    }
    if (ui::confirmModal("##fr", &confirmResetSettings, "Сбросить настройки?",
                         "Все настройки лаунчера вернутся к значениям по умолчанию. Профили, сборки и миры не "
                         "затрагиваются.",
                         "Сбросить", true)) {
        // The reset comes first because the calls after it depend on the new values. onShow
        // refills the text fields, which would otherwise keep the old text and write it back on
        // the next edit, and the version list follows its filters back to their defaults.
        Settings::instance().resetKeeping(keptOnReset());
        onShow(app);
        app.applyTheme();
        common::refreshVersions(true);
        app.toast("Настройки сброшены", 0);
    }
}

} // namespace

// The only way in from outside, since the class is local to this file. The caller owns the page,
// and its first data arrives with onShow.
std::unique_ptr<PageBase> makeSettingsPage() { return std::make_unique<SettingsPage>(); }

} // namespace mc
