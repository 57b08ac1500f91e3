/*
 * Decides which skin the viewer loads and how it is posed, sized and placed, and stores applied
 * skin files. A changed profile key starts a load on the thread pool: the bytes come from the
 * profile's file or a download, and the arm width is settled once they are decoded. Each frame,
 * either a drag or the idle clock updates the caller's View, and the render angles are derived
 * from it without being written back. Apart from the constant label list nothing is kept here
 * between calls.
 */
#include "pages/skins_model.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <algorithm>
#include <cmath>

#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/net/http.h"
#include "core/net/services.h"
#include "online/backend_url.h"

namespace mc::pages::skins {

std::string profileKey(const std::optional<Profile>& profile) {
    // The arm model is left out of the key, so switching it does not load the skin again.
    if (!profile) return {};
    return profile->id + "|" + profile->skin + "|" + profile->name;
}

bool isMicrosoft(const Profile& profile) { return profile.type == "microsoft"; }

std::string skinServiceBase() { return services::baseAddress(kSkinServiceSetting, kSkinServiceDefault); }

std::string skinDownloadUrl(const Profile& profile) {
    if (isMicrosoft(profile)) {
        const std::string& player = profile.uuid.empty() ? profile.name : profile.uuid;
        return skinServiceBase() + "/skin/" + util::urlEncode(player);
    }
    return backend::skinRawUrl(profile.name);
}

std::string fetchProfileSkin(const Profile& profile) {
    std::string bytes;
    if (!profile.skin.empty()) bytes = util::readFile(util::utf8ToPath(profile.skin)).value_or(std::string());
    // A missing, unreadable or empty file falls through to the download.
    if (!bytes.empty()) return bytes;
    const http::Response r = http::get(skinDownloadUrl(profile), {}, 10);
    if (r.error.empty() && r.status >= 200 && r.status <= 299) return r.body;
    return {};
}

std::string fetchDefaultSkin() {
    const http::Response r = http::get(backend::skinRawUrl(""), {}, 10);
    if (r.error.empty() && r.status >= 200 && r.status <= 299) return r.body;
    return {};
}

bool slimFor(const Profile& profile, const skin::Skin& skin) {
    // With a skin path set, any model other than "slim", an empty one included, means wide arms.
    if (!profile.skin.empty()) return profile.skinModel == "slim";
    return skin.detectSlim();
}

const std::vector<std::string>& animationLabels() {
    // The position is the value stored in View::animation, so "Стоп" must stay at index 4,
    // kStillAnimation.
    static const std::vector<std::string> labels = {"Покой", "Ходьба", "Бег", "Прыжок", "Стоп"};
    return labels;
}

void drag(View& view, float dx, float dy) {
    view.yaw += dx * 0.012f;
    // Yaw may grow without bound, but pitch stops at the limit: 100 pixels down from 0 would give
    // 0.8 and is held at 0.6.
    view.pitch = std::clamp(view.pitch + dy * 0.008f, -kPitchLimit, kPitchLimit);
}

void idle(View& view, float dt, bool hovered) {
    if (hovered || view.animation == kStillAnimation) return;
    view.animTime += dt;
}

bool moving(const View& view, bool dragging) { return dragging || view.animation != kStillAnimation; }

// The sway stays within 0.45 of the dragged yaw. While idle() holds animTime the angle is
// constant, which lets a still model skip redraws.
float renderYaw(const View& view) { return view.yaw + 0.45f * std::sin(0.6f * view.animTime); }
float renderPitch(const View& view) { return view.pitch + 0.12f; }

float viewerWidth(float available, float scale) { return std::min(0.4f * available, 360.0f * scale); }

PixelSize renderSize(float w, float h, float scale) {
    // Written as a negation so that NaN is replaced too, not just zero and negatives.
    if (!(scale > 0)) scale = 1;
    PixelSize s;
    s.w = std::clamp(static_cast<int>(w / scale), 1, 320);
    s.h = std::clamp(static_cast<int>(h / scale), 1, 420);
    return s;
}

// The threshold is 0.9 / 30 = 0.03 s.
bool renderDue(double now, double lastRender) { return lastRender == 0 || now - lastRender >= 0.9 * kRenderInterval; }

Rect placeImage(float x, float y, float w, float h, int texW, int texH) {
    if (texW <= 0 || texH <= 0) return {x, y, x, y};
    // The tighter side sets the scale: a 320 x 210 texture in a 320 x 420 area gets min(2, 1) = 1
    // and leaves 105 above and below.
    const float k = std::min(h / static_cast<float>(texH), w / static_cast<float>(texW));
    const float dw = texW * k, dh = texH * k;
    const float x0 = x + (w - dw) * 0.5f, y0 = y + (h - dh) * 0.5f;
    return {x0, y0, x0 + dw, y0 + dh};
}

std::string skinCopyName(const std::string& profileName, std::int64_t ms) {
    return util::sanitizeFileName(profileName) + "_" + std::to_string(ms) + ".png";
}

std::filesystem::path copySkinFile(const std::filesystem::path& chosen, const std::string& profileName,
                                   std::int64_t ms) {
    const std::string failed = "Не удалось сохранить скин: ";
    const std::filesystem::path dir = paths::skinsDir();
    const std::filesystem::path dest = dir / util::utf8ToPath(skinCopyName(profileName, ms));
    // a new folder is kept with the copy it holds
    errno = 0;
    if (!util::ensureDirDurable(dir))
        throw std::runtime_error(failed + fileErrorText(std::error_code(errno ? errno : EIO, std::generic_category())));
    // Read in full before anything is written, so an unreadable choice creates no copy.
    const std::optional<std::string> bytes = util::readFile(chosen);
    if (!bytes) throw std::runtime_error(failed + "файл не прочитан");
    // written by rename, so a link planted under that name is replaced, never followed
    errno = 0;
    if (!util::writeFileAtomic(dest, *bytes)) {
        // Saved first, since building the message may change errno; 0 is reported as EIO.
        const int why = errno;
        throw std::runtime_error(failed + fileErrorText(std::error_code(why ? why : EIO, std::generic_category())));
    }
    return dest;
}

std::string syncStatusText(bool ok, bool reset, const std::string& error) {
    // An empty error gives an empty status, for which the page draws no line.
    if (!ok) return error;
    return reset ? "Скин на сервере сброшен" : "Скин на сервере — его видят другие игроки";
}

std::string previewLine(PreviewState state, const std::string& error) {
    switch (state) {
    case PreviewState::Loading: return "Загрузка скина…";
    case PreviewState::Shown: return "Показан в 3D-просмотре слева";
    case PreviewState::Replaced: return "В 3D-просмотре сейчас скин профиля";
    case PreviewState::Failed: return error.empty() ? std::string("Скин не удалось загрузить") : error;
    }
    return {};
}

std::string fallbackNotice(const std::string& reason) {
    // The reason must come without a final period, as one is added here.
    return reason + ". Ниже — постоянный список известных игроков, а не подбор по описанию.";
}

} // namespace mc::pages::skins
