/*
 * Turns Ctrl with the wheel or keys into zoom steps and paints a fading pill with the percentage.
 * readScaleInput gathers one frame's input, and stepUiScale works out the next zoom from it
 * without touching ImGui. No state is kept here: the stored zoom and the seconds since the change
 * come in as arguments.
 */
#include "ui/ui_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <imgui.h>

#include "ui/keys.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"

namespace mc::ui {

float clampUiScale(float zoom) { return std::clamp(zoom, kMinUiScale, kMaxUiScale); }

float effectiveUiScale(float zoom, float contentScale) {
    float s = clampUiScale(zoom);
    // The limits bind the zoom alone: 1.6 with a content scale of 1.5 gives 2.4.
    if (contentScale > 1.0f) s *= contentScale;
    return s;
}

ScaleStep stepUiScale(float stored, const ScaleInput& in) {
    ScaleStep out;
    const float current = clampUiScale(stored);
    out.next = current;
    if (!in.ctrl || in.alt) return out;
    float next = current;
    if (in.wheel != 0 && !in.popupOpen) {
        // Only the sign of the wheel counts, so a fast turn still moves one step per frame.
        next = in.wheel > 0 ? current + 0.05f : current - 0.05f;
        out.consumeWheel = true;
    }
    if (in.plus) next = current + 0.05f;
    if (in.minus) next = current - 0.05f;
    if (in.reset) next = 1.0f;
    // Snaps to multiples of 0.05: a stored 0.77 with plus gives 0.82, times 20 is 16.4, rounded to
    // 16, so 0.80.
    if (!in.reset) next = clampUiScale(std::round(next * 20.0f) / 20.0f);
    out.next = next;
    // At a limit the clamp undoes the step, so this stays false though the wheel is consumed.
    out.changed = std::fabs(next - current) >= 0.001f;
    return out;
}

ScaleInput readScaleInput() {
    ImGuiIO& io = ImGui::GetIO();
    ScaleInput in;
    in.ctrl = io.KeyCtrl;
    in.alt = io.KeyAlt;
    if (!in.ctrl || in.alt) return in;
    in.wheel = io.MouseWheel;
    in.popupOpen = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
    in.plus = keys::pressed(keys::Equal, false) || keys::pressed(keys::KeypadAdd, false);
    in.minus = keys::pressed(keys::Minus, false) || keys::pressed(keys::KeypadSubtract, false);
    in.reset = keys::pressed(keys::Num0, false) || keys::pressed(keys::Keypad0, false);
    if (in.wheel != 0 && !in.popupOpen) io.MouseWheel = 0;
    return in;
}

float scaleOverlayAlpha(double elapsed) {
    if (elapsed > 1.4) return 0.0f;
    // Full until 1.1 s, then a linear fade: at 1.25 s, 0.15 / 0.3 gives 0.5.
    return float(std::min(1.0, (1.4 - elapsed) / 0.3));
}

void drawScaleOverlay(float storedZoom, double elapsed) {
    const float alpha = scaleOverlayAlpha(elapsed);
    if (alpha <= 0) return;
    char text[48];
    std::snprintf(text, sizeof text, "%s  %d%%", icon::zoom_in, int(std::lround(storedZoom * 100.0f)));
    const Palette& p = palette();
    const ImVec2 ts = ImGui::CalcTextSize(text);
    const float mx = scaled(14), my = scaled(8);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const ImVec2 tp(vp->WorkPos.x + (vp->WorkSize.x - ts.x) * 0.5f, vp->WorkPos.y + scaled(26));
    const ImVec2 a(tp.x - mx, tp.y - my), b(tp.x + ts.x + mx, tp.y + ts.y + my);
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    dl->AddRectFilled(a, b, colorU32(p.card, 0.95f * alpha), scaled(20));
    dl->AddRect(a, b, colorU32(p.borderStrong, alpha), scaled(20), 0, 1.0f);
    dl->AddText(ImVec2(a.x + mx, a.y + my), colorU32(p.text, alpha), text);
    // Reached only while the pill is visible, so the requests end with the fade.
    requestFrames(2);
}

} // namespace mc::ui
