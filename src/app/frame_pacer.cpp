#include "app/frame_pacer.h"

#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

namespace mc::app {

namespace {

// Less than this left before a frame is due is not worth a sleep.
constexpr double kSlack = 0.001;
// An idle wait shorter than this was ended by an event.
constexpr double kFullIdleWait = 0.99;

} // namespace

bool FramePacer::waitUntil(EventSource& events, double due) {
    for (bool waited = false;; waited = true) {
        const double left = due - events.now();
        if (left <= kSlack) {
            if (!waited) events.pollEvents();  // late already: take what came without sleeping
            break;
        }
        // A wake from another thread (a posted result, a frame request) is
        // shown by the frame that is due; only input cuts the wait short.
        events.waitEvents(left);
        if (input || events.stopWaiting()) break;
    }
    return std::exchange(input, false);
}

FrameTurn FramePacer::wait(EventSource& events, const FrameNeed& need, double lastFrameStart) {
    // Input of an earlier turn was drawn by the frame that followed it.
    input = false;
    if (need.owed || need.animating || need.bubbles) {
        const double interval = need.owed ? kOwedFrameInterval : need.animating ? kAnimationInterval : kBubbleInterval;
        const bool woken = waitUntil(events, lastFrameStart + interval);
        // Frames where only the bubbles move are not lively: the page under them stays the same.
        return {need.owed || need.animating || woken, woken ? kInputFrames : 0};
    }
    const double t0 = events.now();
    events.waitEvents(need.jobs ? kJobsIdleWait : kIdleWait);
    input = false;
    // Woken early (an event, or the short wait while jobs run): two frames; a
    // silent full second: one.
    const bool early = events.now() - t0 < kFullIdleWait;
    return {early, early ? kInputFrames : 1};
}

int FramePacer::afterFrame(bool settling) {
    settleStreak = settling ? settleStreak + 1 : 0;
    return settling && settleStreak <= kMaxSettleFrames ? 1 : 0;
}

bool layoutSettling() {
    const ImGuiContext* g = ImGui::GetCurrentContext();
    if (!g) return false;
    for (const ImGuiPopupData& popup : g->OpenPopupStack)
        if (!popup.Window) return true;  // opened after the place that begins it
    for (const ImGuiWindow* w : g->Windows) {
        if (!w->Active) continue;
        // hidden in this frame while it measured itself, or still to be
        if (w->Hidden || w->HiddenFramesCanSkipItems > 0 || w->HiddenFramesCannotSkipItems > 0 ||
            w->HiddenFramesForRenderOnly > 0 || w->AutoFitFramesX > 0 || w->AutoFitFramesY > 0)
            return true;
    }
    return false;
}

} // namespace mc::app
