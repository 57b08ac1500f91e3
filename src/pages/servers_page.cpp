// The servers page: the catalogue and the user's servers with live status,
// filters and order, quick join in a remembered instance, the game's own
// server list, favourites and own servers. What it decides lives in servers_model.

#include "pages/servers_page.h"

#include <imgui.h>

#include "app/app.h"
#include "app/small_widgets.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/plural.h"
#include "core/text.h"
#include "install/manifest.h"
#include "instances/instance_store.h"
#include "instances/servers_dat.h"
#include "pages/page_table.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace mc {
namespace {

using namespace pages::servers;
using ui::scaled;

constexpr float kRowHeight = 74;
constexpr float kRowGap = 8;

ImVec2 operator+(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

std::string withGlyph(const char* glyph, const std::string& text) { return std::string(glyph) + "  " + text; }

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
    std::vector<Server> servers;
    std::string search;
    int sortMode = 0;
    int category = 0;
    bool favoritesOnly = false;
    bool onlineOnly = false;
    bool addOpen = false;
    bool instancePickerOpen = false;
    std::string addName, addAddress;
    Server pendingServer;
    // pingMutex, requested and inFlight: shared with the status tasks
    std::shared_ptr<StatusRequests> requests;

    void drawToolbar();
    // True when the catalogue must be reloaded after this frame.
    bool drawRow(App& app, const Shown& row, const std::set<std::string>& favorites);
    void drawStatus(const Server& s, const std::optional<ServerStatus>& status, ImVec2 at);
    void playClicked(App& app, const Server& s);
    void playServer(App& app, const Server& s, const std::string& instanceId);
    void addToGame(App& app, const Server& s, const std::optional<ServerStatus>& status);
    void drawAddDialog();
};

void ServersPage::draw(App& app) {
    ui::pageHeader("Серверы", "Каталог серверов, избранное и быстрый вход");
    drawToolbar();

    if (servers.empty()) servers = mc::servers::loadServers();
    const std::set<std::string> favorites = favoriteSet(mc::servers::favorites());
    std::vector<Shown> shown = filter(servers, Filter{search, category, favoritesOnly, onlineOnly}, favorites,
                                      [](const std::string& a) { return mc::servers::cachedStatus(a); });
    order(shown, sortMode, favorites);

    ui::textDim("%s", util::countNoun(static_cast<std::int64_t>(shown.size()), "сервер", "сервера", "серверов").c_str());

    bool reload = false;
    if (ImGui::BeginChild("##list", ImVec2(0, 0), false)) {
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(shown.size()), scaled(kRowHeight + kRowGap));
        while (clipper.Step())
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
                reload |= drawRow(app, shown[static_cast<std::size_t>(i)], favorites);
        clipper.End();
        ui::endContent();
    }
    ImGui::EndChild();
    // the rows above still pointed into the catalogue
    if (reload) servers.clear();

    drawAddDialog();

    std::string picked;
    const std::string title = "В какой сборке играть на " + pendingServer.name + "?";
    if (common::drawInstancePicker("##srvinst", &instancePickerOpen, picked, title, true)) {
        auto& settings = Settings::instance();
        settings.set(kServerInstancesKey, remember(settings.get(kServerInstancesKey), pendingServer.address, picked));
        playServer(app, pendingServer, picked);
    }
}

void ServersPage::drawToolbar() {
    if (ui::button("Добавить сервер", ui::Primary, ImVec2(0, 0), ui::icon::plus)) {
        addName.clear();
        addAddress.clear();
        addOpen = true;
    }
    ImGui::SameLine();
    ui::searchInput("##q", search, "Название или IP…", scaled(260));
    ImGui::SameLine();
    static const std::vector<std::string> sortLabels(kSortLabels.begin(), kSortLabels.end());
    ui::combo("##sort", &sortMode, sortLabels, scaled(170));
    ImGui::SameLine();
    ui::toggle("##fav", &favoritesOnly);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Избранное");
    ImGui::SameLine(0, scaled(16));
    ui::toggle("##onl", &onlineOnly);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Только онлайн");
    ImGui::Dummy(ImVec2(0, scaled(2)));

    for (int i = 0; i < static_cast<int>(kCategoryLabels.size()); ++i) {
        const char* label = kCategoryLabels[static_cast<std::size_t>(i)];
        if (i > 0) ui::sameLineOrWrap(ui::pillWidth(label), scaled(6));
        if (ui::pill(label, i == category)) category = i;
    }
    ImGui::Dummy(ImVec2(0, scaled(4)));
}

bool ServersPage::drawRow(App& app, const Shown& row, const std::set<std::string>& favorites) {
    const Server& s = *row.server;
    const std::optional<ServerStatus>& status = row.status;
    const ui::Palette& pal = ui::palette();
    bool reload = false;

    ImGui::PushID(s.address.c_str());
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    const float h = scaled(kRowHeight);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const bool hovered = ImGui::IsMouseHoveringRect(p, p + ImVec2(w, h), true);
    dl->AddRectFilled(p, p + ImVec2(w, h), ui::colorU32(hovered ? pal.cardHover : pal.card), scaled(12));

    if (!status) requests->request(s.address);

    // icon
    ImGui::SetCursorScreenPos(p + ImVec2(scaled(12), scaled(13)));
    const ui::Images::Texture* tex = nullptr;
    if (status && !status->icon.empty()) tex = ui::Images::instance().memory("srv:" + s.address, status->icon, 64);
    ui::image(tex, ImVec2(scaled(48), scaled(48)), 8, ImVec4(0, 0, 0, 0), ui::icon::server);

    // name, address and the message of the day
    ImGui::SameLine(0, scaled(12));
    ImGui::BeginGroup();
    ui::pushFont(ui::fontSemibold, 0);
    ImGui::TextUnformatted(s.name.c_str());
    ui::popFont();
    ImGui::SameLine();
    ui::pushFont(nullptr, 13);
    ImGui::TextColored(pal.textDim, "%s", s.address.c_str());
    ui::textClipped(motdLine(s, status), std::max(w - scaled(520), scaled(80)), pal.textMuted);
    ui::popFont();
    ImGui::EndGroup();

    // buttons, right to left
    const float by = p.y + scaled(kRowHeight - 38) / 2;
    const float playX = p.x + w - scaled(12 + 100);
    ImGui::SetCursorScreenPos(ImVec2(playX, by));
    if (ui::button("Играть", ui::Primary, ImVec2(scaled(100), scaled(38)), ui::icon::play, app.isLaunching()))
        playClicked(app, s);

    float x = playX;
    auto nextIcon = [&] {
        x -= scaled(42);
        ImGui::SetCursorScreenPos(ImVec2(x, by));
    };
    nextIcon();
    if (ui::iconButton(ui::icon::plus, "Добавить в список серверов игры", scaled(38), ui::Ghost))
        addToGame(app, s, status);
    nextIcon();
    const bool favourite = favorites.count(util::toLower(s.address)) > 0;
    if (ui::iconButton(ui::icon::star, favourite ? "Убрать из избранного" : "В избранное", scaled(38), ui::Ghost, false,
                       favourite ? pal.warning : ImVec4(0, 0, 0, 0)))
        mc::servers::setFavorite(s.address, !favourite);
    nextIcon();
    if (ui::iconButton(ui::icon::copy, "Скопировать IP", scaled(38), ui::Ghost)) {
        ImGui::SetClipboardText(s.address.c_str());
        app.toast("IP скопирован: " + s.address, 0);
    }
    if (s.custom) {
        nextIcon();
        if (ui::iconButton(ui::icon::trash_2, "Удалить", scaled(38), ui::Ghost, false, pal.danger)) {
            mc::servers::removeCustom(s.address);
            reload = true;
        }
    }

    drawStatus(s, status, ImVec2(x - scaled(170), p.y + scaled(16)));

    // the row pitch is exactly height + gap, as the clipper counts it
    ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + scaled(kRowHeight + kRowGap) - ImGui::GetStyle().ItemSpacing.y));
    ImGui::Dummy(ImVec2(1, 0));
    ImGui::PopID();
    return reload;
}

void ServersPage::drawStatus(const Server& s, const std::optional<ServerStatus>& status, ImVec2 at) {
    const ui::Palette& pal = ui::palette();
    ImGui::SetCursorScreenPos(at);
    ImGui::BeginGroup();
    if (status && status->online) {
        const std::string ping = std::string(ui::icon::signal) + " " + pingText(status->pingMs);
        ImGui::TextColored(paletteSlot(pingColourSlot(status->pingMs)), "%s", ping.c_str());
        ImGui::SameLine();
        ImGui::TextColored(pal.textMuted, "%s %d/%d", ui::icon::users, status->playersOnline, status->playersMax);
    } else if (status) {
        ui::chip("Офлайн", pal.danger, false);
    } else {
        ui::spinner(scaled(7), scaled(2));
        ImGui::SameLine();
        ImGui::TextColored(pal.textDim, "пинг…");
    }
    ui::pushFont(nullptr, 12.5f);
    ImGui::TextColored(pal.textDim, "%s", versionLine(s, status).c_str());
    ui::popFont();
    ImGui::EndGroup();
}

void ServersPage::playClicked(App& app, const Server& s) {
    if (auto id = rememberedInstance(Settings::instance().get(kServerInstancesKey), s.address)) {
        playServer(app, s, *id);
        return;
    }
    pendingServer = s;
    instancePickerOpen = true;
}

void ServersPage::playServer(App& app, const Server& s, const std::string& instanceId) {
    if (instanceId == kVanilla) {
        std::string version = Settings::instance().get<std::string>("mc_version", "");
        if (version.empty()) version = VersionManifest::instance().latestRelease();
        app.launch(vanillaJoin(s, version));
        return;
    }
    const std::optional<Instance> instance = InstanceStore::instance().get(instanceId);
    if (!instance) {
        app.toast("Сборка не найдена", 3);
        return;
    }
    app.launch(instanceJoin(s, *instance));
}

void ServersPage::addToGame(App& app, const Server& s, const std::optional<ServerStatus>& status) {
    const std::string id =
        rememberedInstance(Settings::instance().get(kServerInstancesKey), s.address).value_or(kVanilla);
    // a remembered instance that is gone has no game folder to write into
    if (id != kVanilla && !InstanceStore::instance().get(id)) {
        app.toast("Сборка не найдена", 3);
        return;
    }
    if (addServerToServersDat(paths::instanceDir(id), s.name, s.address, status ? status->iconDataUrl : ""))
        app.toast("Сервер добавлен в игру", 1);
    else
        app.toast("Не удалось записать список серверов игры", 3);
}

void ServersPage::drawAddDialog() {
    if (!ui::beginModal("##addsrv", &addOpen, ImVec2(scaled(420), 0))) return;
    ui::pushFont(ui::fontBold, 19);
    ImGui::TextUnformatted("Добавить сервер");
    ui::popFont();
    ui::textMuted("Название");
    ui::textInput("##n", addName, "Мой сервер", -1);
    ui::textMuted("Адрес (IP:порт)");
    ui::textInput("##ip", addAddress, "play.example.net:25565", -1);
    ImGui::Dummy(ImVec2(0, scaled(6)));
    if (ui::button("Отмена", ui::Ghost, ImVec2(scaled(120), 0))) addOpen = false;
    ImGui::SameLine();
    if (ui::button("Добавить", ui::Primary, ImVec2(scaled(140), 0), nullptr, util::trim(addAddress).empty())) {
        const Server s = newServer(addName, addAddress);
        mc::servers::addCustom(s);
        mc::servers::setFavorite(s.address, true);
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
    return makeServersPageWith([](const std::string& address) { mc::servers::queryStatus(address, true); });
}

} // namespace mc
