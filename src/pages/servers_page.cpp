// The servers page: the catalogue and the user's servers with live status,
// filters and order, quick join in a remembered instance, the game's own
// server list, favourites and own servers. What it decides lives in servers_model.

#include "pages/servers_page.h"

#include <algorithm>

#include <imgui.h>

#include "app/app.h"
#include "app/holds.h"
#include "app/small_widgets.h"
#include "app/version_list.h"
#include "core/base/plural.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "install/manifest.h"
#include "instances/instance_store.h"
#include "instances/servers_dat.h"
#include "pages/page_table.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace mc {
namespace {

using namespace pages::servers;
using ui::scaled;

// Row height and gap are in unscaled units and pass through scaled() where they are used. The
// clipper in draw and the cursor step at the end of drawRow both rely on their sum, so a row that
// ended at another height would drift from the scroll position.
constexpr float kRowHeight = 74;
constexpr float kRowGap = 8;

ImVec2 operator+(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

// Turns the slot number from pingColourSlot into a colour of the current theme, which keeps the
// model free of UI types. Slot 8 has no case of its own: it and any other number come out muted.
ImVec4 paletteSlot(int slot) {
    const ui::Palette& p = ui::palette();
    switch (slot) {
    case 14: return p.success;
    case 15: return p.warning;
    case 16: return p.danger;
    default: return p.textMuted;
    }
}

class ServersPage final : public PageBase {
public:
    explicit ServersPage(StatusRequests::Query query) : requests(StatusRequests::create(std::move(query))) {}
    void draw(App& app) override;

private:
    // An empty list is the signal to load: draw fills it at the start of the next frame. The rows
    // held by shownRows point into this vector, so it may only be cleared once the rows of the
    // frame are drawn.
    std::vector<Server> servers;
    std::uint64_t serversGen = 0;  // a new list of servers, a new number
    // The favourites, read again only when the settings changed.
    std::set<std::string> favorites;
    std::uint64_t favoritesGen = 0;
    // Starts at the largest value so that the first frame sees a different revision and reads the
    // favourites.
    std::uint64_t settingsSeen = ~std::uint64_t(0);
    ShownRows shownRows;
    std::string search;
    int sortMode = 0;
    int category = 0;
    bool favoritesOnly = false;
    bool onlineOnly = false;
    bool addOpen = false;
    bool instancePickerOpen = false;
    std::string addName, addAddress;
    // where the keyboard goes on the dialog's next frame: 1 the name, 2 the address
    int addFocus = 0;
    bool addTried = false;  // Enter was pressed: an empty address is named too
    // A copy, not a pointer: the instance picker stays open over many frames, and the catalogue
    // may be cleared and loaded again meanwhile.
    Server pendingServer;
    // pingMutex, requested and inFlight: shared with the status tasks
    std::shared_ptr<StatusRequests> requests;

    void drawToolbar();
    // True when the catalogue must be reloaded after this frame.
    bool drawRow(App& app, const Shown& row);
    // With compact set, the version line is left out, as the status then sits under the name where
    // there is room for one line.
    void drawStatus(const Server& s, const std::optional<ServerStatus>& status, ImVec2 at, bool compact);
    void playClicked(App& app, const Server& s);
    void playServer(App& app, const Server& s, const std::string& instanceId);
    void addToGame(App& app, const Server& s, const std::optional<ServerStatus>& status);
    void drawAddDialog();
};

// Runs one frame in a fixed order: toolbar, catalogue, favourites, filtered rows, list, then the
// dialogs. The toolbar comes first so that a changed filter already counts in this frame's rows;
// the dialogs come last because adding a server clears the catalogue.
void ServersPage::draw(App& app) {
    ui::pageHeader("Серверы", "Каталог серверов, избранное и быстрый вход");
    drawToolbar();

    if (servers.empty()) {
        servers = mc::servers::loadServers();
        // The rows are made again only when the key differs, and their pointers died with the old
        // list, so a fresh list must always get a new number.
        ++serversGen;
    }
    // the revisions before the reads: a change in between is read again next frame
    if (const std::uint64_t rev = Settings::instance().revision(); rev != settingsSeen) {
        settingsSeen = rev;
        // The revision moves for any setting, but favoritesGen only when the set itself differs.
        // Changing an unrelated setting therefore costs one comparison and does not filter and
        // sort the list again.
        if (std::set<std::string> now = favoriteSet(mc::servers::favorites()); now != favorites) {
            favorites = std::move(now);
            ++favoritesGen;
        }
    }
    shownRows.update(servers,
                     {serversGen, favoritesGen, mc::servers::statusCacheRevision(),
                      Filter{search, category, favoritesOnly, onlineOnly}, sortMode},
                     favorites, [](const std::string& a) { return mc::servers::cachedStatus(a); });
    const std::vector<Shown>& shown = shownRows.rows();

    ui::textMuted("%s", util::countNoun(static_cast<std::int64_t>(shown.size()), "сервер", "сервера", "серверов").c_str());

    bool reload = false;
    // a few whole rows at least: on a low window the page scrolls down to them
    const float listHeight = std::max(ImGui::GetContentRegionAvail().y, scaled(3 * (kRowHeight + kRowGap)));
    if (ImGui::BeginChild("##list", ImVec2(0, listHeight), false)) {
        // Only the rows in view are drawn, and since drawRow is what asks for a status, servers
        // scrolled out of sight are not queried. The clipper is given a fixed pitch, so it need
        // not measure a row first.
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(shown.size()), scaled(kRowHeight + kRowGap));
        while (clipper.Step())
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
                reload |= drawRow(app, shown[static_cast<std::size_t>(i)]);
        clipper.End();
        ui::endContent();
    }
    ImGui::EndChild();
    // the rows above still pointed into the catalogue
    if (reload) servers.clear();

    // Drawn after the list because a successful add clears the catalogue; by now nothing in this
    // frame reads the rows any more.
    drawAddDialog();

    std::string picked;
    const std::string title = "В какой сборке играть на «" + pendingServer.name + "»?";
    if (common::drawInstancePicker("##srvinst", &instancePickerOpen, picked, title, true)) {
        auto& settings = Settings::instance();
        // The choice is stored before the launch, so it is remembered however the launch goes, and
        // the next click on play for this address skips the picker. The whole setting is read and
        // written back, since it holds the choices for the other addresses too.
        settings.set(kServerInstancesKey, remember(settings.get(kServerInstancesKey), pendingServer.address, picked));
        playServer(app, pendingServer, picked);
    }
}

// The controls write straight into the page's fields; draw gathers those into the filter key
// afterwards, so no change handler is needed here.
void ServersPage::drawToolbar() {
    if (ui::button("Добавить сервер", ui::Primary, ImVec2(0, 0), ui::icon::plus)) {
        addName.clear();
        addAddress.clear();
        addOpen = true;
        addFocus = 1;
        addTried = false;
    }
    // each control follows on the line while it fits, else starts the next one
    const float searchWidth = std::min(scaled(260), ImGui::GetContentRegionAvail().x);
    ui::sameLineOrWrap(searchWidth);
    ui::searchInput("##q", search, "Название или IP…", searchWidth);
    ui::sameLineOrWrap(scaled(170));
    // The index chosen in the combo is the sortMode handed to the model, so the order of the
    // labels is part of its meaning.
    static const std::vector<std::string> sortLabels(kSortLabels.begin(), kSortLabels.end());
    ui::combo("##sort", &sortMode, sortLabels, scaled(170));
    // Measures the switch, the gap and the label together before drawing either, so the pair wraps
    // to the next line as one and the label is not parted from its switch.
    auto switchWithLabel = [](const char* id, bool* value, const char* label, float spacing) {
        ui::sameLineOrWrap(ImGui::GetFrameHeight() * 1.8f + ImGui::GetStyle().ItemSpacing.x + ImGui::CalcTextSize(label).x,
                           spacing);
        ui::toggle(id, value);
        ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(label);
    };
    switchWithLabel("##fav", &favoritesOnly, "Избранное", -1);
    switchWithLabel("##onl", &onlineOnly, "Только онлайн", scaled(16));
    ImGui::Dummy(ImVec2(0, scaled(2)));

    // The category is the index into kCategoryLabels, so moving a label changes what it filters.
    // The first pill asks for no shared line and thereby starts the row.
    for (int i = 0; i < static_cast<int>(kCategoryLabels.size()); ++i) {
        const char* label = kCategoryLabels[static_cast<std::size_t>(i)];
        if (i > 0) ui::sameLineOrWrap(ui::pillWidth(label), scaled(6));
        if (ui::pill(label, i == category)) category = i;
    }
    ImGui::Dummy(ImVec2(0, scaled(4)));
}

// Draws one row at absolute positions worked out from its top-left corner. Returns true when the
// server was removed, leaving it to draw to clear the list, because the row still refers into it.
bool ServersPage::drawRow(App& app, const Shown& row) {
    const Server& s = *row.server;
    const std::optional<ServerStatus>& status = row.status;
    const ui::Palette& pal = ui::palette();
    bool reload = false;

    // The widgets of every row share ids such as "##more"; the address on the id stack keeps them
    // apart.
    ImGui::PushID(s.address.c_str());
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    const float h = scaled(kRowHeight);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const bool hovered = ImGui::IsMouseHoveringRect(p, p + ImVec2(w, h), true);
    dl->AddRectFilled(p, p + ImVec2(w, h), ui::colorU32(hovered ? pal.cardHover : pal.card), scaled(12));

    // Called on every frame the row is visible. That is cheap, because request refuses an address
    // already asked; a row refused because kMaxInFlight are outstanding simply tries again on a
    // later frame.
    if (wantsStatus(status, util::nowMs())) requests->request(s.address);

    // icon
    ImGui::SetCursorScreenPos(p + ImVec2(scaled(12), scaled(13)));
    const ui::Images::Texture* tex = nullptr;
    // Without a status or an icon tex stays null, and the image call below has the server glyph to
    // fall back on.
    if (status && !status->icon.empty()) tex = ui::Images::instance().memory("srv:" + s.address, status->icon, 64);
    ui::image(tex, ImVec2(scaled(48), scaled(48)), 8, ImVec4(0, 0, 0, 0), ui::icon::server);

    // Right to left: play, the icon buttons (in a "…" menu when the row is
    // narrow), the status column (under the name when there is no room).
    const float buttonSize = scaled(38), step = scaled(42);
    // The user's own servers have a fourth button, for removal.
    const int icons = s.custom ? 4 : 3;
    const float textX = p.x + scaled(12 + 48 + 12);
    // At scale 1 with p.x 0 and three icons, a width of 800 gives textX 72 and playX 688. That
    // leaves 688 - 126 - 72 = 490, so the icons stay out, iconsX is 562, the status fits beside
    // (320) and the text gets 308. At width 500 playX is 388 and only 190 is left: the icons go
    // into the menu, iconsX is 346, the status moves under the name (104) and the text gets 262.
    const float playX = p.x + w - scaled(12 + 100);
    const bool iconsInMenu = playX - step * float(icons) - textX < scaled(260);
    const float iconsX = playX - step * float(iconsInMenu ? 1 : icons);
    const bool statusBeside = iconsX - scaled(170) - textX >= scaled(200);
    const float textWidth = (statusBeside ? iconsX - scaled(170) : iconsX) - textX - scaled(12);

    // name, address and the message of the day (or the status)
    ImGui::SameLine(0, scaled(12));
    ImGui::BeginGroup();
    ui::pushFont(ui::fontSemibold, 0);
    // Measured in the font it is drawn with below, as is the address; otherwise the widths would
    // not match.
    const float nameWidth = ImGui::CalcTextSize(s.name.c_str()).x;
    ui::popFont();
    ui::pushFont(nullptr, 13);
    const float addressWidth = ImGui::CalcTextSize(s.address.c_str()).x;
    ui::popFont();
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // When both do not fit, the address keeps at most 45% of the width and the name gets the rest.
    // With textWidth 300, spacing 8, name 250 and address 200, the address is held to 135 and the
    // name to 157. The floor of 1 keeps the width positive on a very narrow row.
    const float nameRoom = nameWidth + spacing + addressWidth <= textWidth
                               ? nameWidth
                               : std::max(textWidth - spacing - std::min(addressWidth, 0.45f * textWidth), 1.0f);
    ui::pushFont(ui::fontSemibold, 0);
    ui::textClipped(s.name, nameRoom);
    ui::popFont();
    ImGui::SameLine();
    ui::pushFont(nullptr, 13);
    ui::textClipped(s.address, std::max(textWidth - nameRoom - spacing, 1.0f), pal.textMuted);
    // The message of the day and the compact status share the same place under the name, so only
    // one of them is drawn.
    if (statusBeside) ui::textClipped(motdLine(s, status), std::max(textWidth, 1.0f), pal.textMuted);
    ui::popFont();
    ImGui::EndGroup();
    if (!statusBeside) drawStatus(s, status, ImVec2(textX, p.y + scaled(38)), true);

    // Centres the 38-unit buttons in the row: (74 - 38) / 2 = 18 from the top.
    const float by = p.y + scaled(kRowHeight - 38) / 2;
    ImGui::SetCursorScreenPos(ImVec2(playX, by));
    if (ui::button("Играть", ui::Primary, ImVec2(scaled(100), buttonSize), ui::icon::play, app.isLaunching()))
        playClicked(app, s);

    // The set holds lower-cased addresses, so the lookup must lower-case too or a favourite typed
    // with capitals would not be found.
    const bool favourite = favorites.count(util::toLower(s.address)) > 0;
    const char* favouriteLabel = favourite ? "Убрать из избранного" : "В избранное";
    // Both this and remove are shared by the menu and the icon buttons, so the two layouts act
    // alike.
    auto copyAddress = [&] {
        ImGui::SetClipboardText(s.address.c_str());
        app.toast("IP скопирован: " + s.address, 0);
    };
    auto remove = [&] {
        mc::servers::removeCustom(s.address);
        // Only noted here: s refers into the catalogue and is still read further down, for the
        // status column.
        reload = true;
    };
    if (iconsInMenu) {
        ImGui::SetCursorScreenPos(ImVec2(iconsX, by));
        if (ui::iconButton(ui::icon::ellipsis, "Ещё", buttonSize, ui::Ghost)) ImGui::OpenPopup("##more");
        if (ImGui::BeginPopup("##more")) {
            if (ImGui::MenuItem("Добавить в список серверов игры")) addToGame(app, s, status);
            ui::reportLastItem("Добавить в список серверов игры", "menu");
            if (ImGui::MenuItem(favouriteLabel)) mc::servers::setFavorite(s.address, !favourite);
            ui::reportLastItem(favouriteLabel, "menu");
            if (ImGui::MenuItem("Скопировать IP")) copyAddress();
            ui::reportLastItem("Скопировать IP", "menu");
            if (s.custom) {
                if (ImGui::MenuItem("Удалить")) remove();
                ui::reportLastItem("Удалить", "menu");
            }
            ImGui::EndPopup();
        }
    } else {
        float x = playX;
        // Steps leftwards from the play button, so the first icon sits next to it and the last one
        // ends up at iconsX. The number of calls has to agree with icons above, or the buttons
        // would run into the text or the status.
        auto nextIcon = [&] {
            x -= step;
            ImGui::SetCursorScreenPos(ImVec2(x, by));
        };
        nextIcon();
        if (ui::iconButton(ui::icon::plus, "Добавить в список серверов игры", buttonSize, ui::Ghost))
            addToGame(app, s, status);
        nextIcon();
        if (ui::iconButton(ui::icon::star, favouriteLabel, buttonSize, ui::Ghost, false,
                           favourite ? pal.warning : ImVec4(0, 0, 0, 0)))
            mc::servers::setFavorite(s.address, !favourite);
        nextIcon();
        if (ui::iconButton(ui::icon::copy, "Скопировать IP", buttonSize, ui::Ghost)) copyAddress();
        if (s.custom) {
            nextIcon();
            if (ui::iconButton(ui::icon::trash_2, "Удалить", buttonSize, ui::Ghost, false, pal.danger)) remove();
        }
    }

    if (statusBeside) drawStatus(s, status, ImVec2(iconsX - scaled(170), p.y + scaled(16)), false);

    // the row pitch is exactly height + gap, as the clipper counts it
    ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + scaled(kRowHeight + kRowGap) - ImGui::GetStyle().ItemSpacing.y));
    // The item has no height, so it moves the cursor on by ItemSpacing.y alone, which was taken
    // off just above. The next row thus starts 74 + 8 = 82 scaled units below this one.
    ImGui::Dummy(ImVec2(1, 0));
    ImGui::PopID();
    return reload;
}

// Tells three states apart: an online answer, an answer that is offline or unknown, and no answer
// yet, which shows the spinner whether the query is running or still waiting for a free slot.
void ServersPage::drawStatus(const Server& s, const std::optional<ServerStatus>& status, ImVec2 at, bool compact) {
    const ui::Palette& pal = ui::palette();
    ImGui::SetCursorScreenPos(at);
    ImGui::BeginGroup();
    if (status && status->online) {
        const std::string ping = std::string(ui::icon::signal) + " " + pingText(status->pingMs);
        ImGui::TextColored(paletteSlot(pingColourSlot(status->pingMs)), "%s", ping.c_str());
        ImGui::SameLine();
        ImGui::TextColored(pal.textMuted, "%s %d/%d", ui::icon::users, status->playersOnline, status->playersMax);
    } else if (status) {
        // unknown: nothing could be asked, and "offline" would not be true
        const char* text = status->unknown ? kUnknownStatus : "Офлайн";
        ui::chip(text, status->unknown ? pal.textMuted : pal.danger, false);
        ui::reportLastItem(text, "chip");
    } else {
        ui::spinner(scaled(7), scaled(2));
        ImGui::SameLine();
        ImGui::TextColored(pal.textMuted, "пинг…");
    }
    if (!compact) {
        ui::pushFont(nullptr, 12.5f);
        // Clipped to 160 so that 10 units stay free before the icons in the 170-unit column.
        ui::textClipped(versionLine(s, status), scaled(160), pal.textMuted);
        ui::popFont();
    }
    ImGui::EndGroup();
}

// Launches at once when an instance is remembered for the address. Otherwise it only opens the
// picker, and draw carries on from there with pendingServer once something is picked.
void ServersPage::playClicked(App& app, const Server& s) {
    if (auto id = rememberedInstance(Settings::instance().get(kServerInstancesKey), s.address)) {
        playServer(app, s, *id);
        return;
    }
    pendingServer = s;
    instancePickerOpen = true;
}

void ServersPage::playServer(App& app, const Server& s, const std::string& instanceId) {
    // kVanilla stands for the shared folder and is no id in the instance store, so it has to be
    // handled before the lookup below.
    if (instanceId == kVanilla) {
        std::string version = Settings::instance().get<std::string>("mc_version", "");
        // the version list loads the manifest (first from its copy on disk): the latest release comes with it
        if (version.empty()) {
            common::versions();
            version = VersionManifest::instance().latestRelease();
        }
        app.launch(vanillaJoin(s, version));
        return;
    }
    // A remembered id can outlive its instance, so a failed lookup ends in a message instead of a
    // launch.
    const std::optional<Instance> instance = InstanceStore::instance().get(instanceId);
    if (!instance) {
        app.toast("Сборка не найдена", 3);
        return;
    }
    app.launch(instanceJoin(s, *instance));
}

// Writes the server into the servers.dat of the instance remembered for it, or of the shared
// folder when none is; unlike play it does not open the picker.
void ServersPage::addToGame(App& app, const Server& s, const std::optional<ServerStatus>& status) {
    const std::string id =
        rememberedInstance(Settings::instance().get(kServerInstancesKey), s.address).value_or(kVanilla);
    // a remembered instance that is gone has no game folder to write into
    if (id != kVanilla && !InstanceStore::instance().get(id)) {
        app.toast("Сборка не найдена", 3);
        return;
    }
    // not under an export or a removal of the instance
    std::string refusal;
    // Kept in a named local so that it lasts through the write below. An empty hold means it was
    // refused, with the reason in refusal.
    const own::Hold hold = app::holds::takeNow(app::holds::changeFile(id, "servers.dat"), "Добавление сервера", refusal);
    if (hold.empty()) {
        app.toast(refusal, 2);
        return;
    }
    // The server's icon goes along if a status has arrived; without one an empty text is passed
    // and the entry is still written.
    if (addServerToServersDat(paths::instanceDir(id), s.name, s.address, status ? status->iconDataUrl : ""))
        app.toast("Сервер добавлен в игру", 1);
    else
        app.toast("Не удалось записать список серверов игры", 3);
}

// Everything from reading the fields to saving happens within one frame, so the button and Enter
// are judged by the same text and the same error.
void ServersPage::drawAddDialog() {
    if (!ui::beginModal("##addsrv", &addOpen, ImVec2(scaled(420), 0))) return;
    ui::pushFont(ui::fontBold, 19);
    ImGui::TextUnformatted("Добавить сервер");
    ui::popFont();
    ui::textMuted("Название");
    // ImGui gives the focus to the next item, so the call must stand before its input.
    if (addFocus == 1) ImGui::SetKeyboardFocusHere();
    const bool nameEntered = ui::textInput("##n", addName, "Мой сервер", -1, ImGuiInputTextFlags_EnterReturnsTrue);
    ui::textMuted("Адрес (IP:порт)");
    if (addFocus == 2) ImGui::SetKeyboardFocusHere();
    // Reset once both inputs have looked at it, so that focus is forced for one frame only and the
    // user can then move freely.
    addFocus = 0;
    const bool addressEntered =
        ui::textInput("##ip", addAddress, "play.example.net:25565", -1, ImGuiInputTextFlags_EnterReturnsTrue);
    // Computed after both inputs, so it covers what was typed in this very frame.
    const std::string error = addressError(addAddress);
    // Enter in the name with no address yet goes on to the address
    if (nameEntered && util::trim(addAddress).empty()) addFocus = 2;
    else if (nameEntered || addressEntered) addTried = true;
    // An untouched empty address is not complained about. The error shows as soon as something is
    // typed, or after Enter was pressed.
    if (!error.empty() && (addTried || !util::trim(addAddress).empty())) {
        ImGui::PushTextWrapPos(0);
        ui::textColored(error.c_str(), ui::palette().danger);
        ui::reportLastItem(error.c_str(), "error");
        ImGui::PopTextWrapPos();
    }
    ImGui::Dummy(ImVec2(0, scaled(6)));
    if (ui::button("Отмена", ui::Ghost, ImVec2(scaled(120), 0))) addOpen = false;
    ImGui::SameLine();
    const bool add = ui::button("Добавить", ui::Primary, ImVec2(scaled(140), 0), nullptr, !error.empty());
    // Enter works from either field: with a valid address addTried is set just above and the
    // server is added in the same frame. Enter in the name while the address is empty adds
    // nothing, because the error is not empty.
    if ((add || ((nameEntered || addressEntered) && addTried)) && error.empty()) {
        const Server s = newServer(addName, addAddress);
        mc::servers::addCustom(s);
        mc::servers::setFavorite(s.address, true);
        // Makes the next frame load the catalogue again, now with the new server in it.
        servers.clear();
        addOpen = false;
    }
    ui::endModal();
}

} // namespace

std::unique_ptr<PageBase> makeServersPageWith(StatusRequests::Query query) {
    return std::make_unique<ServersPage>(std::move(query));
}

std::unique_ptr<PageBase> makeServersPage() {
    // The query returns nothing to the page: its answer lands in the status cache, and draw
    // notices it through the cache revision in the row key.
    return makeServersPageWith([](const std::string& address) { mc::servers::queryStatus(address, true); });
}

} // namespace mc
