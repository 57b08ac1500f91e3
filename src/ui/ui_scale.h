#pragma once
// The user's zoom: Ctrl with the wheel, "=", "-" and "0" change it in steps of
// 0.05 between 0.75 and 1.6; the overlay shows the new level for a moment.

namespace mc::ui {

inline constexpr float kMinUiScale = 0.75f;
inline constexpr float kMaxUiScale = 1.6f;

float clampUiScale(float zoom);
// The scale the interface is drawn at: the clamped zoom times a monitor
// content scale above 1 (1 or below is ignored).
float effectiveUiScale(float zoom, float contentScale);

struct ScaleInput {
    bool ctrl = false, alt = false;
    float wheel = 0;         // vertical wheel delta of this frame
    bool popupOpen = false;  // any popup open: the wheel belongs to it
    bool plus = false, minus = false, reset = false;  // pressed this frame, no repeat
};

struct ScaleStep {
    bool changed = false;
    float next = 1.0f;
    bool consumeWheel = false;  // the page must not scroll with the same turn
};

// One frame of zoom handling from the stored zoom (clamped here).
ScaleStep stepUiScale(float stored, const ScaleInput& in);
// Reads the input of the current ImGui frame; zeroes the wheel when it is used.
ScaleInput readScaleInput();

// Opacity of the zoom overlay elapsed seconds after a change (0: hidden).
float scaleOverlayAlpha(double elapsed);
// Draws the overlay on the foreground list: the zoom-in glyph and the stored zoom in percent.
void drawScaleOverlay(float storedZoom, double elapsed);

} // namespace mc::ui
