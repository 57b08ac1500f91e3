#include "app/instance_editor.h"

#include <algorithm>
#include <exception>
#include <functional>

#include <imgui.h>

#include "app/app.h"
#include "app/dialog_runner.h"
#include "app/holds.h"
#include "app/instance_editor_model.h"
#include "app/loader_list.h"
#include "app/small_widgets.h"
#include "app/version_list.h"
#include "core/base/log.h"
#include "core/base/ownership.h"
#include "core/base/system.h"
#include "core/base/user_message.h"
#include "core/files/files.h"
#include "instances/instance_store.h"
#include "platform/platform.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace mc::common {

namespace {

using ui::scaled;

// One form for every page: only one editor can be open at a time.
struct Form {
    std::string key;
    std::string pendingIcon;  // UTF-8 path picked since the form was prepared
    std::string pickedJava;   // UTF-8 path from the Java dialog, not yet in the field
    int versionIndex = -1;
    int loaderIndex = 0;
    int loaderVersionIndex = 0;
    // The icon the preview resolved (iconPath looks at the disk), and for which field.
    std::string iconField;
    IconSource iconSrc;
    // Why the last "Создать"/"Сохранить" did not land; the dialog stays open with it.
    std::string error;
};

Form& form() {
    static Form f;
    return f;
}

GLFWwindow* ownerWindow() {
    App* app = App::instance();
    return app ? app->window : nullptr;
}

void reportError(const std::string& text) {
    if (App* app = App::instance()) app->toast(text, 3);
}

// A native file dialog beside the window; `then` gets the choice while the
// same form is open. A cancel, or no dialog here (the dialog layer has told
// the user why), hands on nothing.
void pickFile(const std::string& title, std::vector<platform::FileFilter> filters,
              std::function<void(Form&, const std::string&)> then) {
    app::dialogs::openFile(ownerWindow(), title, std::move(filters),
                           [key = form().key, then = std::move(then)](const std::filesystem::path& chosen) {
                               Form& f = form();
                               if (f.key == key) then(f, util::pathToUtf8(chosen));
                           });
}

void prepare(Form& f, const Instance& instance, bool isNew, const std::string& key) {
    f.key = key;
    f.pendingIcon.clear();
    f.pickedJava.clear();
    f.versionIndex = versionIndex(instance.mcVersion);
    if (f.versionIndex == -1) {
        refreshVersions(false);
        if (isNew && !versions().ids.empty()) f.versionIndex = 0;
    }
    f.loaderIndex = editor::loaderIndexOf(instance.loaderType);
    f.loaderVersionIndex = 0;
    f.iconField.clear();
    f.error.clear();
    f.iconSrc = iconSource(instance);
    f.iconField = instance.icon;
}

void drawIcon(Form& f, const Instance& instance) {
    if (f.iconField != instance.icon) {
        f.iconSrc = iconSource(instance);
        f.iconField = instance.icon;
    }
    ui::Images::Texture* texture = nullptr;
    auto& images = ui::Images::instance();
    if (!f.pendingIcon.empty())
        texture = images.file(util::utf8ToPath(f.pendingIcon), 128);
    else if (f.iconSrc.kind == IconSource::Url)
        texture = images.url(f.iconSrc.url, 128);
    else if (f.iconSrc.kind == IconSource::File && !f.iconSrc.file.empty())
        texture = images.file(f.iconSrc.file, 128);

    const ImVec2 size(scaled(72), scaled(72));
    const ImVec2 corner = ImGui::GetCursorPos();
    ui::image(texture, size, 14, ui::withAlpha(ui::palette().accent, 0.14f), ui::icon::image);
    ImGui::SetCursorPos(corner);
    const bool clicked = ImGui::InvisibleButton("icon", size);
    ui::reportLastItem("icon", "button");
    if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::SetTooltip("%s", "Выбрать иконку");
    }
    if (clicked) {
        pickFile("Иконка сборки", {{"Изображения", "*.png;*.jpg;*.jpeg;*.gif;*.webp"}},
                 [](Form& target, const std::string& chosen) {
                     // Refused now rather than kept as an icon that never shows.
                     if (const std::string problem = ui::imageFileProblem(util::utf8ToPath(chosen)); !problem.empty())
                         reportError(problem);
                     else
                         target.pendingIcon = chosen;
                 });
    }
}

void drawLoaderVersion(Form& f, const Instance& instance, bool isNew, const std::string& gameVersion) {
    const std::string& id = editor::loaderIds()[std::size_t(f.loaderIndex)];
    const std::string& label = editor::loaderLabels()[std::size_t(f.loaderIndex)];
    ui::textMuted("Версия %s", label.c_str());
    if (gameVersion.empty()) {
        // nothing to ask for until a game version is chosen
        ui::textMuted("%s", "Сначала выберите версию Minecraft");
        ui::reportLastItem("Сначала выберите версию Minecraft", "text");
        return;
    }
    const LoaderListState state = loaderListState(id, gameVersion);
    const std::vector<std::string>* list = state.labels;
    if (!list && !state.error.empty()) {
        // a lookup that failed is no answer: it says so and may be asked again
        const std::string text = loaderListFailureText(label, state.error);
        ui::textLines(text, ImGui::GetContentRegionAvail().x, 3, ui::palette().warning);
        ui::reportLastItem(text.c_str(), "text");
        const std::string attempts = attemptText(state.failures, state.lastFailureMs);
        ui::textMuted("%s", attempts.c_str());
        ui::reportLastItem(attempts.c_str(), "text");
        if (ui::button("Повторить##lv", ui::Outline, ImVec2(0, 0), ui::icon::rotate_ccw, state.loading))
            retryLoaderVersions(id, gameVersion);
        return;
    }
    if (!list) {
        ui::spinner(scaled(9), 2.5f);
        ImGui::SameLine();
        ui::textMuted("%s", "Загрузка списка…");
        return;
    }
    if (list->size() < 2) {
        ImGui::PushStyleColor(ImGuiCol_Text, ui::palette().warning);
        ImGui::TextWrapped("Для %s нет версий %s", gameVersion.c_str(), label.c_str());
        ImGui::PopStyleColor();
        return;
    }
    if (!isNew && f.loaderVersionIndex == 0 && !instance.loaderVersion.empty()) {
        const int stored = editor::storedLoaderVersionIndex(*list, instance.loaderVersion);
        if (stored > 0) f.loaderVersionIndex = stored;
    }
    ui::combo("##lv", &f.loaderVersionIndex, *list, -1, true);
}

// No list to pick from (the home page says the same): why, when it was last
// tried, and a retry, instead of a spinner that never ends.
void drawVersionsUnavailable(float width) {
    const std::string text = versionsUnavailableText();
    ui::textLines(text, width, 4, ui::palette().warning);
    ui::reportLastItem(text.c_str(), "text");
    const std::string attempts = versionsAttemptText();
    ui::textClipped(attempts, width, ui::palette().textMuted);
    ui::reportLastItem(attempts.c_str(), "text");
    const float retryWidth = std::min(ui::buttonWidth("Повторить", ui::icon::rotate_ccw), width);
    if (ui::button("Повторить", ui::Outline, ImVec2(retryWidth, 0), ui::icon::rotate_ccw, versionsRetrying()))
        retryVersions();
}

void drawOwnSettings(Instance& instance) {
    ImGui::Dummy(ImVec2(0, scaled(4)));
    ui::textMuted("%s", "ОЗУ для этой сборки (0 = как в настройках)");
    int gb = instance.ramMb / 1024;
    const int maxGb = editor::ramSliderMaxGb(util::totalMemoryBytes());
    if (ui::sliderInt("##ram", &gb, 0, maxGb, editor::ramSliderFormat(gb), -1)) instance.ramMb = gb * 1024;

    ui::textMuted("%s", "Дополнительные аргументы JVM");
    ui::textInput("##jvm", instance.jvmArgs, "-XX:+UseZGC …", -1);

    ui::textMuted("Своя Java (путь к %s, необязательно)", platform::javaExecutableName());
    if (Form& f = form(); !f.pickedJava.empty()) {
        instance.javaPath = std::move(f.pickedJava);
        f.pickedJava.clear();
    }
    ui::textInput("##java", instance.javaPath, "Автоматически (рекомендуется)",
                  ImGui::GetContentRegionAvail().x - scaled(44));
    ImGui::SameLine();
    if (ui::iconButton(ui::icon::folder_open, "Выбрать", 0, ui::Ghost))
        pickFile("Java", {{"Java", "java.exe;javaw.exe;java"}},
                 [](Form& target, const std::string& chosen) { target.pickedJava = chosen; });
}

// Writes the confirmed form into the store; false on failure, its reason then
// in the form (shown above the buttons) and a toast.
bool confirm(Form& f, Instance& instance, bool isNew, const std::string& gameVersion) {
    editor::Choice choice{gameVersion, f.loaderIndex, f.loaderVersionIndex};
    const std::string newLoader = editor::loaderIds()[std::size_t(f.loaderIndex)];
    editor::applyChoice(instance, choice, loaderVersions(newLoader, gameVersion), isNew);
    const std::filesystem::path icon = util::utf8ToPath(f.pendingIcon);
    auto& store = InstanceStore::instance();
    try {
        if (isNew) {
            instance = store.create(instance, icon);
        } else {
            // The instance stays while it is saved; a deletion that runs refuses the save.
            const own::Hold hold = own::tryTake(app::holds::saveInstance(instance.id).list, "Сохранение сборки");
            const Instance form = instance;
            instance = store.update(instance.id, [&form](Instance& r) { editor::copyEditedFields(form, r); });
            if (!f.pendingIcon.empty()) {
                store.setIcon(instance, icon);
                // the caller's record holds what was stored, the imported icon too
                if (auto stored = store.get(instance.id)) instance.icon = stored->icon;
            }
        }
    } catch (...) {
        f.error = userMessageLogged(std::current_exception(), "ui", "instance editor");
        reportError(f.error);
        return false;
    }
    f.error.clear();
    ui::Images::instance().invalidatePrefix(util::pathToUtf8(instance.gameDir()));
    return true;
}

} // namespace

bool drawInstanceEditor(const std::string& popupId, bool* open, Instance& instance, bool isNew) {
    if (!ui::beginModal(popupId.c_str(), open, ImVec2(scaled(520), 0))) return false;
    Form& f = form();
    const std::string key = editor::formKey(instance, isNew);
    if (ImGui::IsWindowAppearing() || key != f.key) prepare(f, instance, isNew, key);

    ui::pushFont(ui::fontBold, 20);
    ImGui::TextUnformatted(isNew ? "Новая сборка" : "Настройки сборки");
    ui::popFont();
    ImGui::Dummy(ImVec2(0, scaled(6)));

    drawIcon(f, instance);
    ImGui::SameLine(0, scaled(14));
    ImGui::BeginGroup();
    ui::textMuted("%s", "Название");
    ui::textInput("##name", instance.name, "Моя сборка", -1);
    ImGui::EndGroup();

    ImGui::Dummy(ImVec2(0, scaled(4)));
    refreshVersions(false);
    const VersionList& list = versions();
    const float half = (ImGui::GetContentRegionAvail().x - scaled(10)) / 2;

    // the list may arrive after the dialog opened: the stored version is chosen then
    if (f.versionIndex == -1 && !list.ids.empty()) {
        f.versionIndex = versionIndex(instance.mcVersion);
        if (f.versionIndex == -1 && isNew) f.versionIndex = 0;
    }
    // Two columns placed by position: a line's text offset would lower the second title.
    const ImVec2 columns = ImGui::GetCursorPos();
    ImGui::BeginGroup();
    ui::textMuted("%s", "Версия Minecraft");
    if (list.ids.empty() && versionsUnavailable()) {
        drawVersionsUnavailable(half);
    } else if (list.ids.empty()) {
        ui::spinner(scaled(9), 2.5f);
        ImGui::Dummy(ImVec2(half, 0));
    } else
        ui::combo("##ver", &f.versionIndex, list.labels, half, true);
    ImGui::EndGroup();
    const float belowFirst = ImGui::GetCursorPosY();
    ImGui::SetCursorPos(ImVec2(columns.x + half + scaled(10), columns.y));
    ImGui::BeginGroup();
    ui::textMuted("%s", "Загрузчик");
    if (ui::combo("##loader", &f.loaderIndex, editor::loaderLabels(), half, false)) f.loaderVersionIndex = 0;
    ImGui::EndGroup();
    ImGui::SetCursorPosY(std::max(belowFirst, ImGui::GetCursorPosY()));

    const std::string gameVersion = editor::chosenVersion(list.ids, f.versionIndex, instance.mcVersion);
    if (f.loaderIndex > 0) drawLoaderVersion(f, instance, isNew, gameVersion);
    if (!isNew) drawOwnSettings(instance);

    ImGui::Dummy(ImVec2(0, scaled(10)));
    if (!f.error.empty()) {
        ui::textLines(f.error, ImGui::GetContentRegionAvail().x, 3, ui::palette().danger);
        ui::reportLastItem(f.error.c_str(), "text");
        ImGui::Dummy(ImVec2(0, scaled(6)));
    }
    const bool valid = editor::formValid(instance.name, gameVersion);
    const float buttonWidth = scaled(130);
    ImGui::SetCursorPosX(ImGui::GetWindowWidth() - 2 * buttonWidth - scaled(32));
    if (ui::button("Отмена", ui::Ghost, ImVec2(buttonWidth, 0))) *open = false;
    ImGui::SameLine();
    bool done = false;
    // while the instance is being deleted its settings are not saved
    std::optional<std::string> holder;
    if (!isNew) holder = app::holds::blocker(app::holds::saveInstance(instance.id));
    if (ui::button(isNew ? "Создать" : "Сохранить", ui::Primary, ImVec2(buttonWidth, 0), nullptr,
                   !valid || holder.has_value()) &&
        valid && !holder && confirm(f, instance, isNew, gameVersion)) {
        *open = false;
        done = true;
        ImGui::CloseCurrentPopup();
    }
    app::holds::holderTooltip(holder);
    ui::endModal();
    return done;
}

} // namespace mc::common
