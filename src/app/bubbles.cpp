/*
 * Simulates and paints circles that rise through a rectangle, sway, and burst into sparks when
 * clicked, with Dear ImGui supplying input and drawing. In a frame, hitTest may pop one bubble and
 * take the click; draw then runs advance to spawn, move and drop things, and paints what remains.
 * Both go through center for a bubble's position, so the place that reacts to a click is the place
 * where the circle is painted. The App methods at the end supply the content rectangle, page and
 * focus, and keep the result that says whether the effect is still moving.
 */
#include "app/bubbles.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <GLFW/glfw3.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "core/files/settings.h"
#include "platform/sound.h"
#include "ui/motion.h"
#include "ui/theme.h"

namespace mc::ui {

namespace {

constexpr float kPi = 3.14159265358979f;

void playPop(float volume) { sound::playPop(volume); }

bool inside(const BubbleArea& a, ImVec2 p) {
    return p.x >= a.min.x && p.x <= a.max.x && p.y >= a.min.y && p.y <= a.max.y;
}

// Keeps the click from every widget of this frame (1.86 has no key owners):
// no item becomes active without a fresh click.
void claimClick(ImGuiIO& io) {
    io.MouseClicked[0] = false;
    io.MouseDoubleClicked[0] = false;
    io.MouseClickedCount[0] = 0;
    // ImGui reads a duration of exactly 0 as "pressed this frame", so a tiny positive value makes
    // the button look held since earlier.
    io.MouseDownDuration[0] = 1e-4f;
}

} // namespace

BubbleSettings BubbleSettings::read() {
    auto& st = Settings::instance();
    BubbleSettings s;
    s.enabled = st.get<bool>("launcher_balloons_enabled", true);
    s.lowPower = st.get<bool>("low_power_ui", false);
    // The lower bound also protects advance, which divides by the interval: a stored 0 becomes
    // 0.1.
    s.interval = std::clamp(st.get<float>("launcher_balloons_frequency", 12.0f), 0.1f, 30.0f);
    s.speed = std::clamp(st.get<float>("launcher_balloons_speed", 1.0f), 0.3f, 3.0f);
    s.volume = std::clamp(st.get<float>("launcher_balloons_volume", 0.5f), 0.0f, 1.0f);
    return s;
}

Bubbles::Bubbles() : popSound(playPop) {}

Bubbles& Bubbles::instance() {
    static Bubbles b;
    return b;
}

// A xorshift step, so rngState must never be 0, which would repeat for ever. The low 24 bits fit a
// float exactly, and the largest result is 16777215/16777216, so 1 is never returned.
float Bubbles::nextFloat() {
    std::uint32_t s = rngState;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    rngState = s;
    return static_cast<float>(s & 0xFFFFFF) * (1.0f / 16777216.0f);
}

// rise measures the bubble's top, hence the half size added: with the bottom edge at 700, rise 100
// and size 40, the centre is at y = 620.
ImVec2 Bubbles::center(const Bubble& b, const BubbleArea& a) const {
    return ImVec2(a.min.x + b.x * a.width() + std::sin(b.phase) * scaled(b.wobbleAmp),
                  a.max.y - b.rise + b.size / 2);
}

void Bubbles::spawn(const BubbleArea& a) {
    const ImVec4 accent = palette().accent;
    float h = 0, s = 0, v = 0;
    ImGui::ColorConvertRGBtoHSV(accent.x, accent.y, accent.z, h, s, v);
    // The accent's hue and its neighbours 0.07 to either side; adding 0.93 and wrapping is a step
    // back that never goes negative, so 0.05 gives 0.98.
    const float hues[3] = {h, std::fmod(h + 0.07f, 1.0f), std::fmod(h + 0.93f, 1.0f)};
    const float value = std::max(v, 0.55f);
    const float sat = std::min((0.7f + 0.3f * nextFloat()) * s, 1.0f);
    const int pick = std::min(static_cast<int>(3 * nextFloat()), 2);
    Bubble b;
    b.color.w = 1;
    ImGui::ColorConvertHSVtoRGB(hues[pick], sat, value, b.color.x, b.color.y, b.color.z);
    // Bubbles grow with the area within limits: a width of twice scaled(1000) gives 2, clamped to
    // 1.5, so sizes run from scaled(39) to scaled(63).
    const float sx = std::clamp(a.width() / scaled(1000), 0.7f, 1.5f);
    b.size = sx * scaled(26 + 16 * nextFloat());
    b.x = 0.05f + 0.85f * nextFloat();
    // Negative, so the bubble starts wholly below the bottom edge and drifts into view.
    b.rise = -(scaled(20) + b.size);
    const float sy = std::clamp(a.height() / scaled(600), 0.8f, 1.8f);
    b.speed = sy * scaled(0.8f + 0.9f * nextFloat());
    b.wobbleSpeed = 0.008f + 0.012f * nextFloat();
    b.wobbleAmp = 10 + 15 * nextFloat();
    b.phase = 100 * nextFloat();
    bubbles.push_back(b);
}

// index must be below bubbles.size(). Sparks get absolute positions from the bubble's current
// centre, so unlike bubbles they don't follow the area if it moves later.
void Bubbles::pop(std::size_t index, const BubbleArea& a, float volume) {
    const Bubble b = bubbles[index];
    const ImVec2 c = center(b, a);
    const int n = 10 + static_cast<int>(8 * nextFloat());
    for (int i = 0; i < n; ++i) {
        Spark sp;
        const float angle = 2 * kPi * nextFloat();
        const float spd = scaled(2 + 5 * nextFloat());
        sp.vx = std::cos(angle) * spd;
        sp.vy = std::sin(angle) * spd;
        // From life 1, a decay of 0.02 to 0.04 per frame unit lasts 50 to 25 units, about 0.8 to
        // 0.4 s.
        sp.decay = 0.02f + 0.02f * nextFloat();
        sp.radius = scaled(2 + 3 * nextFloat());
        sp.life = 1;
        sp.x = c.x;
        sp.y = c.y;
        sp.color = b.color;
        sparks.push_back(sp);
    }
    // erase keeps the remaining order, which popAt needs to find the newest first.
    bubbles.erase(bubbles.begin() + static_cast<std::ptrdiff_t>(index));
    if (popSound) popSound(volume);
}

int Bubbles::popAt(const BubbleArea& a, ImVec2 p, float volume) {
    // Newest first, because later bubbles are painted over earlier ones. The test comes before the
    // decrement, so the unsigned index stops at 0 and an empty list is skipped.
    for (std::size_t i = bubbles.size(); i-- > 0;) {
        const ImVec2 c = center(bubbles[i], a);
        const float reach = bubbles[i].size / 2 + scaled(3);
        const float dx = p.x - c.x, dy = p.y - c.y;
        if (dx * dx + dy * dy <= reach * reach) {
            pop(i, a, volume);
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool Bubbles::advance(const BubbleArea& a, double t, float deltaTime, bool onHome, bool focused, bool modalOpen,
                      const BubbleSettings& s) {
    if (!s.enabled || s.lowPower) {
        bubbles.clear();
        sparks.clear();
        return false;
    }
    // The first call only starts the clock; the first bubble comes an interval later.
    if (lastSpawn < 0) lastSpawn = t;
    if (!onHome) {
        lastSpawn = t;
        bubbles.clear();
        sparks.clear();
        return false;
    }
    if (focused && a.width() > 0) {
        if (t - lastSpawn > s.interval) {
            // in float, as the interval is: a 1 s gap at 0.1 s gives exactly 10
            const int n =
                std::min(static_cast<int>(static_cast<float>(t - lastSpawn) / s.interval), kMaxSpawnsPerFrame);
            // After a 5 s gap at 0.1 s, 50 are due but 20 are spawned; resetting lastSpawn then
            // drops the rest instead of carrying them over.
            for (int i = 0; i < n && bubbles.size() < kMaxBubbles; ++i) spawn(a);
            lastSpawn = t;
        }
    } else {
        lastSpawn = t;  // no burst when focus returns
    }
    // Under a modal the bubbles are kept but neither moved nor drawn, so they go on from the same
    // place once it closes.
    if (modalOpen) {
        lastSpawn = t;
        return false;
    }
    if (bubbles.empty() && sparks.empty()) return false;

    // Time in units of 1/60 s, capped at 3: a half-second stall counts as 3 units, not 30, so
    // nothing leaps across the area.
    const float dt = std::min(deltaTime * 60.0f, 3.0f);
    const float k = s.speed;
    for (auto& b : bubbles) {
        b.phase += b.wobbleSpeed * dt;
        b.rise += b.speed * dt * k;
    }
    const float top = a.height() + scaled(100);
    std::erase_if(bubbles, [top](const Bubble& b) { return b.rise > top + b.size; });
    for (auto& sp : sparks) {
        sp.x += sp.vx * dt * k;
        sp.vy += scaled(0.1f) * dt * k;
        sp.y += sp.vy * dt * k;
        // Life ignores the speed setting, which changes how far sparks fly but not how long they
        // last.
        sp.life -= sp.decay * dt;
    }
    std::erase_if(sparks, [](const Spark& sp) { return sp.life <= 0; });
    return true;
}

void Bubbles::hitTest(const BubbleArea& a) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiIO& io = g.IO;
    // Runs before the early returns below, so a claimed click is followed to its release even when
    // no bubbles are left.
    if (clickClaimed) {
        // the release of a claimed click belongs to no widget either
        if (!io.MouseDown[0]) {
            io.MouseReleased[0] = false;
            clickClaimed = false;
        } else {
            io.MouseDownDuration[0] = std::max(io.MouseDownDuration[0], 1e-4f);
        }
    }
    if (bubbles.empty() || !(a.min.x < a.max.x) || !ImGui::IsMouseClicked(ImGuiMouseButton_Left)) return;
    if (ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel)) return;
    const ImGuiWindow* hovered = g.HoveredWindow;
    // Comparing the root of the hovered window lets clicks over child windows of "##root" count,
    // while other windows on top keep theirs.
    if (!hovered || !hovered->RootWindow || std::strcmp(hovered->RootWindow->Name, "##root") != 0) return;
    if (!inside(a, io.MousePos)) return;
    if (popAt(a, io.MousePos, BubbleSettings::read().volume) < 0) return;
    claimClick(io);
    clickClaimed = true;
}

bool Bubbles::draw(const BubbleArea& a, bool onHome, bool focused) {
    const bool modal = ImGui::GetTopMostPopupModal() != nullptr;
    if (!advance(a, ImGui::GetTime(), ImGui::GetIO().DeltaTime, onHome, focused, modal, BubbleSettings::read()))
        return false;

    ImGui::SetNextWindowPos(a.min);
    ImGui::SetNextWindowSize(ImVec2(a.width(), a.height()));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    // NoMouseInputs keeps this overlay from becoming the hovered window, which hitTest needs to be
    // "##root" or its child.
    ImGui::Begin("##bubbles", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMouseInputs |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNavInputs |
                     ImGuiWindowFlags_NoNavFocus);
    ImGui::PopStyleVar(2);
    if (ImGuiWindow* jobs = ImGui::FindWindowByName("##jobs"); jobs && jobs->Active)
        ImGui::BringWindowToDisplayBehind(ImGui::GetCurrentWindow(), jobs);

    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float stroke = scaled(1.5f);
    for (const Bubble& b : bubbles) {
        const ImVec2 c = center(b, a);
        const float r = b.size / 2;
        if (c.y - r > a.max.y || a.min.y > c.y + r) continue;
        // Larger circles get more segments: a radius of scaled(30) gives 20.
        const int segments = std::clamp(static_cast<int>(r / scaled(1.5f)), 16, 40);
        dl->AddCircleFilled(c, r, colorU32(b.color, 0.16f), segments);
        dl->AddCircleFilled(c, 0.82f * r, colorU32(b.color, 0.08f), segments);
        dl->AddCircle(c, r, colorU32(b.color, 0.72f), segments, stroke);
        dl->AddCircleFilled(ImVec2(c.x - 0.36f * r, c.y - 0.38f * r), 0.24f * r, IM_COL32(255, 255, 255, 120), 16);
        dl->AddCircleFilled(ImVec2(c.x - 0.12f * r, c.y - 0.60f * r), 0.08f * r, IM_COL32(255, 255, 255, 90), 8);
        // An arc from 45° to 117°; y points down in ImGui, so this faint gleam lies along the
        // lower rim.
        dl->PathArcTo(c, 0.78f * r, 0.7853982f, 2.0420351f, 10);
        dl->PathStroke(IM_COL32(255, 255, 255, 45), 0, stroke);
    }
    for (const Spark& sp : sparks)
        dl->AddCircleFilled(ImVec2(sp.x, sp.y), sp.radius, colorU32(sp.color, 0.85f * std::clamp(sp.life, 0.0f, 1.0f)),
                            8);
    ImGui::End();
    return true;
}

} // namespace mc::ui

namespace mc {

void App::hitTestBubbles() {
    if (currentPage == PageHome) ui::Bubbles::instance().hitTest({contentRect[0], contentRect[1]});
}

void App::drawBubbles() {
    // Without a window the effect counts as focused, so spawning goes on.
    const bool focused = window == nullptr || glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0;
    bubblesAnimating =
        ui::Bubbles::instance().draw({contentRect[0], contentRect[1]}, currentPage == PageHome, focused);
}

} // namespace mc
