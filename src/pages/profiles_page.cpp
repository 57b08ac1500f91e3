// The profiles page: the player profiles as a grid of cards, the active one
// picked by a click; offline nicknames created and renamed, profiles deleted,
// the Microsoft sign-in started or refreshed, and the network-account link
// dialog. What it decides lives in profiles_model.

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include <imgui.h>

#include "accounts/ms_session.h"
#include "accounts/profile_store.h"
#include "app/app.h"
#include "app/holds.h"
#include "app/player_heads.h"
#include "core/base/text.h"
#include "online/accounts.h"
#include "online/backend.h"
#include "pages/page_table.h"
#include "pages/profiles_model.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace mc {
namespace {

using namespace pages::profiles;
namespace holds = app::holds;
using ui::scaled;

// Draws everything anew each frame from the members at the bottom. Buttons on the page and on the
// cards mostly just fill in ids and raise an open flag; the dialogs at the end of draw read those
// flags and do the work. Only the network link call runs on the pool with state of the page, and
// it shares nothing but linkState.
class ProfilesPage final : public PageBase {
public:
    // Shared ownership lets a link call that is still running finish and write its result after
    // the page is destroyed.
    ProfilesPage() : linkState(std::make_shared<LinkState>()) {}

    void draw(App& app) override {
        ui::pageHeader("Профили", "Офлайн-ники и аккаунты Microsoft");
        if (ui::button("Офлайн-профиль", ui::Primary, ImVec2(0, 0), ui::icon::user_plus)) {
            // An empty editId is what tells the nickname dialog to create a profile instead of
            // renaming one.
            editId.clear();
            editNick.clear();
            editorOpen = true;
            nickFocus = true;
        }
        ui::sameLineOrWrap(ui::buttonWidth("Войти через Microsoft", ui::icon::shield));
        if (ui::button("Войти через Microsoft", ui::Outline, ImVec2(0, 0), ui::icon::shield))
            app.msLoginOpen = true;
        ImGui::Dummy(ImVec2(0, scaled(6)));

        // the store's list is read again only when it changed
        if (const std::uint64_t rev = ProfileStore::instance().revision(); rev != seenRevision) {
            seenRevision = rev;
            // The only place where the list is replaced. References to its profiles handed to
            // drawGrid and drawCard therefore stay valid for the rest of the frame, even when a
            // click changes the store.
            all = ProfileStore::instance().list();
        }
        // Asked for in each frame, unlike the list, so a change of the selection shows without a
        // new store revision.
        const std::optional<Profile> current = app.currentProfile();
        if (all.empty())
            ui::emptyState(ui::icon::circle_user, "Нет профилей",
                           "Создайте офлайн-профиль с любым ником или войдите в лицензионный аккаунт Microsoft.");
        else
            drawGrid(app, all, current);

        ImGui::Dummy(ImVec2(0, scaled(8)));
        if (ui::beginCard("##hint", ImVec2(0, 0), false, 16)) {
            ui::textColored(ui::icon::info, ui::palette().info);
            ImGui::SameLine();
            ui::textMutedWrapped(
                "Для офлайн-профилей скины работают через сервер Olvane (authlib-injector): ваш скин видят другие "
                "игроки на серверах с поддержкой и в сетях LAN. Лицензионные аккаунты используют официальные "
                "сервисы Mojang.");
        }
        ui::endCard();

        // The dialogs come after the grid and outside the PushID of a card, so a flag raised by a
        // card in this frame is already seen here and the dialog ids are the same for whichever
        // card opened them.
        drawNicknameModal(app);
        drawLinkModal(app);
        const std::string question = "Профиль «" + deleteName + "» будет удалён из лаунчера.";
        if (ui::confirmModal("##delp", &deleteOpen, "Удалить профиль?", question, "Удалить", true)) {
            // refused while its sign-in is renewed, its skin synced or a launch signs in with it
            std::string holder;
            // The hold is taken at the moment of confirming and lives to the end of the whole if
            // statement, so the removal runs while it is held. When it comes back empty, holder
            // names what is in the way and the toast tells the user.
            if (const own::Hold hold = own::tryTakeOrNull(holds::deleteProfile(deleteId).list, "Удаление профиля",
                                                          &holder);
                !hold.empty())
                ProfileStore::instance().remove(deleteId);
            else
                app.toast(own::BusyError(holder).what(), 2);
        }
    }

private:
    // Lays the cards out by their index, with the clipper counting rows and not cards. With 10
    // cards in 3 columns, rows 1 to 3 (DisplayStart 1, DisplayEnd 4) cover the indexes 3 to 11,
    // and the size of the list cuts that to 3 to 9.
    void drawGrid(App& app, const std::vector<Profile>& all, const std::optional<Profile>& current) {
        const Grid g = grid(ImGui::GetContentRegionAvail().x, all.size(), scaled(1));
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        // only the rows of cards on screen are drawn
        ImGuiListClipper clipper;
        // The row height given here must stay the same as the step in Grid::y, or the clipper
        // would pick other rows than the ones on screen.
        clipper.Begin(g.rows, g.cardHeight + g.gap);
        while (clipper.Step())
            for (std::size_t i = std::size_t(clipper.DisplayStart) * std::size_t(g.columns);
                 i < std::min(all.size(), std::size_t(clipper.DisplayEnd) * std::size_t(g.columns)); ++i)
                drawCard(app, all[i], g, ImVec2(origin.x + g.x(i), origin.y + g.y(i)), current);
        clipper.End();
        // the window counts the grid's height
        ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + g.height()));
        // ImGui sizes the content by submitted items, so moving the cursor alone would not make
        // the page scroll to the last row.
        ImGui::Dummy(ImVec2(1, 1));
    }

    // Draws one card at a fixed corner. Each block sets the cursor from that corner again, so the
    // height of the text never moves the buttons.
    void drawCard(App& app, const Profile& p, const Grid& g, ImVec2 corner, const std::optional<Profile>& current) {
        const ui::Palette& pal = ui::palette();
        // Compared by id, since two profiles may have the same name; with no current profile no
        // card is active.
        const bool active = current && current->id == p.id;
        const std::string name = displayName(p);
        // The token decides whether a profile counts as linked, here and in the link dialog; keep
        // the two tests alike.
        const bool linked = !p.lanAccount.token.empty();
        // The widgets below have the same labels on each card; the profile id keeps their ImGui
        // ids apart.
        ImGui::PushID(p.id.c_str());

        ImGui::SetCursorScreenPos(corner);
        // The item spans the whole card and goes first, so the head, the text and the buttons are
        // drawn on top of it.
        if (ui::listItem("c", ImVec2(g.cardWidth, g.cardHeight), active)) app.selectProfile(p);

        ImGui::SetCursorScreenPos(ImVec2(corner.x + scaled(16), corner.y + scaled(18)));
        common::drawPlayerHead(name, p.skin, scaled(60), 10);
        ImGui::SameLine(0, scaled(14));
        ImGui::BeginGroup();
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + scaled(4));
        ui::pushFont(ui::fontBold, 17);
        // 106 is the left margin 16, the head 60, the gap 14 and the right margin 16. Beside the
        // buttons another 110 goes to three buttons of 34 with two gaps of 4, and 14 stays free
        // before them, which makes 230.
        const float textWidth = g.buttonsBelow ? g.cardWidth - scaled(106) : g.cardWidth - scaled(230);
        ui::textClipped(name, textWidth);
        ui::popFont();
        ui::chip(kindLabel(p).c_str(), isMicrosoft(p) ? pal.info : pal.textMuted);
        if (active) {
            ImGui::SameLine();
            ui::chip("Активный", pal.success);
        }
        if (linked) {
            ui::pushFont(nullptr, 13);
            ui::textClipped(std::string(ui::icon::link) + " LAN: " + networkName(p.lanAccount),
                            textWidth, pal.accentText);
            ui::popFont();
        }
        ImGui::EndGroup();

        const float button = scaled(34);
        // The row starts 16 + 3 * 34 + 8 = 126 from the right edge. At scale 1 its top is 142 - 12
        // - 34 = 96 on a tall card and (96 - 34) / 2 = 31 on a normal one.
        ImGui::SetCursorScreenPos(ImVec2(corner.x + g.cardWidth - scaled(16) - 3 * button - scaled(8),
                                         g.buttonsBelow ? corner.y + g.cardHeight - scaled(12) - button
                                                        : corner.y + (g.cardHeight - button) * 0.5f));
        if (ui::iconButton(ui::icon::network, linked ? "Аккаунт сети (привязан)" : "Привязать аккаунт сети",
                           button, ui::Ghost, false, linked ? pal.accentText : ImVec4(0, 0, 0, 0)))
            openLink(p);
        ImGui::SameLine(0, scaled(4));
        // The middle button depends on the kind. Renaming goes through saveNickname, which also
        // writes the type "offline", so a Microsoft profile must not get there.
        if (isMicrosoft(p)) {
            if (ui::iconButton(ui::icon::refresh_cw, "Обновить вход", button, ui::Ghost)) refresh(app, p);
        } else if (ui::iconButton(ui::icon::pencil, "Переименовать", button, ui::Ghost)) {
            editId = p.id;
            editNick = p.name;
            editorOpen = true;
            nickFocus = true;
        }
        ImGui::SameLine(0, scaled(4));
        // This only greys the button out and explains why. It reserves nothing, so draw still has
        // to take the real hold when the user confirms.
        const auto holder = holds::blocker(holds::deleteProfile(p.id));
        if (ui::iconButton(ui::icon::trash_2, "Удалить", button, ui::Ghost, holder.has_value(), pal.danger)) {
            // Id and name are copied because the question stays open over later frames, in which
            // the list may be read again.
            deleteId = p.id;
            deleteName = name;
            deleteOpen = true;
        }
        holds::holderTooltip(holder);
        ImGui::PopID();
    }

    // Forces a renewal by handing ensureFreshSession a copy whose expiry is 0. The job holds the
    // profile while it runs, which is one of the things that block deleting it. The copy is
    // captured by value because the job goes on after this frame.
    void refresh(App& app, const Profile& profile) {
        const Profile copy = expiredCopy(profile);
        app.runJob(
            "Обновление входа", holds::useProfile(copy.id), [copy](Job&) { auth::ensureFreshSession(copy); },
            [](Job& job) {
                // Only a finished job reports success here; a job that ended in another state gets
                // no toast from this callback.
                if (job.state() != JobState::Done) return;
                // The App is looked up again instead of captured, as it may be gone by the time
                // the job ends.
                if (App* a = App::instance()) a->toast("Вход обновлён", 1);
            });
    }

    // Creates or renames, depending on editId. A closed dialog returns before anything is drawn
    // and without endModal.
    void drawNicknameModal(App& app) {
        if (!ui::beginModal("##nick", &editorOpen, ImVec2(scaled(420), 0))) return;
        ui::pushFont(ui::fontBold, 19);
        ImGui::TextUnformatted(editId.empty() ? "Новый офлайн-профиль" : "Переименовать профиль");
        ui::popFont();
        ImGui::Dummy(ImVec2(0, scaled(4)));
        ui::textMuted("%s", "Ник (3–16 символов: латиница, цифры, _)");
        // Done once per opening: the call gives the focus to the next widget, and repeating it
        // each frame would keep pulling the focus back to the field.
        if (nickFocus) {
            ImGui::SetKeyboardFocusHere();
            nickFocus = false;
        }
        const bool entered = ui::textInput("##n", editNick, "Steve", -1, ImGuiInputTextFlags_EnterReturnsTrue);
        const bool valid = isValidNick(editNick);
        // An empty field gets no error text, yet it is not valid either, so saving stays disabled.
        if (!editNick.empty() && !valid) ui::textColored("Недопустимый ник", ui::palette().danger);
        ImGui::Dummy(ImVec2(0, scaled(8)));
        if (ui::button("Отмена", ui::Ghost, ImVec2(scaled(120), 0))) editorOpen = false;
        ImGui::SameLine();
        const bool save = ui::button("Сохранить", ui::Primary, ImVec2(scaled(140), 0), nullptr, !valid);
        // Enter in the field does not pass through the disabled button, so the nickname is checked
        // here as well.
        if ((entered || save) && valid) {
            const bool created = editId.empty();
            try {
                const Profile stored = saveNickname(editId, editNick);
                // A new profile becomes the current one at once; a renamed one leaves the
                // selection as it was.
                if (created) app.selectProfile(stored);
            } catch (const std::runtime_error& e) {
                app.toast(e.what(), 3);  // renamed after it was deleted
            }
            editorOpen = false;
        }
        ui::endModal();
    }

    // Starts the dialog with empty fields, so nothing typed for one profile shows up for another.
    // clearError leaves busy alone: a call still running keeps the sending buttons disabled.
    void openLink(const Profile& p) {
        linkProfileId = p.id;
        linkProfileName = p.name;
        linkLogin.clear();
        linkPassword.clear();
        clearError(*linkState);
        linkOpen = true;
    }

    // Adds the success toast to the model's function of the same name, which this member hides,
    // hence the full qualification. The callback captures the text and not the page, since it may
    // run after the page is gone.
    void runLink(std::function<backend::AccountInfo()> call, std::string successText) {
        pages::profiles::runLink(linkState, std::move(call), [text = std::move(successText)] {
            if (App* a = App::instance()) a->toast(text, 1);
        });
    }

    void drawLinkModal(App& app) {
        if (!ui::beginModal("##lanlink", &linkOpen, ImVec2(scaled(460), 0))) return;
        // Looked up by id in each frame, so the dialog moves from the sign-in form to the linked
        // view as soon as the stored profile has a token.
        const std::optional<Profile> profile = ProfileStore::instance().find(linkProfileId);
        // One copy for the whole frame, so the buttons, the spinner and the error agree even if
        // the call ends while they are drawn.
        const LinkView view = snapshot(*linkState);

        ui::pushFont(ui::fontBold, 19);
        ImGui::TextUnformatted("Аккаунт сети (LAN)");
        ui::popFont();
        ui::textMuted("Профиль «%s»", linkProfileName.c_str());
        ImGui::Dummy(ImVec2(0, scaled(4)));

        // The profile was deleted while the dialog was open; the dialog closes.
        if (!profile) {
            linkOpen = false;
        } else if (!profile->lanAccount.token.empty()) {
            const LanAccount& lan = profile->lanAccount;
            if (ui::beginCard("##linked", ImVec2(0, 0), false, 14)) {
                common::drawPlayerHead(lan.nickname, "", scaled(36), 8);
                ImGui::SameLine();
                ImGui::BeginGroup();
                ui::pushFont(ui::fontSemibold, 0);
                // networkName returns a new string, and the begin and end pointers below must
                // point into the same one.
                const std::string shown = networkName(lan);
                ImGui::TextUnformatted(shown.c_str(), shown.c_str() + shown.size());
                ui::popFont();
                ui::textMuted("Логин %s", lan.login.c_str());
                ImGui::EndGroup();
            }
            ui::endCard();
            ui::textMutedWrapped(
                "Когда выбран этот профиль, лаунчер автоматически входит в этот аккаунт во вкладке «Сети (LAN)».");
            ImGui::Dummy(ImVec2(0, scaled(8)));
            if (ui::button("Закрыть", ui::Ghost, ImVec2(scaled(110), 0))) linkOpen = false;
            ImGui::SameLine();
            if (ui::button("Открыть сети", ui::Outline, ImVec2(scaled(150), 0), ui::icon::network)) {
                // Selected before the page changes, so the networks page opens with this profile
                // as the current one.
                app.selectProfile(*profile);
                app.navigate(PageNetworks);
                linkOpen = false;
            }
            ImGui::SameLine();
            // Disabled while a link call runs, so unlinking and linking are not started against
            // each other.
            if (ui::button("Отвязать", ui::Danger, ImVec2(scaled(120), 0), nullptr, view.busy)) {
                backend::unlinkProfile(profile->id);
                app.toast("Аккаунт сети отвязан от профиля «" + profile->name + "»", 0);
            }
        } else {
            drawSignInForm(*profile, view);
        }
        ui::endModal();
    }

    // Offers three ways to link, all through runLink: sign in, register, or use the account the
    // launcher is already signed in to. A failed call leaves the dialog open with its error below
    // the buttons.
    void drawSignInForm(const Profile& profile, const LinkView& view) {
        const ui::Palette& pal = ui::palette();
        ui::textMutedWrapped(
            "Войдите в аккаунт Olvane — он будет привязан к этому профилю, и при выборе профиля вход в сети будет "
            "автоматическим. Если у аккаунта ещё нет ника в сети, им станет имя профиля.");
        ImGui::Dummy(ImVec2(0, scaled(6)));
        ui::textMuted("%s", "Логин");
        ui::textInput("##ll", linkLogin, "Логин", -1);
        ui::textMuted("%s", "Пароль");
        const bool entered = ui::textInput("##lp", linkPassword, "Пароль", -1,
                                           ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue);
        const bool sendable = maySend(view.busy, linkLogin, linkPassword);
        // The lambdas below copy these locals, not the members, because the pool thread reads them
        // while the user may go on typing. The login is trimmed; the password is sent exactly as
        // entered.
        const std::string id = profile.id, login = util::trim(linkLogin), password = linkPassword;
        const std::string linkedText = "Аккаунт сети привязан к профилю «" + profile.name + "»";

        ImGui::Dummy(ImVec2(0, scaled(6)));
        const float half = (ImGui::GetContentRegionAvail().x - scaled(8)) * 0.5f;
        // Enter in the password field does the same as this button. It has to be checked against
        // sendable separately, as the button's disabled state does not cover it.
        if (ui::button("Войти и привязать", ui::Primary, ImVec2(half, scaled(36)), nullptr, !sendable) ||
            (entered && sendable))
            runLink([=] { return backend::loginOrRegisterForProfile(id, login, password, false); }, linkedText);
        ImGui::SameLine(0, scaled(8));
        if (ui::button("Создать аккаунт", ui::Outline, ImVec2(half, scaled(36)), nullptr, !sendable))
            runLink([=] { return backend::loginOrRegisterForProfile(id, login, password, true); }, linkedText);

        // Shown only when the launcher has a stored token. It needs no login or password, so it is
        // blocked by a running call alone.
        if (!backend::storedToken().empty()) {
            ImGui::Dummy(ImVec2(0, scaled(2)));
            if (ui::button("Привязать уже вошедший аккаунт лаунчера", ui::Ghost, ImVec2(-1, 0),
                           ui::icon::link, view.busy))
                runLink([=] { return backend::linkAccount(id); }, linkedText);
            ui::tooltip("Аккаунт из вкладки «Сети» перестанет быть общим для профилей без привязки");
        }
        if (view.busy) {
            ui::spinner(scaled(8), scaled(2));
            ImGui::SameLine();
            ui::textMuted("%s", "Подождите…");
        }
        if (!view.error.empty()) {
            ImGui::PushStyleColor(ImGuiCol_Text, pal.danger);
            ImGui::PushTextWrapPos(0.0f);
            // Printed without a format string, so a percent sign in an error appears as it is.
            ImGui::TextUnformatted(view.error.c_str(), view.error.c_str() + view.error.size());
            ImGui::PopTextWrapPos();
            ImGui::PopStyleColor();
        }
        ImGui::Dummy(ImVec2(0, scaled(4)));
        if (ui::button("Закрыть", ui::Ghost, ImVec2(scaled(110), 0))) linkOpen = false;
    }

    bool editorOpen = false;
    bool deleteOpen = false;
    bool nickFocus = false;
    std::string editId, editNick, deleteId, deleteName;
    // Starts at the largest value, which the store's revision is not expected to have, so that the
    // first frame reads the list.
    std::uint64_t seenRevision = ~std::uint64_t(0);
    // The profiles as they were at seenRevision.
    std::vector<Profile> all;

    bool linkOpen = false;
    std::shared_ptr<LinkState> linkState;
    std::string linkProfileId, linkProfileName, linkLogin, linkPassword;
};

} // namespace

std::unique_ptr<PageBase> makeProfilesPage() { return std::make_unique<ProfilesPage>(); }

} // namespace mc
