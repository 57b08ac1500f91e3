/*
 * Draws one page showing the launcher's widgets in three columns, with two dialogs on top, and
 * offers it by name in a table of pages. The whole page is drawn anew on each call; what the
 * widgets change is kept in one shared state object between calls. Buttons in the first column
 * only set flags there, and the page function reads those flags after the columns to show the
 * dialogs.
 */
#include "support/page_shot/gallery.h"

#include <string>
#include <vector>

#include <imgui.h>

#include "ui/fonts.h"
#include "ui/images.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace mc::test::ui {
namespace {

namespace icon = mc::ui::icon;
using mc::ui::scaled;

// Values the widgets read and change. The initial ones decide how the first drawing looks: both
// dialogs closed, the first row selected, the pills partly on. pills needs one entry for each tag
// in listsColumn, which indexes it from 0 to 5.
struct GalleryState {
    bool sound = true, tray = false, confirmOpen = false, modalOpen = false;
    int segment = 1, comboIndex = 0, memory = 4096, selectedRow = 0;
    float opacity = 0.6f;
    std::string name = "Моя сборка", search;
    std::vector<bool> pills{true, false, false, true, false, false};
    int confirmed = 0;
};

// Made on the first call and kept until the process ends, so a change made in one drawing is still
// there in later ones, also when another test draws the page.
GalleryState& state() {
    static GalleryState s;
    return s;
}

// A 96 by 64 gradient made in code, so the page needs no image file. The pixels are computed once;
// the texture is looked up by its key first and made from them only when the lookup finds none.
const mc::ui::Images::Texture* sampleImage() {
    static std::vector<unsigned char> px = [] {
        std::vector<unsigned char> p(96 * 64 * 4);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 96; ++x) {
                // Four bytes a pixel, row after row: x = 2, y = 1 starts at (96 + 2) * 4 = 392.
                // The colours stay within a byte: at x = 95, y = 63 they are 230, 206 and 105.
                unsigned char* q = &p[size_t(y * 96 + x) * 4];
                q[0] = static_cast<unsigned char>(40 + x * 2);
                q[1] = static_cast<unsigned char>(80 + y * 2);
                q[2] = static_cast<unsigned char>(200 - x);
                q[3] = 255;
            }
        return p;
    }();
    auto& images = mc::ui::Images::instance();
    if (auto* t = images.find("gallery:sample")) return t;
    return images.fromPixels("gallery:sample", 96, 64, px.data(), false);
}

// Runs body inside a child window of the given width; height 0 takes what is left of the parent.
// EndChild has to follow BeginChild whatever that returns, so the result is not looked at.
void column(const char* id, float width, const std::function<void()>& body) {
    ImGui::BeginChild(id, ImVec2(width, 0), false, ImGuiWindowFlags_NoScrollbar);
    body();
    mc::ui::endContent();
    ImGui::EndChild();
}

void buttonsColumn(GalleryState& s) {
    mc::ui::sectionTitle("Кнопки");
    mc::ui::button("Играть", mc::ui::Primary, ImVec2(0, 0), icon::play);
    ImGui::SameLine();
    mc::ui::button("Папка", mc::ui::Outline, ImVec2(0, 0), icon::folder_open);
    ImGui::SameLine();
    mc::ui::button("Ещё", mc::ui::Ghost);
    // Only sets the flag. drawGallery reads it after the columns, so the dialog is asked for in
    // the same drawing.
    if (mc::ui::button("Удалить сборку", mc::ui::Danger, ImVec2(0, 0), icon::trash_2)) s.confirmOpen = true;
    ImGui::SameLine();
    mc::ui::button("Готово", mc::ui::Success, ImVec2(0, 0), icon::check);
    ImGui::SameLine();
    mc::ui::button("Мягкая", mc::ui::Soft);
    mc::ui::button("Недоступно", mc::ui::Primary, ImVec2(0, 0), nullptr, true);
    ImGui::SameLine();
    if (mc::ui::button("Открыть окно", mc::ui::Outline)) s.modalOpen = true;
    mc::ui::button("Во всю ширину", mc::ui::Outline, ImVec2(-1, 0), icon::download);
    mc::ui::iconButton(icon::settings, "Настройки");
    ImGui::SameLine();
    mc::ui::iconButton(icon::refresh_cw, "Обновить", 0, mc::ui::Outline);
    ImGui::SameLine();
    mc::ui::iconButton(icon::star, "Избранное", 0, mc::ui::Soft);
    ImGui::SameLine();
    mc::ui::iconButton(icon::x, "Закрыть", 0, mc::ui::Danger);
    ImGui::SameLine();
    mc::ui::iconButton(icon::lock, "Заблокировано", 0, mc::ui::Ghost, true);

    mc::ui::separator(6);
    mc::ui::sectionTitle("Переключатели");
    mc::ui::settingToggle("Звук пузырей", "Короткий звук, когда лопается пузырь", &s.sound);
    mc::ui::settingToggle("Сворачивать в трей", nullptr, &s.tray);
    mc::ui::beginSettingRow("Тема", "Оформление окна лаунчера", scaled(160));
    // Static, so the list is not built again at each drawing. The choice changes comboIndex alone;
    // the page keeps its theme.
    static const std::vector<std::string> themes{"Тёмная", "Полночь", "Графит", "Светлая"};
    mc::ui::combo("theme", &s.comboIndex, themes, scaled(160), true);
    mc::ui::endSettingRow();

    mc::ui::separator(6);
    mc::ui::sectionTitle("Поля и ползунки");
    // Two fields and the spacing between them fill the row: 410 wide with a spacing of 10 gives
    // 200 each.
    const float half = (ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) * 0.5f;
    mc::ui::textInput("##name", s.name, "Название сборки", half);
    ImGui::SameLine();
    mc::ui::searchInput("##search", s.search, "Поиск модов…", half);
    mc::ui::sliderInt("##mem", &s.memory, 1024, 16384, "%d МБ", half);
    ImGui::SameLine();
    mc::ui::sliderFloat("##op", &s.opacity, 0, 1, "%.2f", half);
}

void listsColumn(GalleryState& s) {
    mc::ui::sectionTitle("Карточки и строки");
    mc::ui::beginCard("card", ImVec2(0, 0), false, 16);
    mc::ui::pushFont(mc::ui::fontSemibold, 0);
    ImGui::TextUnformatted("Fabric 1.20.1");
    mc::ui::popFont();
    mc::ui::textMuted("%d модов · %s", 42, mc::ui::formatCount(15300).c_str());
    mc::ui::chip("Fabric", mc::ui::palette().info, false);
    ImGui::SameLine();
    mc::ui::chip("Запущена", mc::ui::palette().success, true);
    ImGui::SameLine();
    mc::ui::chip("Ошибка", mc::ui::palette().danger, false);
    mc::ui::endCard();

    const char* rows[] = {"Выживание", "Творческий мир", "Сервер друзей"};
    for (int i = 0; i < 3; ++i) {
        // Keeps the ids of the rows apart, even if two of them had the same text.
        ImGui::PushID(i);
        // The row's top left corner, taken before listItem moves the cursor. The picture and both
        // texts are then placed from it, on top of the row.
        const ImVec2 p = ImGui::GetCursorScreenPos();
        if (mc::ui::listItem(rows[i], ImVec2(-1, scaled(56)), s.selectedRow == i)) s.selectedRow = i;
        ImGui::SetCursorScreenPos(ImVec2(p.x + scaled(12), p.y + scaled(8)));
        // Only the first row has a texture; the others pass null, so the page shows the widget in
        // both cases.
        mc::ui::image(i == 0 ? sampleImage() : nullptr, ImVec2(scaled(40), scaled(40)), 10,
                      ImVec4(0, 0, 0, 0), icon::image);
        ImGui::SetCursorScreenPos(ImVec2(p.x + scaled(64), p.y + scaled(10)));
        ImGui::TextUnformatted(rows[i]);
        ImGui::SetCursorScreenPos(ImVec2(p.x + scaled(64), p.y + scaled(30)));
        mc::ui::textDim("Последний запуск: вчера");
        // The last text left the cursor inside the row, so it goes back to the left edge at the
        // row's bottom. The 56 must match the height given to listItem, or rows overlap or drift
        // apart. The empty Dummy makes ImGui count the moved position in the layout.
        ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + scaled(56)));
        ImGui::Dummy(ImVec2(0, 0));
        ImGui::PopID();
    }

    mc::ui::separator(6);
    mc::ui::sectionTitle("Выбор");
    static const std::vector<std::string> kinds{"Все", "Моды", "Шейдеры", "Ресурспаки"};
    mc::ui::segmented("kinds", kinds, &s.segment);
    const char* tags[] = {"Оптимизация", "Магия", "Технологии", "Приключения", "Декор", "Утилиты"};
    for (int i = 0; i < 6; ++i) {
        // Whether the next pill still fits has to be settled before it is drawn, hence the width
        // asked for in advance. The first pill has nothing to stand beside.
        if (i > 0) mc::ui::sameLineOrWrap(mc::ui::pillWidth(tags[i]));
        // vector<bool> holds no bool that a pointer could refer to, so the pill gets the value and
        // a click flips it here.
        if (mc::ui::pill(tags[i], s.pills[size_t(i)])) s.pills[size_t(i)] = !s.pills[size_t(i)];
    }

    mc::ui::separator(6);
    mc::ui::sectionTitle("Прогресс");
    mc::ui::progressBar(0.65f);
    mc::ui::progressBar(-1);
    mc::ui::spinner(scaled(10), scaled(2.5f));
    ImGui::SameLine();
    mc::ui::textMuted("Загрузка библиотек…");
}

void textColumn(GalleryState&) {
    mc::ui::sectionTitle("Текст");
    ImGui::TextUnformatted("Обычный текст: съешь же ещё этих мягких булок");
    mc::ui::textMuted("Приглушённый текст %s", "(textMuted)");
    mc::ui::textDim("Тусклый текст");
    mc::ui::textColored("Цветной текст крупнее", mc::ui::palette().warning, 17);
    mc::ui::textClipped("Очень длинное название, которое не помещается в отведённую ширину", scaled(220));
    // The two line breaks alone make three lines, one more than the 2 allowed, so the limit comes
    // into play.
    mc::ui::textLines("Первая строка описания мода.\nВторая строка описания, довольно длинная, чтобы перенестись.\n"
                      "Третья строка не поместится.",
                      scaled(300), 2);
    if (mc::ui::link("Открыть страницу проекта")) {}
    mc::ui::tooltip("Откроется в браузере");
    ImGui::Text("%s %s %s %s %s", icon::house, icon::gamepad_2, icon::users, icon::terminal, icon::bug);
    mc::ui::separator(6);
    mc::ui::emptyState(icon::package, "Здесь пока пусто", "Установите моды из каталога, и они появятся в этом списке");
}

} // namespace

void drawGallery() {
    GalleryState& s = state();
    mc::ui::pageHeader("Галерея", "Все элементы интерфейса в одном месте");
    const float avail = ImGui::GetContentRegionAvail().x;
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    // Three columns with two gaps between them: 920 available and a gap of 10 give 900 / 3 = 300
    // each.
    const float w = (avail - 2 * gap) / 3;
    column("##c1", w, [&] { buttonsColumn(s); });
    ImGui::SameLine();
    column("##c2", w, [&] { listsColumn(s); });
    ImGui::SameLine();
    column("##c3", w, [&] { textColumn(s); });

    // Both dialogs come after the columns and outside their child windows; the state flags are the
    // only link to the buttons that open them.
    if (mc::ui::confirmModal("confirm", &s.confirmOpen, "Удалить сборку?",
                             "Папка сборки со всеми мирами и модами будет удалена без возможности восстановления.",
                             "Удалить", true))
        ++s.confirmed;
    // endModal belongs to a begin that returned true, so it stays inside this block.
    if (mc::ui::beginModal("modal", &s.modalOpen, ImVec2(scaled(460), 0))) {
        mc::ui::pushFont(mc::ui::fontBold, 19);
        ImGui::TextUnformatted("Новая сборка");
        mc::ui::popFont();
        // The same string as the name field in the first column: text typed in one shows in the
        // other.
        mc::ui::textInput("##mname", s.name, "Название");
        // Kept apart from GalleryState; index 2 starts the list at "1.20.1".
        static int version = 2;
        static const std::vector<std::string> versions{"1.21.1", "1.20.4", "1.20.1", "1.16.5", "1.12.2"};
        mc::ui::combo("ver", &version, versions, -1, false);
        // Clears the flag only; the rest of the dialog, endModal included, still runs in this
        // drawing.
        if (mc::ui::button("Создать", mc::ui::Primary, ImVec2(-1, 0))) s.modalOpen = false;
        mc::ui::endModal();
    }
}

// Page names with the functions that draw them. The table is built on the first call and lives
// until the process ends, so callers may keep the reference. A further page needs one more entry
// here.
const std::map<std::string, std::function<void()>>& shotPages() {
    static const std::map<std::string, std::function<void()>> pages{{"gallery", drawGallery}};
    return pages;
}

} // namespace mc::test::ui
