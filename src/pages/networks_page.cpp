// The networks page: the sign-in to the network account, the account with its
// link to the active profile, the account's networks polled every 5 seconds,
// the running P2P session and the dialogs that change networks. What it
// decides lives in networks_model and networks_state; the lower half of the
// main view is networks_cards, the dialogs networks_dialogs.

#include <algorithm>
#include <memory>
#include <string>

#include <imgui.h>

#include "app/app.h"
#include "app/player_heads.h"
#include "core/base/main_thread.h"
#include "core/base/text.h"
#include "core/base/thread_pool.h"
#include "multiplayer/p2p_mesh.h"
#include "online/backend.h"
#include "pages/networks_cards.h"
#include "pages/networks_dialogs.h"
#include "pages/networks_model.h"
#include "pages/networks_state.h"
#include "pages/page_table.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace mc {
namespace {

using namespace pages::networks;
using ui::scaled;

ImVec2 operator+(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

const char* kTitle = "Сети (LAN)";
const char* kSubtitle = "Играйте по локальной сети через интернет";
const char* kNoProfileForAccount = "Сначала создайте и выберите профиль игрока: его имя станет никнеймом в сети";

class NetworksPage final : public PageBase {
public:
    void draw(App& app) override;
    void onShow(App& app) override;

private:
    StatePtr state = std::make_shared<NetState>();
    std::string loginInput;
    std::string passwordInput;
    std::string lastToken;
    bool linkToProfile = true;
    Dialogs dialogs;
    int hostPortInput = 0;

    // The token in use changed since the last look: forget the old account.
    void noticeToken();
    void checkAuth(App& app);  // NetState's mutex held
    void authAction(App& app, bool registerNew);
    void linkAction(App& app, bool link);
    void pollNetworks(double now);  // NetState's mutex held
    void signOut();
    void drawWaiting();
    void drawUnanswered(App& app);
    void drawAuthForm(App& app);
    void drawAccountLink(App& app, const backend::AccountInfo& account, bool busy);
};

void NetworksPage::noticeToken() {
    const std::string token = backend::currentToken();
    if (token == lastToken) return;
    lastToken = token;
    // a password typed for one account is not kept for the next
    passwordInput.clear();
    std::lock_guard lock(state->mutex);
    resetForToken(*state);
}

void NetworksPage::onShow(App& app) {
    // a token that changed while the page was away would otherwise make the
    // first frame drop this check and start the same one again
    noticeToken();
    std::lock_guard lock(state->mutex);
    recheckFailed(*state);  // a check that got no answer runs again
    if (!state->authChecked && !state->authBusy) checkAuth(app);
    state->lastPollAt = kPollNow;
}

void NetworksPage::checkAuth(App& app) {
    const std::string token = backend::currentToken();
    if (!beginCheck(*state, token)) return;
    const std::optional<Profile> profile = app.currentProfile();
    std::string name = profile ? profile->name : std::string();
    ThreadPool::instance().enqueue([s = state, name = std::move(name), token] { runCheck(s, name, token); });
}

void NetworksPage::pollNetworks(double now) {
    std::string token = beginPoll(*state, now);
    ThreadPool::instance().enqueue([s = state, token = std::move(token)] { runPoll(s, token); });
}

void NetworksPage::authAction(App& app, bool registerNew) {
    SignIn request;
    request.login = util::trim(loginInput);
    request.password = passwordInput;
    request.registerNew = registerNew;
    if (linkToProfile)
        if (const std::optional<Profile> p = app.currentProfile()) request.profileId = p->id;
    {
        std::lock_guard lock(state->mutex);
        state->authBusy = true;
        state->authError.clear();
    }
    ThreadPool::instance().enqueue([s = state, request = std::move(request)] { runSignIn(s, request); });
}

void NetworksPage::linkAction(App& app, bool link) {
    // the profile is read again at the click
    const std::optional<Profile> p = app.currentProfile();
    if (!p) return;
    {
        std::lock_guard lock(state->mutex);
        if (!beginAction(*state)) return;
    }
    ThreadPool::instance().enqueue([s = state, id = p->id, name = p->name, link] {
        Note note = runLink(id, name, link);
        postToMain([s, note = std::move(note)] {
            {
                std::lock_guard lock(s->mutex);
                s->actionBusy = false;
            }
            appToast(note);
        });
    });
}

void NetworksPage::signOut() {
    // on a shared computer the next person finds an empty form
    loginInput.clear();
    passwordInput.clear();
    p2p::Mesh::instance().disconnect();
    backend::logout();
    std::lock_guard lock(state->mutex);
    state->account = {};
    state->networks.clear();
}

void NetworksPage::draw(App& app) {
    // 1. the token in use changed: sign-in, sign-out, link, another profile
    noticeToken();

    // 2. the account check, once per token
    bool authChecked, authBusy, checkFailed;
    backend::AccountInfo account;
    {
        std::lock_guard lock(state->mutex);
        if (!state->authChecked && !state->authBusy) checkAuth(app);
        authChecked = state->authChecked;
        authBusy = state->authBusy;
        checkFailed = state->checkFailed;
        account = state->account;
    }

    // 3. the view
    const View view = chooseView(authChecked, authBusy, account.ok, checkFailed);
    if (view == View::Waiting) return drawWaiting();
    if (view == View::SignIn) return drawAuthForm(app);
    if (view == View::Unanswered) return drawUnanswered(app);

    // 5. the main view
    Snapshot snap;
    {
        std::lock_guard lock(state->mutex);
        if (pollDue(*state, ImGui::GetTime())) pollNetworks(ImGui::GetTime());
        snap.networks = state->networks;
        snap.networkLimit = state->networkLimit;
        snap.networksError = state->networksError;
        snap.actionBusy = state->actionBusy;
    }
    snap.account = account;
    p2p::Mesh& mesh = p2p::Mesh::instance();
    snap.meshState = mesh.state();
    // round-trip times need no frames of their own: an idle window draws one each second
    if (snap.meshState != 0) snap.connectedId = mesh.networkId();

    ui::pageHeader(kTitle, kSubtitle);

    // the account at the left, its actions at the right or, when narrow, on the next line
    const float actionsWidth = ui::rowWidth({scaled(190), scaled(150), scaled(36)});
    common::drawPlayerHead(account.nickname, "", scaled(36), 8);
    ImGui::SameLine();
    // the spacing sameLineRightOrWrap puts before the actions counts, or they wrap although both fit
    const float roomLeft = ui::roomLeftOf(actionsWidth);
    const float accountWidth = roomLeft >= scaled(160) ? roomLeft : ImGui::GetContentRegionAvail().x;
    ImGui::BeginGroup();
    ui::pushFont(ui::fontSemibold, 0);
    ui::textClipped(account.nickname, accountWidth);
    ui::reportLastItem(account.nickname.c_str(), "text");
    ui::popFont();
    ui::pushFont(nullptr, 13);
    ui::textClipped(accountLine(account.login, snap.networks, snap.networkLimit), accountWidth, ui::palette().textMuted);
    ui::popFont();
    ImGui::EndGroup();

    // on a very narrow page the actions themselves wrap
    ui::sameLineRightOrWrap(actionsWidth);
    if (ui::button("Подключиться к сети", ui::Outline, ImVec2(scaled(190), 0), ui::icon::link)) dialogs.openJoin();
    ui::sameLineOrWrap(scaled(150));
    if (ui::button("Создать сеть", ui::Primary, ImVec2(scaled(150), 0), ui::icon::plus)) dialogs.openCreate();
    ui::sameLineOrWrap(scaled(36));
    if (ui::iconButton(ui::icon::log_out, "Выйти из аккаунта", scaled(36), ui::Ghost)) {
        signOut();
        return;
    }

    drawAccountLink(app, account, snap.actionBusy);
    ImGui::Dummy(ImVec2(0, scaled(6)));

    if (snap.meshState != 0) drawSession(app, mesh, hostPortInput);
    if (!drawGrid(app, snap, dialogs)) return;  // the load-error state draws no dialogs
    drawModals(app, state, dialogs);
}

void NetworksPage::drawWaiting() {
    ui::pageHeader(kTitle, kSubtitle);
    ImGui::Dummy(ImVec2(0, scaled(60)));
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x * 0.5f - scaled(14));
    ui::spinner(scaled(14), 2.5f);
}

// The sign-in stays while the backend does not answer: no form (the link
// is intact), the reason and a retry.
void NetworksPage::drawUnanswered(App& app) {
    std::string error;
    {
        std::lock_guard lock(state->mutex);
        error = state->authError;
    }
    if (error.empty()) error = "Сервер сетей не ответил";
    ui::pageHeader(kTitle, kSubtitle);
    ui::emptyState(ui::icon::triangle_alert, "Не удалось проверить вход в аккаунт сети", error.c_str());
    ImGui::Dummy(ImVec2(0, scaled(8)));
    const float retryW = scaled(150), outW = scaled(200), gap = scaled(8);
    const float A = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (A - retryW - gap - outW) * 0.5f));
    if (ui::button("Повторить", ui::Primary, ImVec2(retryW, 0), ui::icon::refresh_cw)) {
        std::lock_guard lock(state->mutex);
        if (recheckFailed(*state)) checkAuth(app);
    }
    ui::sameLineOrWrap(outW, gap);
    if (ui::button("Выйти из аккаунта", ui::Ghost, ImVec2(outW, 0), ui::icon::log_out)) signOut();
}

void NetworksPage::drawAuthForm(App& app) {
    bool busy;
    std::string error;
    {
        std::lock_guard lock(state->mutex);
        busy = state->authBusy;
        error = state->authError;
    }
    const ui::Palette& pal = ui::palette();
    const float A = ImGui::GetContentRegionAvail().x;
    const float F = std::min(scaled(420), A);
    const float x0 = ImGui::GetCursorPosX();
    ImGui::Dummy(ImVec2(0, scaled(30)));

    ImGui::SetCursorPosX(x0 + (A - scaled(64)) * 0.5f);
    ui::textColored(ui::icon::network, pal.accentText, 52);

    ui::pushFont(ui::fontBold, 23);
    const char* title = "Виртуальные сети";
    ImGui::SetCursorPosX(x0 + std::max(0.0f, (A - ImGui::CalcTextSize(title).x) * 0.5f));
    ImGui::TextUnformatted(title);
    ui::popFont();

    const float left = x0 + (A - F) * 0.5f;
    ImGui::SetCursorPosX(left);
    ImGui::PushTextWrapPos(left + F);
    ImGui::PushStyleColor(ImGuiCol_Text, pal.textMuted);
    ImGui::TextWrapped("Войдите в аккаунт Olvane, чтобы объединяться в сети с друзьями и играть по локальной сети "
                       "без сторонних программ вроде Radmin VPN.");
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();

    ImGui::Dummy(ImVec2(0, scaled(10)));
    ImGui::SetCursorPosX(left);
    if (ui::beginCard("##auth", ImVec2(F, 0), false, 20)) {
        ui::textMuted("Логин");
        ui::textInput("##login", loginInput, "Логин", -1);
        ui::textMuted("Пароль");
        const bool enter = ui::textInput("##pass", passwordInput, "Пароль", -1,
                                         ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue);
        ImGui::Dummy(ImVec2(0, scaled(6)));
        if (const std::optional<Profile> p = app.currentProfile()) {
            ui::settingToggle(("Привязать к профилю «" + p->name + "»").c_str(),
                              "При выборе этого профиля лаунчер сам войдёт в этот аккаунт сети.", &linkToProfile);
            ImGui::Dummy(ImVec2(0, scaled(2)));
        }
        const bool ready = !busy && !util::trim(loginInput).empty() && !passwordInput.empty();
        // a new account takes the active profile's name as its nickname: without
        // a profile it would be made and then refused
        const bool hasProfile = app.currentProfile().has_value();
        const float bw = (ImGui::GetContentRegionAvail().x - scaled(8)) * 0.5f;
        const bool signIn = ui::button("Войти", ui::Primary, ImVec2(bw, scaled(38)), nullptr, !ready);
        ImGui::SameLine(0, scaled(8));
        const bool create =
            ui::button("Создать аккаунт", ui::Outline, ImVec2(bw, scaled(38)), nullptr, !ready || !hasProfile);
        if (!hasProfile) ui::tooltip(kNoProfileForAccount);
        if (ready && (signIn || enter)) authAction(app, false);
        else if (ready && hasProfile && create) authAction(app, true);
        if (!error.empty()) {
            ImGui::PushStyleColor(ImGuiCol_Text, pal.danger);
            ImGui::TextWrapped("%s", error.c_str());
            ImGui::PopStyleColor();
        }
    }
    ui::endCard();
}

void NetworksPage::drawAccountLink(App& app, const backend::AccountInfo& account, bool busy) {
    const std::optional<Profile> profile = app.currentProfile();
    if (!profile) return;
    const ui::Palette& pal = ui::palette();
    ImGui::Dummy(ImVec2(0, scaled(2)));
    const ImVec2 O = ImGui::GetCursorScreenPos();
    const float A = ImGui::GetContentRegionAvail().x;
    const float H = scaled(40);
    const bool linked = !profile->lanAccount.token.empty();
    ImGui::GetWindowDrawList()->AddRectFilled(O, O + ImVec2(A, H),
                                              linked ? ui::colorU32(ui::withAlpha(pal.accent, 0.09f))
                                                     : ui::colorU32(ui::withAlpha(pal.text, 0.035f)),
                                              scaled(10));
    ImGui::SetCursorScreenPos(O + ImVec2(scaled(14), (H - ImGui::GetTextLineHeight()) * 0.5f));
    ui::textColored(ui::icon::link, linked ? pal.accentText : pal.textMuted);
    ImGui::SameLine();

    std::string message;
    float B;
    if (linked) {
        message = "Аккаунт привязан к профилю «" + profile->name + "» — при выборе профиля вход выполняется автоматически";
        if (!account.nickname.empty() && account.nickname != profile->name)
            message += ". В сети вы видны как " + account.nickname;
        B = scaled(110);
    } else {
        message = "Аккаунт не привязан: он используется всеми профилями без своей привязки";
        B = scaled(210);
    }
    ui::pushFont(nullptr, 14);
    ui::textClipped(message, A - B - scaled(60), linked ? pal.text : pal.textMuted);
    ui::popFont();

    ImGui::SetCursorScreenPos(ImVec2(O.x + A - B - scaled(5), O.y + scaled(5)));
    const ImVec2 size(B, H - scaled(10));
    bool clicked;
    if (linked) {
        clicked = ui::button("Отвязать", ui::Ghost, size, nullptr, busy);
        ui::tooltip("Аккаунт останется общим для профилей без привязки");
    } else {
        clicked = ui::button(("Привязать к «" + profile->name + "»").c_str(), ui::Soft, size, nullptr, busy);
        ui::tooltip("Другие профили перестанут использовать этот аккаунт автоматически");
    }
    if (clicked) linkAction(app, !linked);
    ImGui::SetCursorScreenPos(O + ImVec2(0, H));
    ImGui::Dummy(ImVec2(1, 0));
}

} // namespace

namespace pages::networks {

void appToast(const Note& note) {
    if (App* app = App::instance()) app->toast(note.text, note.kind);
}

} // namespace pages::networks

std::unique_ptr<PageBase> makeNetworksPage() {
    auto page = std::make_unique<NetworksPage>();
    // the mesh calls this on its own threads; the page is never reached from here
    p2p::Mesh::instance().onEvent = [](const std::string& event) {
        postToMain([event] {
            if (std::optional<Note> note = eventNote(event)) appToast(*note);
            if (App* app = App::instance()) app->requestFrames(3);
        });
    };
    return page;
}

} // namespace mc
