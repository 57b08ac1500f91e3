// The skins page: the active profile's skin on a turning player model drawn
// by the software renderer into a texture, the card that applies, switches
// and resets the skin and follows its sync with the skin server, the search
// of other players' skins by nickname or by an AI description, and the
// preview card that applies a found skin. What it decides lives in skins_model.

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "accounts/ms_chain.h"
#include "accounts/ms_session.h"
#include "accounts/profile_store.h"
#include "accounts/skin.h"
#include "app/app.h"
#include "app/dialog_runner.h"
#include "app/holds.h"
#include "app/player_heads.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/base/thread_pool.h"
#include "core/base/user_message.h"
#include "core/files/files.h"
#include "online/ai_crash.h"
#include "online/backend_skins.h"
#include "online/skin_cache.h"
#include "pages/page_table.h"
#include "pages/skins_model.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace mc {
namespace {

namespace fs = std::filesystem;
using namespace pages::skins;
using ui::scaled;

std::string withGlyph(const char* glyph, const std::string& text) { return std::string(glyph) + "  " + text; }

void requestFramesFromStep(int n) {
    if (App* app = App::instance()) app->requestFrames(n);
    else ui::requestFrames(n);
}

void toastFromStep(const std::string& text, int kind) {
    if (App* app = App::instance()) app->toast(text, kind);
}

// What background work hands back. The viewer's skin and its render time are
// guarded by the mutex (the UI thread renders under it); everything else is
// written on the UI thread only, by the page and by the steps tasks post.
struct State {
    std::mutex mutex;
    skin::Skin skin;
    double lastRender = 0;

    bool loading = false;
    // The newest request for the viewer (the profile's skin, the default one
    // or a found one): an older one that answers later is dropped.
    int viewerGeneration = 0;
    std::string previewFile;
    PreviewState previewState = PreviewState::Loading;
    std::string previewError;
    int previewGeneration = 0;
    ai::SkinSuggestions suggestions;
    bool aiBusy = false;
    std::string syncProfileId;
    std::string syncStatus;
    bool syncing = false;
    bool syncOk = false;
    int syncGeneration = 0;
};

// A skin decoded on the pool takes the viewer's place (UI thread).
void showSkin(State& st, skin::Skin&& loaded) {
    {
        std::lock_guard lock(st.mutex);
        st.skin = std::move(loaded);
        st.lastRender = 0;
    }
    requestFramesFromStep(3);
}

// What a still model's render shows.
struct Shown {
    float yaw = 0, pitch = 0;
    int w = 0, h = 0, animation = -1;
    bool operator==(const Shown&) const = default;
};

class SkinsPage final : public PageBase {
public:
    void draw(App& app) override;
    void onShow(App& app) override;

private:
    std::shared_ptr<State> state = std::make_shared<State>();
    // The file dialog's choice, for the profile it was opened for; main thread only.
    struct PickedSkin {
        std::string profileId;
        fs::path file;
    };
    std::shared_ptr<PickedSkin> picked = std::make_shared<PickedSkin>();
    std::string loadedKey;
    ui::Images::Texture* preview = nullptr;
    View view;
    Shown lastShown;
    std::string nickQuery;
    std::string aiQuery;
    std::string previewName;

    void loadForProfile(const std::optional<Profile>& profile);
    void showDefaultSkin(const Profile& profile);
    void applySkinFile(App& app, const Profile& profile, const fs::path& file);
    void syncToServer(const std::string& profileId, bool force, bool reset);
    void previewNick(const std::string& nick);
    void startAiMatch();

    void drawViewer(float width);
    void drawManageCard(App& app, const std::optional<Profile>& profile, float width);
    void drawSearchCard(float width);
    void drawAiCard(float width);
    void drawPreviewCard(App& app, const std::optional<Profile>& profile, float width);
};

void SkinsPage::onShow(App& app) {
    const std::optional<Profile> profile = app.currentProfile();
    if (profileKey(profile) == loadedKey) return;
    loadForProfile(profile);
    if (profile && !isMicrosoft(*profile) && !profile->skin.empty()) {
        syncToServer(profile->id, false, false);
    } else {
        state->syncProfileId.clear();
        state->syncStatus.clear();
    }
}

void SkinsPage::loadForProfile(const std::optional<Profile>& profile) {
    loadedKey = profileKey(profile);
    // the viewer turns to the profile's skin: the preview card may not claim it any more
    if (state->previewState == PreviewState::Shown) state->previewState = PreviewState::Replaced;
    const int generation = ++state->viewerGeneration;
    if (!profile) return;
    state->loading = true;
    ThreadPool::instance().enqueue([st = state, p = *profile, generation] {
        // Decoded here, never on the UI thread: a hostile file costs the pool its time.
        skin::Skin loaded;
        loaded.load(fetchProfileSkin(p));
        loaded.slim = slimFor(p, loaded);
        postToMain([st, generation, loaded = std::move(loaded)]() mutable {
            if (generation != st->viewerGeneration) return;
            st->loading = false;
            showSkin(*st, std::move(loaded));
        });
    });
}

// After a reset the server holds no skin of the profile: the viewer shows the
// default one at once rather than ask the server for the profile's, which it
// may still hold until the reset lands.
void SkinsPage::showDefaultSkin(const Profile& profile) {
    loadedKey = profileKey(profile);
    if (state->previewState == PreviewState::Shown) state->previewState = PreviewState::Replaced;
    const int generation = ++state->viewerGeneration;
    state->loading = true;
    showSkin(*state, skin::Skin{});
    ThreadPool::instance().enqueue([st = state, generation] {
        skin::Skin loaded;
        loaded.load(fetchDefaultSkin());
        loaded.slim = loaded.detectSlim();
        postToMain([st, generation, loaded = std::move(loaded)]() mutable {
            if (generation != st->viewerGeneration) return;
            st->loading = false;
            showSkin(*st, std::move(loaded));
        });
    });
}

void SkinsPage::draw(App& app) {
    const std::optional<Profile> profile = app.currentProfile();
    onShow(app);

    const std::string subtitle = profile ? "Профиль: " + profile->name : std::string("Сначала создайте профиль");
    ui::pageHeader("Скины", subtitle.c_str());

    const float available = ImGui::GetContentRegionAvail().x;
    const float viewer = viewerWidth(available, ui::uiScale());
    if (ui::beginCard("##viewer", ImVec2(viewer, scaled(520)), false, 12, ImGuiWindowFlags_NoScrollbar)) {
        drawViewer(ImGui::GetContentRegionAvail().x);
        ui::segmented("##anim", animationLabels(), &view.animation);
    }
    ui::endCard();

    ImGui::SameLine(0, scaled(16));
    const float right = available - viewer - scaled(16);
    ImGui::BeginGroup();
    drawManageCard(app, profile, right);
    ImGui::Dummy(ImVec2(0, scaled(6)));
    drawSearchCard(right);
    ImGui::Dummy(ImVec2(0, scaled(6)));
    drawAiCard(right);
    if (!previewName.empty()) {
        ImGui::Dummy(ImVec2(0, scaled(6)));
        drawPreviewCard(app, profile, right);
    }
    ImGui::EndGroup();
}

void SkinsPage::drawViewer(float w) {
    const float h = scaled(420);
    const ImVec2 P = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("##drag", ImVec2(w, h));
    ui::reportLastItem("skin-viewer", "viewer");
    const ImGuiIO& io = ImGui::GetIO();
    const bool hovered = ImGui::IsItemHovered();
    const bool dragging = ImGui::IsItemActive();
    if (dragging) {
        drag(view, io.MouseDelta.x, io.MouseDelta.y);
    } else {
        idle(view, io.DeltaTime, hovered);
    }
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    const ImVec2 after = ImGui::GetCursorScreenPos();

    std::lock_guard lock(state->mutex);
    if (state->skin.pixels.empty()) {
        if (state->loading) {
            ImGui::SetCursorScreenPos(ImVec2(P.x + w * 0.5f - scaled(12), P.y + h * 0.5f - scaled(12)));
            ui::spinner(scaled(12), 2.5f, ui::colorU32(ui::palette().accent));
        } else {
            const float tw = std::min(ImGui::CalcTextSize("Нет скина").x, w);
            ImGui::SetCursorScreenPos(ImVec2(P.x + (w - tw) * 0.5f, P.y + h * 0.5f - ImGui::GetTextLineHeight() * 0.5f));
            ui::textClipped("Нет скина", tw, ui::palette().textMuted);
        }
        ImGui::SetCursorScreenPos(after);
        return;
    }
    const double now = ImGui::GetTime();
    const bool moves = moving(view, dragging);
    const PixelSize size = renderSize(w, h, ui::uiScale());
    // a still model is drawn again only when what it shows changed
    const Shown shown{renderYaw(view), renderPitch(view), size.w, size.h, view.animation};
    bool due = moves ? renderDue(now, state->lastRender) : state->lastRender == 0 || shown != lastShown;
    if (!due) {
        // the cache may have dropped the entry meanwhile: never draw a stale pointer
        preview = ui::Images::instance().find("skin3d");
        due = preview == nullptr;
    }
    if (due) {
        state->lastRender = now;
        lastShown = shown;
        std::vector<std::uint8_t> rgba;
        state->skin.renderPreview(size.w, size.h, renderYaw(view), renderPitch(view), static_cast<float>(now),
                                  view.animation, rgba);
        if (rgba.size() == static_cast<std::size_t>(size.w) * size.h * 4)
            preview = ui::Images::instance().fromPixels("skin3d", size.w, size.h, rgba.data(), false);
    }
    if (preview && preview->id != 0) {
        const Rect r = placeImage(P.x, P.y, w, h, preview->width, preview->height);
        ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(preview->id)),
                                             ImVec2(r.x0, r.y0), ImVec2(r.x1, r.y1), ImVec2(0, 0), ImVec2(1, 1),
                                             IM_COL32_WHITE);
    }
    // at the render's pace while the model moves; a still one leaves the loop idle
    if (moves) ui::setAnimating();
}

// A card's title on one line: cut with an ellipsis in a narrow card.
void cardTitle(const std::string& text) {
    ui::pushFont(ui::fontBold, 17);
    ui::textClipped(text, std::max(ImGui::GetContentRegionAvail().x, 1.0f));
    ui::popFont();
}

// ---- managing the profile's skin ---------------------------------------------

void SkinsPage::drawManageCard(App& app, const std::optional<Profile>& profile, float width) {
    if (ui::beginCard("##manage", ImVec2(width, 0), false, 16)) {
        cardTitle(withGlyph(ui::icon::shirt, "Управление скином"));
        ImGui::Dummy(ImVec2(0, scaled(2)));
        if (!profile) {
            ui::textMutedWrapped("Нет активного профиля");
        } else {
            const bool microsoft = isMicrosoft(*profile);
            // a card too narrow for the label keeps the button as its icon (the label in the tooltip)
            const bool labelFits =
                ui::buttonWidth("Загрузить .png", ui::icon::upload) <= ImGui::GetContentRegionAvail().x + 0.5f;
            const bool upload = labelFits ? ui::button("Загрузить .png", ui::Primary, ImVec2(0, 0), ui::icon::upload)
                                          : ui::iconButton(ui::icon::upload, "Загрузить .png", 0, ui::Primary);
            if (upload)
                app::dialogs::openFile(app.window, "Скин Minecraft", {{"PNG", "*.png"}},
                                       [picked = picked, id = profile->id](const fs::path& chosen) {
                                           *picked = {id, chosen};
                                       });
            if (!picked->file.empty()) {
                const PickedSkin choice = std::exchange(*picked, {});
                if (choice.profileId == profile->id) applySkinFile(app, *profile, choice.file);
            }
            ui::sameLineOrWrap(ImGui::GetFrameHeight() * 1.8f + ImGui::GetStyle().ItemSpacing.x +
                               ImGui::CalcTextSize("Тонкие руки (Alex)").x);
            bool slim = false;
            {
                std::lock_guard lock(state->mutex);
                slim = state->skin.slim;
            }
            if (ui::toggle("##slim", &slim)) {
                {
                    std::lock_guard lock(state->mutex);
                    state->skin.slim = slim;
                    state->lastRender = 0;
                }
                const std::string model = slim ? "slim" : "classic";
                try {
                    ProfileStore::instance().update(profile->id, [&model](Profile& p) { p.skinModel = model; });
                    if (!microsoft && !profile->skin.empty()) syncToServer(profile->id, false, false);
                } catch (const std::runtime_error& e) {
                    app.toast(e.what(), 3);
                }
            }
            ImGui::SameLine();
            const float rowY = ImGui::GetCursorPosY();
            ImGui::SetCursorPosY(rowY + ImGui::GetStyle().FramePadding.y);
            // its own width where it fits: "Сбросить" may follow on the line
            ui::textClipped("Тонкие руки (Alex)", std::clamp(ImGui::CalcTextSize("Тонкие руки (Alex)").x, 1.0f,
                                                            std::max(ImGui::GetContentRegionAvail().x, 1.0f)));
            if (!microsoft && !profile->skin.empty()) {
                ui::sameLineOrWrap(ui::buttonWidth("Сбросить", ui::icon::rotate_ccw));
                // on the toggle's row, not on the lowered line of its label
                if (ImGui::GetCursorPosY() <= rowY + ImGui::GetStyle().FramePadding.y + 0.5f) ImGui::SetCursorPosY(rowY);
                if (ui::button("Сбросить", ui::Ghost, ImVec2(0, 0), ui::icon::rotate_ccw)) {
                    try {
                        const Profile copy =
                            ProfileStore::instance().update(profile->id, [](Profile& p) { p.skin.clear(); });
                        showDefaultSkin(copy);
                        common::resetPlayerHead(copy.name);
                        syncToServer(copy.id, true, true);
                    } catch (const std::runtime_error& e) {
                        app.toast(e.what(), 3);
                    }
                }
            }
            ImGui::Dummy(ImVec2(0, scaled(2)));
            ui::textMutedWrapped(microsoft ? "Скин будет загружен в ваш аккаунт Mojang и виден везде."
                                           : "Скин офлайн-профиля хранится на сервере Olvane и виден всем "
                                             "игрокам с нашим лаунчером.");
            const State& st = *state;
            if (!microsoft && st.syncProfileId == profile->id && (st.syncing || !st.syncStatus.empty())) {
                ImGui::Dummy(ImVec2(0, scaled(2)));
                if (st.syncing) {
                    ui::spinner(scaled(7), 2.5f, ui::colorU32(ui::palette().accent));
                    ImGui::SameLine();
                    ui::textMuted("Синхронизация с сервером…");
                } else {
                    const ImVec4 colour = st.syncOk ? ui::palette().success : ui::palette().warning;
                    // after a failure the retry button follows on the line: the text leaves it room
                    float wrapAt = ui::contentMaxX();
                    if (!st.syncOk)
                        wrapAt -= ImGui::CalcTextSize("Повторить").x + ImGui::CalcTextSize(ui::icon::rotate_ccw).x +
                                  scaled(8 + 28) + ImGui::GetStyle().ItemSpacing.x;
                    ImGui::PushStyleColor(ImGuiCol_Text, colour);
                    ImGui::PushTextWrapPos(wrapAt);
                    ImGui::Text("%s %s", st.syncOk ? ui::icon::check : ui::icon::triangle_alert,
                                st.syncStatus.c_str());
                    ImGui::PopTextWrapPos();
                    ImGui::PopStyleColor();
                    if (!st.syncOk) {
                        ImGui::SameLine();
                        if (ui::button("Повторить", ui::Ghost, ImVec2(0, 0), ui::icon::rotate_ccw))
                            syncToServer(profile->id, true, false);
                    }
                }
            }
        }
    }
    ui::endCard();
}

void SkinsPage::applySkinFile(App& app, const Profile& profile, const fs::path& file) {
    if (const std::string invalid = skin::validateSkinFile(file); !invalid.empty()) {
        app.toast(invalid, 3);
        return;
    }
    bool slim = false;
    {
        std::lock_guard lock(state->mutex);
        slim = state->skin.slim;
    }

    if (isMicrosoft(profile)) {
        app.runJob(
            "Загрузка скина в Mojang", app::holds::useProfile(profile.id),
            [p = profile, file, slim](Job&) {
                const Profile fresh = auth::ensureFreshSession(p);
                std::string token;
                if (fresh.authData.is_object()) {
                    auto it = fresh.authData.find("access_token");
                    if (it != fresh.authData.end() && it->is_string()) token = it->get<std::string>();
                }
                auth::uploadSkin(token, file, slim);
            },
            [](Job& job) {
                if (job.state() == JobState::Done) toastFromStep("Скин обновлён в аккаунте Mojang", 1);
            });
        // the viewer shows the new skin as soon as it is read, whatever the upload's outcome
        ThreadPool::instance().enqueue([st = state, file, slim] {
            auto bytes = util::readFile(file);
            if (!bytes) return;
            skin::Skin loaded;
            loaded.load(*bytes);
            loaded.slim = slim;
            postToMain([st, loaded = std::move(loaded)]() mutable { showSkin(*st, std::move(loaded)); });
        });
        return;
    }

    fs::path dest;
    Profile copy;
    try {
        dest = copySkinFile(file, profile.name, util::nowMs());
        copy = ProfileStore::instance().update(profile.id, [&](Profile& p) {
            p.skin = util::pathToUtf8(dest);
            p.skinModel = slim ? "slim" : "classic";
        });
    } catch (const std::exception&) {
        // the profile keeps the skin it had
        app.toast(userMessage(std::current_exception()), 3);
        return;
    }
    ui::Images::instance().invalidatePrefix("head:" + profile.name);
    loadForProfile(copy);
    syncToServer(copy.id, false, false);
    app.toast("Скин применён к профилю «" + profile.name + "»", 1);
}

void SkinsPage::syncToServer(const std::string& profileId, bool force, bool reset) {
    const int generation = ++state->syncGeneration;
    state->syncProfileId = profileId;
    state->syncStatus.clear();
    state->syncing = true;
    ThreadPool::instance().enqueue([st = state, profileId, force, reset, generation] {
        bool ok = false;
        std::string error;
        try {
            const backend::SkinResult r = reset ? backend::resetSkin(profileId) : backend::uploadSkin(profileId, force);
            ok = r.ok;
            error = r.error;
        } catch (const std::exception&) {
            error = userMessageLogged(std::current_exception(), "skins", "Skin sync");
        }
        postToMain([st, ok, reset, error = std::move(error), generation] {
            if (generation != st->syncGeneration) return;
            st->syncing = false;
            st->syncOk = ok;
            st->syncStatus = syncStatusText(ok, reset, error);
            requestFramesFromStep(3);
        });
    });
}

// ---- other players' skins ----------------------------------------------------

void SkinsPage::previewNick(const std::string& nick) {
    previewName = nick;
    state->previewFile.clear();
    state->previewState = PreviewState::Loading;
    state->previewError.clear();
    const int generation = ++state->previewGeneration;
    // the viewer's request the search comes after: a later one keeps the viewer
    const int viewerAsked = state->viewerGeneration;
    ThreadPool::instance().enqueue([st = state, nick, generation, viewerAsked] {
        try {
            const fs::path file = skin::fetchPlayerSkin(nick, false);
            skin::Skin loaded;
            loaded.load(util::readFile(file).value_or(std::string()));
            loaded.slim = loaded.detectSlim();
            postToMain([st, file, generation, viewerAsked, loaded = std::move(loaded)]() mutable {
                // a later search owns the card and the viewer now
                if (generation != st->previewGeneration) return;
                if (loaded.pixels.empty()) {
                    st->previewState = PreviewState::Failed;
                    st->previewError = "Файл скина повреждён";
                    requestFramesFromStep(3);
                    return;
                }
                st->previewFile = util::pathToUtf8(file);
                if (st->viewerGeneration != viewerAsked) {
                    // the profile's skin was asked for after the search: it keeps the viewer
                    st->previewState = PreviewState::Replaced;
                    requestFramesFromStep(3);
                    return;
                }
                // and a profile's skin asked for before the search, still on its way, is dropped
                ++st->viewerGeneration;
                st->loading = false;
                st->previewState = PreviewState::Shown;
                showSkin(*st, std::move(loaded));
            });
        } catch (const std::exception&) {
            std::string message = userMessageLogged(std::current_exception(), "skins", "Skin preview of " + nick);
            postToMain([st, generation, message = std::move(message)] {
                if (generation != st->previewGeneration) return;
                st->previewState = PreviewState::Failed;
                st->previewError = message;
                toastFromStep(message, 3);
                requestFramesFromStep(3);
            });
        }
    });
}

void SkinsPage::startAiMatch() {
    state->aiBusy = true;
    ThreadPool::instance().enqueue([st = state, description = aiQuery] {
        ai::SkinSuggestions found;
        try {
            found = ai::suggestSkinNicks(description);
        } catch (const std::exception&) {
            found = {ai::fallbackSkinNicks(), true,
                     "Нейросеть недоступна: " +
                         userMessageLogged(std::current_exception(), "skins", "Skin suggestions")};
        }
        postToMain([st, found = std::move(found)]() mutable {
            st->suggestions = std::move(found);
            st->aiBusy = false;
            requestFramesFromStep(3);
        });
    });
}

// A field with its button after it; where the card is too narrow for both,
// the field takes the line and the button goes under it.
float fieldBeforeButton(float buttonWidth) {
    const float avail = ImGui::GetContentRegionAvail().x;
    const float rest = avail - buttonWidth - ImGui::GetStyle().ItemSpacing.x;
    return rest >= scaled(120) ? rest : avail;
}

void SkinsPage::drawSearchCard(float width) {
    if (ui::beginCard("##search", ImVec2(width, 0), false, 16)) {
        cardTitle(withGlyph(ui::icon::search, "Скин по нику"));
        ImGui::Dummy(ImVec2(0, scaled(2)));
        const bool entered = ui::textInput("##nick", nickQuery, "Например, Notch", fieldBeforeButton(scaled(110)),
                                           ImGuiInputTextFlags_EnterReturnsTrue);
        ui::sameLineOrWrap(scaled(110));
        const bool clicked = ui::button("Найти", ui::Outline, ImVec2(scaled(110), 0));
        if ((entered || clicked) && !nickQuery.empty()) previewNick(nickQuery);
    }
    ui::endCard();
}

void SkinsPage::drawAiCard(float width) {
    if (ui::beginCard("##ai", ImVec2(width, 0), false, 16)) {
        cardTitle(withGlyph(ui::icon::sparkles, "ИИ-подбор скина"));
        ImGui::Dummy(ImVec2(0, scaled(2)));
        ui::textMutedWrapped("Опишите персонажа — нейросеть подберёт игроков с похожими скинами.");
        const bool entered = ui::textInput("##aiq", aiQuery, "Кот в киберпанк-костюме…", fieldBeforeButton(scaled(110)),
                                           ImGuiInputTextFlags_EnterReturnsTrue);
        ui::sameLineOrWrap(scaled(110));
        const bool busy = state->aiBusy;
        const bool clicked = ui::button(busy ? "Думаю…" : "Подобрать", ui::Soft, ImVec2(scaled(110), 0), nullptr, busy);
        if ((entered || clicked) && !aiQuery.empty() && !busy) startAiMatch();

        if (!state->suggestions.names.empty()) {
            ImGui::Dummy(ImVec2(0, scaled(4)));
            // a fixed list must not pass for the assistant's answer
            if (state->suggestions.fallback) {
                ImGui::PushStyleColor(ImGuiCol_Text, ui::palette().warning);
                ImGui::PushTextWrapPos(ui::contentMaxX());
                ImGui::Text("%s %s", ui::icon::triangle_alert, fallbackNotice(state->suggestions.reason).c_str());
                ImGui::PopTextWrapPos();
                ImGui::PopStyleColor();
                ImGui::Dummy(ImVec2(0, scaled(2)));
            }
            // a copy: a click below may not change the list under the loop, but keeps it simple
            const std::vector<std::string> nicks = state->suggestions.names;
            // tiles in rows that wrap at the card's edge
            const ImVec2 start = ImGui::GetCursorScreenPos();
            const float right = start.x + ImGui::GetContentRegionAvail().x;
            ImVec2 T = start;
            for (std::size_t i = 0; i < nicks.size(); ++i) {
                if (i > 0 && T.x + scaled(96) > right + 0.5f) T = ImVec2(start.x, T.y + scaled(104 + 8));
                ImGui::PushID(static_cast<int>(i));
                ImGui::SetCursorScreenPos(T);
                if (ui::listItem("n", ImVec2(scaled(96), scaled(104)), false)) previewNick(nicks[i]);
                ui::reportLastItem(nicks[i].c_str(), "tile");
                ImGui::SetCursorScreenPos(ImVec2(T.x + scaled(24), T.y + scaled(12)));
                common::drawPlayerHead(nicks[i], "", scaled(48), 8);
                ImGui::SetCursorScreenPos(ImVec2(T.x + scaled(8), T.y + scaled(70)));
                ui::pushFont(nullptr, 13);
                ui::textClipped(nicks[i], scaled(80));
                ui::popFont();
                T.x += scaled(104);
                ImGui::PopID();
            }
            ImGui::SetCursorScreenPos(ImVec2(start.x, T.y + scaled(104)));
            ImGui::Dummy(ImVec2(0, 0));
        }
    }
    ui::endCard();
}

void SkinsPage::drawPreviewCard(App& app, const std::optional<Profile>& profile, float width) {
    if (ui::beginCard("##prev", ImVec2(width, 0), false, 16)) {
        common::drawPlayerHead(previewName, state->previewFile, scaled(40), 8);
        ImGui::SameLine();
        const float applyWidth = scaled(140);
        const float roomLeft = ui::roomLeftOf(applyWidth);
        const float textWidth = profile && roomLeft >= scaled(120) ? roomLeft : ImGui::GetContentRegionAvail().x;
        ImGui::BeginGroup();
        ui::pushFont(ui::fontSemibold, 0);
        ui::textClipped("Скин игрока " + previewName, textWidth);
        ui::popFont();
        const PreviewState shownState = state->previewState;
        const std::string line = previewLine(shownState, state->previewError);
        // a failure's cause may be long: up to three lines, the rest in a tooltip
        ui::textLines(line, textWidth, 3,
                      shownState == PreviewState::Failed ? ui::palette().warning : ui::palette().textMuted);
        ImGui::EndGroup();
        if (profile) {
            ui::sameLineRightOrWrap(applyWidth);
            // only a skin that arrived can be taken
            if (ui::button("Применить", ui::Primary, ImVec2(scaled(140), 0), ui::icon::check,
                           state->previewFile.empty()))
                applySkinFile(app, *profile, util::utf8ToPath(state->previewFile));
        }
    }
    ui::endCard();
}

} // namespace

std::unique_ptr<PageBase> makeSkinsPage() { return std::make_unique<SkinsPage>(); }

} // namespace mc
