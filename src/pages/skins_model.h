#pragma once
// What the skins page decides without ImGui: the key that says when the viewer
// must load again, where a profile's skin comes from, the viewer's turning and
// its render and placement geometry, the names of applied skin copies and the
// texts of the skin-server sync.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "accounts/profile.h"
#include "accounts/skin.h"

namespace mc::pages::skins {

// The public skin-by-nickname image service; "/skin/<uuid or name>" below it.
inline constexpr const char* kSkinServiceSetting = "skin_image_service_url";
inline constexpr const char* kSkinServiceDefault = "https://mc-heads.net";

// "<id>|<skin path>|<name>"; empty without a profile.
std::string profileKey(const std::optional<Profile>& profile);
// Exactly "microsoft"; every other type is offline.
bool isMicrosoft(const Profile& profile);

// The service's base address, without a trailing "/".
std::string skinServiceBase();
// Where the viewer downloads a profile's skin when it has no readable file: a
// Microsoft profile's from the public service by uuid (name when none), any
// other from the skin server by name.
std::string skinDownloadUrl(const Profile& profile);
// Blocking: the profile's skin file, else the download; empty when neither.
std::string fetchProfileSkin(const Profile& profile);
// Blocking: the skin server's default skin (a player without one); empty when
// it cannot be had.
std::string fetchDefaultSkin();
// A profile with a skin file says its model; otherwise the texels tell.
bool slimFor(const Profile& profile, const skin::Skin& skin);

// "Покой", "Ходьба", "Бег", "Прыжок", "Стоп": the renderer's animation index.
const std::vector<std::string>& animationLabels();
inline constexpr int kStillAnimation = 4;

// The viewer's orientation and idle sway.
struct View {
    float yaw = 0.35f;
    float pitch = 0.0f;  // within -kPitchLimit..kPitchLimit
    float animTime = 0.0f;
    int animation = 0;
};
inline constexpr float kPitchLimit = 0.6f;

// The pointer moved by (dx, dy) screen pixels while holding the model.
void drag(View& view, float dx, float dy);
// One frame without dragging: the sway advances unless the pointer rests on
// the model or the animation is the still one.
void idle(View& view, float dt, bool hovered);
// Whether the model moves on screen: an animation plays (the rest pose
// breathes too) or the pointer turns it. A still model is drawn once for each
// change of what it shows, and the page idles.
bool moving(const View& view, bool dragging);
// The turn and tilt handed to the renderer.
float renderYaw(const View& view);
float renderPitch(const View& view);

// Width of the viewer card for the available content width (unscaled result
// of the scaled inputs: both in screen pixels).
float viewerWidth(float available, float scale);

// The software render's pixel size for a w x h screen area: w and h back in
// unscaled pixels, at most 320 x 420, at least 1 x 1.
struct PixelSize {
    int w = 0, h = 0;
};
PixelSize renderSize(float w, float h, float scale);
inline constexpr double kRenderInterval = 1.0 / 30.0;
// A render is due when forced (lastRender 0) or 1/30 s went by; frames paced
// at that interval come a little early or late, so a tenth of it is allowed.
bool renderDue(double now, double lastRender);

// The texture stretched to fit a w x h area at (x, y) keeping its aspect
// ratio, centred.
struct Rect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
Rect placeImage(float x, float y, float w, float h, int texW, int texH);

// The file name of an applied skin copy: "<name>_<ms>.png", the name made safe
// for a file name so it cannot leave the skins folder.
std::string skinCopyName(const std::string& profileName, std::int64_t ms);
// Copies the chosen file into the skins folder under that name (replacing a
// file of the same name) and returns the destination. Throws
// "Не удалось сохранить скин: <why>" when it cannot be read or written, and
// then leaves nothing under that name.
std::filesystem::path copySkinFile(const std::filesystem::path& chosen, const std::string& profileName,
                                   std::int64_t ms);

// The status line's text for an outcome of the skin-server sync.
std::string syncStatusText(bool ok, bool reset, const std::string& error);

// Where a skin looked up by nickname stands; Replaced: it arrived, but the
// viewer has turned to the profile's skin since.
enum class PreviewState { Loading, Shown, Replaced, Failed };
// The preview card's line under the player's name: it says the skin is in the
// viewer only when it is; a failure says why (error).
std::string previewLine(PreviewState state, const std::string& error);
// The line above suggestions that are the fixed list, not the assistant's
// answer; reason says why the assistant gave none.
std::string fallbackNotice(const std::string& reason);

} // namespace mc::pages::skins
