/*
 * Draws the four network dialogs and starts the backend calls behind them. The open methods of
 * Dialogs fill the fields and raise a flag; drawModals then draws whichever dialogs are open in
 * each frame. Create and join go through formAction: the outcome is left in the shared state under
 * its mutex, and the next drawModals either closes the dialog or shows the refusal in it. Leaving,
 * and the actions in the settings, use netAction directly and report by toast. The leave and
 * settings dialogs share selectedNetwork, a copy taken at opening.
 */
#include "pages/networks_dialogs.h"

#include <algorithm>

#include <imgui.h>

#include "app/app.h"
#include "app/player_heads.h"
#include "core/base/text.h"
#include "multiplayer/p2p_mesh.h"
#include "online/backend.h"
#include "pages/networks_model.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace mc::pages::networks {
namespace {

using ui::scaled;

// One line: a long network name is cut with an ellipsis, whole in the tooltip.
void title(const std::string& text) {
    // The font is pushed before the width-limited draw so that clipping measures the bold text;
    // the lower bound of 1 keeps the width positive in a very narrow window.
    ui::pushFont(ui::fontBold, 19);
    ui::textClipped(text, std::max(ImGui::GetContentRegionAvail().x, 1.0f));
    ui::popFont();
}

// Clearing the flag takes effect in the next frame: the caller still draws the rest of the dialog
// and reaches endModal.
bool cancel(const char* label, bool* open) {
    if (!ui::button(label, ui::Ghost, ImVec2(scaled(120), 0))) return false;
    *open = false;
    return true;
}

// Tells the members of the connected network, when it is this one.
bool meshOn(const std::string& networkId) { return p2p::Mesh::instance().networkId() == networkId; }

// The first field of a dialog that just opened takes the keys.
void focusHere(Dialogs& d) {
    // Must be called right before the field, because SetKeyboardFocusHere targets the next widget.
    // The flag is dropped at once, otherwise each frame would pull the focus back to this field.
    if (!d.focusFirst) return;
    ImGui::SetKeyboardFocusHere();
    d.focusFirst = false;
}

// The refusal of the dialog's last action, in the danger colour.
void formError(const Dialogs& d) {
    if (d.formError.empty()) return;
    ImGui::PushStyleColor(ImGuiCol_Text, ui::palette().danger);
    // A wrap position of 0 wraps at the window's edge, so a long message grows downwards. The pops
    // mirror the pushes in reverse order.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(d.formError.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ui::reportLastItem(d.formError.c_str(), "text");
}

// Runs the dialog's action: a success closes the dialog (drawModals sees
// formDone), a refusal comes back as formError and the dialog stays.
void formAction(const StatePtr& state, Dialogs& d, const std::string& what, Call call, const std::string& success) {
    {
        // Scoped so that the mutex is free again before netAction starts, since both callbacks
        // lock it too.
        std::lock_guard lock(state->mutex);
        // The caller's busy flag was copied earlier in the frame, so it is checked again here
        // under the lock; a call already running leaves the dialog as it is.
        if (state->actionBusy) return;
        state->formDone = false;
        state->formError.clear();
    }
    // Lets drawModals accept the outcome. Reopening a dialog resets it, so a late answer to an
    // earlier attempt does not close or mark the new form.
    d.waiting = true;
    d.formError.clear();
    // The callbacks keep a copy of state and never touch d, which belongs to the drawing code;
    // formDone and formError are the only way back to the dialog.
    netAction(
        state, what, std::move(call),
        [state, success](const backend::NetResult&) {
            {
                std::lock_guard lock(state->mutex);
                state->formDone = true;
            }
            appToast({success, 1});
        },
        [state](const Note& note) {
            std::lock_guard lock(state->mutex);
            state->formError = note.text;
        });
}

void drawCreate(const StatePtr& state, Dialogs& d, bool busy, int maxCount) {
    // When beginModal returns false the function leaves without endModal; once it returned true,
    // every path must reach endModal.
    if (!ui::beginModal("##netcreate", &d.createOpen, ImVec2(scaled(440), 0))) return;
    title("Создать сеть");
    const ImGuiInputTextFlags enterFlag = ImGuiInputTextFlags_EnterReturnsTrue;
    ui::textMuted("Название сети");
    focusHere(d);
    bool enter = ui::textInput("##n", d.createName, "MyAwesomeNetwork", -1, enterFlag);
    ui::textMuted("Пароль");
    // The |= still draws this field when Enter was pressed in the first one; a short-circuiting ||
    // would skip it for that frame.
    enter |= ui::textInput("##p", d.createPassword, "Оставьте пустым для открытой сети", -1,
                           ImGuiInputTextFlags_Password | enterFlag);
    ui::textMuted("Максимум игроков");
    ui::sliderInt("##max", &d.createMaxPlayers, kMinPlayers, maxCount, "%d", -1);
    ImGui::Dummy(ImVec2(0, scaled(4)));
    ui::settingToggle("Протокол KCP", "Быстрее WebRTC на нестабильных каналах.", &d.createKcp);
    formError(d);
    ImGui::Dummy(ImVec2(0, scaled(6)));
    cancel("Отмена", &d.createOpen);
    ImGui::SameLine();
    const std::string name = util::trim(d.createName);
    // The name is judged after trimming: "  friends  " is sent as "friends", while a name of
    // spaces alone disables the button and makes Enter do nothing. The password is sent exactly as
    // typed.
    const bool ready = !busy && !name.empty();
    if (ui::button("Создать", ui::Primary, ImVec2(scaled(150), 0), nullptr, !ready) || (enter && ready)) {
        // The lambda copies the field values, so editing or reopening the form while the call runs
        // does not change what is sent.
        formAction(
            state, d, "Создание сети",
            [name, password = d.createPassword, max = d.createMaxPlayers, kcp = d.createKcp] {
                return backend::createNetwork(name, password, max, kcp);
            },
            "Сеть «" + name + "» создана");
    }
    ui::endModal();
}

void drawJoin(const StatePtr& state, Dialogs& d, bool busy) {
    if (!ui::beginModal("##netjoin", &d.joinOpen, ImVec2(scaled(420), 0))) return;
    title("Подключиться к сети");
    const ImGuiInputTextFlags enterFlag = ImGuiInputTextFlags_EnterReturnsTrue;
    ui::textMuted("Название сети");
    focusHere(d);
    bool enter = ui::textInput("##n", d.joinName, "MyAwesomeNetwork", -1, enterFlag);
    ui::textMuted("Пароль");
    enter |= ui::textInput("##p", d.joinPassword, "Если требуется", -1, ImGuiInputTextFlags_Password | enterFlag);
    formError(d);
    ImGui::Dummy(ImVec2(0, scaled(6)));
    cancel("Отмена", &d.joinOpen);
    ImGui::SameLine();
    const std::string name = util::trim(d.joinName);
    const bool ready = !busy && !name.empty();
    // Enter is tied to ready as well, so the keyboard cannot get past the disabled state of the
    // button.
    if (ui::button("Подключиться", ui::Primary, ImVec2(scaled(160), 0), nullptr, !ready) || (enter && ready)) {
        formAction(
            state, d, "Вход в сеть", [name, password = d.joinPassword] { return backend::joinNetwork(name, password); },
            "Вы вступили в сеть «" + name + "»");
    }
    ui::endModal();
}

void drawLeave(const StatePtr& state, Dialogs& d, bool busy) {
    if (!ui::beginModal("##netleave", &d.leaveOpen, ImVec2(scaled(440), 0))) return;
    const backend::Network& n = d.selectedNetwork;
    title("Покинуть сеть?");
    ui::textMutedWrapped("Вы точно хотите покинуть сеть «" + n.name + "»?");
    if (n.isAdmin) {
        ImGui::Dummy(ImVec2(0, scaled(4)));
        ui::settingToggle("Удалить сеть для всех", "Иначе сеть останется, а администратором станет другой участник.",
                          &d.leaveDeleteForAll);
    }
    ImGui::Dummy(ImVec2(0, scaled(6)));
    cancel("Отмена", &d.leaveOpen);
    ImGui::SameLine();
    if (ui::button(d.leaveDeleteForAll ? "Удалить сеть" : "Покинуть", ui::Danger, ImVec2(scaled(150), 0), nullptr,
                   busy)) {
        // Copied out because n refers to selectedNetwork, which the next opened dialog overwrites
        // while the call may still be running.
        const std::string id = n.id;
        // Deleting for everyone takes both the toggle and the administrator's role; for other
        // members the toggle is not even drawn.
        const bool force = d.leaveDeleteForAll && n.isAdmin;
        // the session ends before the backend answers
        if (meshOn(id)) p2p::Mesh::instance().disconnect();
        // The dialog closes without waiting for the answer, so success and refusal alike are told
        // by toast.
        netAction(
            state, "Выход из сети", [id, force] { return backend::leaveNetwork(id, force); },
            [](const backend::NetResult&) { appToast({"Вы покинули сеть", 0}); }, appToast);
        d.leaveOpen = false;
    }
    ui::endModal();
}

void drawSettings(const StatePtr& state, Dialogs& d, bool busy, int maxCount) {
    if (!ui::beginModal("##netsettings", &d.settingsOpen, ImVec2(scaled(480), 0))) return;
    // Not const, because excluding a member also removes the row from this copy.
    backend::Network& n = d.selectedNetwork;
    const ui::Palette& pal = ui::palette();
    const std::string heading = "Настройки сети «" + n.name + "»";
    title(heading);
    ui::reportLastItem(heading.c_str(), "text");
    ui::textMuted("Лимит игроков");
    ui::sliderInt("##max", &d.limitEdit, kMinPlayers, maxCount, "%d", -1);
    ImGui::Dummy(ImVec2(0, scaled(6)));
    ui::sectionTitle("Участники");

    const std::string id = n.id;
    for (std::size_t i = 0; i < n.members.size(); ++i) {
        // A copy rather than a reference: erase_if below shifts the elements while comparing with
        // this name, and the callbacks need it later still.
        const std::string who = n.members[i].username;
        ImGui::PushID(who.c_str());
        common::drawPlayerHead(who, "", scaled(26), 5);
        ImGui::SameLine();
        // the name takes what the chip or the two buttons leave
        const bool admin = who == n.adminUsername;
        // Two buttons of 30 with a gap of 6 reserve 66 units; the administrator's row reserves the
        // chip's width instead.
        const float trailing = admin ? ui::chipWidth("Админ") : ui::rowWidth({scaled(30), scaled(30)}, scaled(6));
        const float nameY = ImGui::GetCursorPosY();
        // Lowers the name by the frame padding to line it up with the buttons, which then start
        // from nameY again.
        ImGui::SetCursorPosY(nameY + ImGui::GetStyle().FramePadding.y);
        ui::textClipped(who, std::max(ui::roomLeftOf(trailing), 1.0f));
        if (admin) {
            ui::sameLineRightOrWrap(trailing);
            ImGui::SetCursorPosY(nameY);
            ui::chip("Админ", pal.warning);
            // The administrator's row ends here, without transfer or exclude buttons; the id has
            // to be popped before continue to keep the stack balanced.
            ImGui::PopID();
            continue;
        }
        ui::sameLineRightOrWrap(trailing);
        ImGui::SetCursorPosY(nameY);
        if (ui::iconButton(ui::icon::crown, "Передать права администратора", scaled(30), ui::Ghost, busy)) {
            // The mesh hears of the new administrator only after the backend has agreed, and only
            // if this network is still the connected one at that moment.
            netAction(
                state, "Передача прав", [id, who] { return backend::transferAdmin(id, who); },
                [id, who](const backend::NetResult&) {
                    if (meshOn(id)) p2p::Mesh::instance().transferAdmin(who, backend::currentToken());
                    appToast({"Администратор теперь " + who, 1});
                },
                appToast);
            d.settingsOpen = false;
        }
        ImGui::SameLine(0, scaled(6));
        if (ui::iconButton(ui::icon::x, "Исключить из сети", scaled(30), ui::Ghost, busy, pal.danger)) {
            netAction(
                state, "Исключение", [id, who] { return backend::kickMember(id, who); },
                [id, who](const backend::NetResult&) {
                    if (meshOn(id)) p2p::Mesh::instance().kickUser(who, backend::currentToken());
                    appToast({who + " исключён из сети", 0});
                },
                appToast);
            // gone from the open dialog whatever the backend says; the next poll tells the truth
            std::erase_if(n.members, [&](const backend::NetworkMember& m) { return m.username == who; });
            // The list has just shrunk under the loop, so it stops; the rows after this one are
            // drawn again in the next frame.
            ImGui::PopID();
            break;
        }
        ImGui::PopID();
    }

    ImGui::Dummy(ImVec2(0, scaled(8)));
    cancel("Закрыть", &d.settingsOpen);
    ImGui::SameLine();
    // limitEdit starts out equal to maxMembers, so saving is possible only after a real change: 6
    // to 8 enables the button, and going back to 6 disables it.
    if (ui::button("Сохранить", ui::Primary, ImVec2(scaled(150), 0), nullptr, busy || d.limitEdit == n.maxMembers)) {
        const int limit = d.limitEdit;
        netAction(
            state, "Сохранение", [id, limit] { return backend::updateMaxMembers(id, limit); },
            [](const backend::NetResult&) { appToast({"Настройки сети сохранены", 1}); }, appToast);
        d.settingsOpen = false;
    }
    ui::endModal();
}

} // namespace

// Starts from a blank form, so neither the password nor the refusal of the last attempt carries
// over.
void Dialogs::openCreate() {
    focusFirst = true;
    waiting = false;
    formError.clear();
    createName.clear();
    createPassword.clear();
    createMaxPlayers = 6;
    createKcp = false;
    createOpen = true;
}

void Dialogs::openJoin() {
    focusFirst = true;
    waiting = false;
    formError.clear();
    joinName.clear();
    joinPassword.clear();
    joinOpen = true;
}

// Works on a copy, so the dialog keeps its network even when the page's list is replaced. The
// delete choice is reset each time and must be made anew.
void Dialogs::openLeave(const backend::Network& network) {
    selectedNetwork = network;
    leaveDeleteForAll = false;
    leaveOpen = true;
}

// Also overwrites the network of an open leave dialog, as the two share selectedNetwork.
void Dialogs::openSettings(const backend::Network& network) {
    selectedNetwork = network;
    limitEdit = network.maxMembers;
    settingsOpen = true;
}

void drawModals(App& app, const StatePtr& state, Dialogs& dialogs) {
    bool busy;
    {
        std::lock_guard lock(state->mutex);
        // Read together with the outcome under one lock. The lock ends before the dialogs are
        // drawn, because formAction takes the same mutex.
        busy = state->actionBusy;
        // the outcome of the create or join dialog's action: taken once
        if (state->formDone || !state->formError.empty()) {
            // With waiting set, a success closes the form before it is drawn in this frame, and a
            // refusal is copied into the form if one is still open.
            if (dialogs.waiting) {
                if (state->formDone) dialogs.createOpen = dialogs.joinOpen = false;
                else if (dialogs.createOpen || dialogs.joinOpen) dialogs.formError = state->formError;
                else appToast({state->formError, 3});  // closed meanwhile: still said
            }
            // Cleared even when nobody was waiting, so a stale outcome cannot reach a dialog
            // opened later.
            dialogs.waiting = false;
            state->formDone = false;
            state->formError.clear();
        }
    }
    // The upper limit depends on the account's roles and bounds the slider in both the create and
    // the settings dialog.
    const int maxCount = maxPlayers(app.roleDeveloper, app.roleBeta);
    drawCreate(state, dialogs, busy, maxCount);
    drawJoin(state, dialogs, busy);
    drawLeave(state, dialogs, busy);
    drawSettings(state, dialogs, busy, maxCount);
}

} // namespace mc::pages::networks
