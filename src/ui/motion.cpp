/*
 * Keeps the UI scale, animation flag and frame debt in globals shared by drawing code and the
 * loop. The animating flag stays up until resetAnimating, so it must be cleared before a frame to
 * tell whether that frame moved anything. Owed frames are counted apart from it and drained one by
 * one through takeOwedFrame.
 */
#include "ui/motion.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include <imgui_internal.h>

#include "core/base/text.h"

namespace mc::ui {
namespace {
float g_scale = 1.0f;
bool g_animating = false;
bool g_reducedMotion = false;
int g_owedFrames = 0;
std::uint64_t g_frameRequests = 0;
void (*g_wake)() = nullptr;
double g_ambient = 0;
} // namespace

float uiScale() { return g_scale; }
void setUiScale(float scale) { g_scale = scale; }

float scaled(float x) { return x * g_scale; }

float contentMaxX() {
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    return w->WorkRect.Max.x - w->Pos.x;
}

float animate(ImGuiID id, float target, float speed) {
    ImGuiStorage* st = ImGui::GetStateStorage();
    // The first call for an id stores target itself, so a new value starts settled.
    float* v = st->GetFloatRef(id, target);
    if (g_reducedMotion) {
        *v = target;
        return target;
    }
    const float dt = std::min(ImGui::GetIO().DeltaTime, 0.05f);
    const float diff = target - *v;
    if (std::fabs(diff) < 0.002f) {
        *v = target;
        return target;
    }
    // At speed 12 and dt 1/60, k is 0.2, a fifth of the gap; from 1 up the value lands on target
    // instead of overshooting.
    const float k = dt * speed;
    *v += k < 1.0f ? diff * k : diff;
    g_animating = true;
    return *v;
}

void resetAnimating() { g_animating = false; }
bool isAnimating() { return g_animating; }
void setAnimating() { g_animating = true; }
void setReducedMotion(bool on) { g_reducedMotion = on; }
bool reducedMotion() { return g_reducedMotion; }

std::string formatCount(std::int64_t n) {
    if (n > 999999) return util::decimalComma(double(n) / 1000000.0, 1) + "M";
    if (n > 999) return util::decimalComma(double(n) / 1000.0, 1) + "K";
    return std::to_string(n);
}

void requestFrames(int n) {
    if (n <= 0) return;
    ++g_frameRequests;
    // Debts overlap, not add: 3 asked while 5 are owed leaves 5.
    if (n > g_owedFrames) g_owedFrames = n;
    if (g_wake) g_wake();
}

void oweFrames(int n) {
    if (n > g_owedFrames) g_owedFrames = n;
}

bool takeOwedFrame() {
    if (g_owedFrames <= 0) return false;
    --g_owedFrames;
    return true;
}

int owedFrames() { return g_owedFrames; }
std::uint64_t frameRequestCount() { return g_frameRequests; }
void setFrameWake(void (*wake)()) { g_wake = wake; }

double ambientTime() { return g_ambient; }
void advanceAmbientTime(double seconds) {
    if (seconds > 0) g_ambient += seconds;
}

} // namespace mc::ui
