/*
 * Turns instance data into labels, colours, icons and relative times, and combines them in a modal
 * list. The picker draws its rows through instanceIcon, rowText and loaderLabel; instanceIcon in
 * turn asks iconSource where the picture comes from. Resolved icon sources and the picker's copy
 * of the instance list live in function statics without a lock, so both drawing functions belong
 * to one thread.
 */
#include "app/small_widgets.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "core/base/system.h"
#include "core/base/text.h"
#include "install/mod_loaders.h"
#include "instances/instance_store.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace mc::common {

namespace {

constexpr std::int64_t kMinute = 60000;
constexpr std::int64_t kHour = 3600000;
constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t kThirtyDays = 2592000000;

// Title and muted line beside a picker row's icon.
// Two lines beside the row's icon, cut with an ellipsis inset from the row's right edge.
void rowText(const std::string& title, const std::string& muted, float inset) {
    ImGui::SameLine();
    // Measured after SameLine, so this is the space right of the icon; the floor of 1 keeps the
    // width positive in a very narrow row. The group makes the second line start under the first
    // instead of at the window's left edge.
    const float width = std::max(ImGui::GetContentRegionAvail().x - inset, 1.0f);
    ImGui::BeginGroup();
    ui::pushFont(ui::fontSemibold, 0);
    ui::textClipped(title, width);
    ui::popFont();
    ui::textClipped(muted, width, ui::palette().textMuted);
    ImGui::EndGroup();
}

} // namespace

std::string loaderLabel(const std::string& loaderId) { return loaderDisplayName(parseLoaderType(loaderId)); }

ImVec4 loaderColor(const std::string& loaderId) {
    if (loaderId == "fabric") return ImVec4(0.86f, 0.75f, 0.55f, 1);
    if (loaderId == "quilt") return ImVec4(0.75f, 0.45f, 0.95f, 1);
    if (loaderId == "forge") return ImVec4(0.38f, 0.56f, 0.95f, 1);
    if (loaderId == "neoforge") return ImVec4(0.95f, 0.55f, 0.25f, 1);
    return ui::palette().success;
}

void loaderChip(const std::string& loaderId) {
    ui::chip(loaderLabel(loaderId).c_str(), loaderColor(loaderId), false);
}

IconSource iconSource(const Instance& instance) {
    IconSource s;
    if (instance.icon.empty()) return s;
    // The prefix covers https as well; any other non-empty value is resolved by iconPath.
    if (util::startsWith(instance.icon, "http")) {
        s.kind = IconSource::Url;
        s.url = instance.icon;
        return s;
    }
    s.kind = IconSource::File;
    s.file = instance.iconPath();
    return s;
}

const char* instanceGlyph(const std::string& loaderType) {
    return loaderType == "vanilla" ? ui::icon::pickaxe : ui::icon::package;
}

void instanceIcon(const Instance& instance, float size, float rounding) {
    // iconPath looks at the file system: resolve each id and icon once per run.
    static std::map<std::pair<std::string, std::string>, IconSource> sources;
    // The icon is part of the key, so choosing another one resolves afresh under the same id.
    // Entries are not removed, and std::map keeps references to them valid as it grows.
    auto key = std::make_pair(instance.id, instance.icon);
    auto it = sources.find(key);
    if (it == sources.end()) it = sources.emplace(std::move(key), iconSource(instance)).first;
    const IconSource& src = it->second;

    // Stays null for an instance without an icon, and the tinted glyph is drawn in its place.
    ui::Images::Texture* texture = nullptr;
    if (src.kind == IconSource::Url)
        texture = ui::Images::instance().url(src.url, 128);
    else if (src.kind == IconSource::File)
        texture = ui::Images::instance().file(src.file, 128);
    ui::image(texture, ImVec2(size, size), rounding, ui::withAlpha(loaderColor(instance.loaderType), 0.16f),
              instanceGlyph(instance.loaderType));
}

std::string timeAgoAt(std::int64_t t, std::int64_t now) {
    if (t <= 0) return "никогда";
    // A t later than now gives a negative difference and reads as just now. Division drops the
    // remainder: 119999 ms is still 1 minute and 7199999 ms is 1 hour. From exactly thirty days
    // on, the first ten characters of the formatted date are shown instead.
    const std::int64_t d = now - t;
    if (d < kMinute) return "только что";
    if (d < kHour) return std::to_string(d / kMinute) + " мин. назад";
    if (d < kDay) return std::to_string(d / kHour) + " ч. назад";
    if (d < kThirtyDays) return std::to_string(d / kDay) + " дн. назад";
    return util::formatDate(t).substr(0, 10);
}

std::string timeAgo(std::int64_t t) { return timeAgoAt(t, util::nowMs()); }

bool drawInstancePicker(const std::string& popupId, bool* open, std::string& selectedId, const std::string& title,
                        bool allowVanilla) {
    // open must not be null, as the closing paths write through it. When the modal is not drawn,
    // the function leaves before endModal and selectedId keeps its value.
    if (!ui::beginModal(popupId.c_str(), open, ImVec2(ui::scaled(520), ui::scaled(520)))) return false;
    ui::pushFont(ui::fontBold, 19);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(title.c_str());
    ImGui::PopTextWrapPos();
    ui::popFont();
    ImGui::Dummy(ImVec2(0, ui::scaled(4)));

    bool picked = false;
    // Leaves room under the scrolling list for the cancel button, which stays outside the child
    // and so does not scroll away.
    const float listHeight = ImGui::GetContentRegionAvail().y - (ImGui::GetFrameHeightWithSpacing() + ui::scaled(8));
    ImGui::BeginChild("##list", ImVec2(0, listHeight), false);
    const float rowHeight = ui::scaled(56);
    const float iconSize = ui::scaled(36);
    const ImVec2 inset(ui::scaled(12), ui::scaled(10));
    // The clickable item is laid down first, then the cursor returns to its inset corner so that
    // icon and text are drawn over it. endRow then sets the cursor from the saved top, whatever
    // height the contents took: a row of 56 with a step of 64 leaves a gap of 8.
    auto beginRow = [&](const char* id) {
        const ImVec2 top = ImGui::GetCursorScreenPos();
        const bool clicked = ui::listItem(id, ImVec2(-1, rowHeight), false);
        ImGui::SetCursorScreenPos(ImVec2(top.x + inset.x, top.y + inset.y));
        return std::make_pair(top, clicked);
    };
    auto endRow = [&](ImVec2 top) { ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + ui::scaled(kPickerRowStep))); };

    if (allowVanilla) {
        auto [top, clicked] = beginRow("vanilla");
        if (clicked) {
            selectedId = kVanillaInstanceId;
            picked = true;
        }
        ui::image(nullptr, ImVec2(iconSize, iconSize), 8, ui::withAlpha(ui::palette().success, 0.15f),
                  ui::icon::pickaxe);
        rowText("Vanilla (без сборки)", "Общая папка игры", inset.x);
        endRow(top);
    }
    // the store's list read again only when it changed (the UI thread's alone);
    // only the rows on screen are drawn
    static std::uint64_t seenRevision = ~std::uint64_t(0);
    static std::vector<Instance> all;
    // The revision is read before the list, so a change landing between the two calls shows up as
    // a new revision on the next frame and the list is read again. The all-ones start value makes
    // the first call load it.
    if (const std::uint64_t rev = InstanceStore::instance().revision(); rev != seenRevision) {
        seenRevision = rev;
        all = InstanceStore::instance().list();
    }
    ImGuiListClipper clipper;
    // The clipper works out the visible rows from this height alone, so it has to equal the step
    // endRow advances by; otherwise rows would be skipped or misplaced while scrolling.
    clipper.Begin(static_cast<int>(all.size()), ui::scaled(kPickerRowStep));
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const Instance& inst = all[static_cast<std::size_t>(i)];
            // Scopes the row by instance id, so two instances with the same name do not share an
            // ImGui id.
            ImGui::PushID(inst.id.c_str());
            // labelled by name, so tests find the row
            auto [top, clicked] = beginRow((inst.name + "##row").c_str());
            if (clicked) {
                selectedId = inst.id;
                picked = true;
            }
            instanceIcon(inst, iconSize, 8);
            rowText(inst.name, inst.mcVersion + "  •  " + loaderLabel(inst.loaderType), inset.x);
            endRow(top);
            ImGui::PopID();
        }
    }
    clipper.End();
    if (!allowVanilla && all.empty()) {
        ImGui::Dummy(ImVec2(0, ui::scaled(8)));
        ui::textMutedWrapped("Сборок пока нет. Создайте сборку во вкладке «Мои сборки» — шейдеры, моды и "
                             "ресурспаки устанавливаются в неё.");
    }
    ImGui::Dummy(ImVec2(0, 0));  // the last row's extent, for scrolling
    ImGui::EndChild();

    if (ui::button("Отмена", ui::Ghost)) *open = false;
    // Handled after the list is finished, so a click does not skip any of the paired End calls.
    // The popup is closed before endModal because CloseCurrentPopup acts on the popup being drawn.
    // Cancelling only clears open and returns false.
    if (picked) {
        *open = false;
        ImGui::CloseCurrentPopup();
    }
    ui::endModal();
    return picked;
}

} // namespace mc::common
