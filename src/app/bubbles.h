#pragma once
// The home page's background bubbles: translucent bubbles in shades of the
// accent colour rise through the content area and burst into sparks (with the
// pop sound) when clicked. The frame calls hitTest before the root window and
// draw after it; everything in between is plain state that tests drive.

#include <cstdint>
#include <functional>
#include <vector>

#include <imgui.h>

namespace mc::ui {

// The settings the effect reads, clamped.
struct BubbleSettings {
    bool enabled = true;        // launcher_balloons_enabled
    bool lowPower = false;      // low_power_ui
    float interval = 12.0f;     // launcher_balloons_frequency, 0.1 … 30 s between bubbles
    float speed = 1.0f;         // launcher_balloons_speed, 0.3 … 3
    float volume = 0.5f;        // launcher_balloons_volume, 0 … 1
    static BubbleSettings read();
};

struct BubbleArea {
    ImVec2 min, max;
    float width() const { return max.x - min.x; }
    float height() const { return max.y - min.y; }
};

class Bubbles {
public:
    struct Bubble {
        float x = 0;            // centre, fraction of the area's width
        float rise = 0;         // top above the area's bottom edge, px
        float speed = 0;        // rise per frame unit (1/60 s), px
        float wobbleSpeed = 0;  // phase per frame unit
        float wobbleAmp = 0;    // unscaled px
        float phase = 0;
        float size = 0;         // diameter, px
        ImVec4 color;
    };
    struct Spark {
        float x = 0, y = 0, vx = 0, vy = 0;
        float life = 1, decay = 0, radius = 0;
        ImVec4 color;
    };

    static constexpr std::size_t kMaxBubbles = 120;
    static constexpr int kMaxSpawnsPerFrame = 20;

    static Bubbles& instance();

    // UI thread, inside a frame: may pop the bubble under a click on the
    // root window and keep that click from the widget below.
    void hitTest(const BubbleArea& area);
    // UI thread, inside a frame, after the root window: moves and draws;
    // true when something was drawn (the loop then keeps drawing).
    bool draw(const BubbleArea& area, bool onHome, bool focused);

    // The state steps of a frame without drawing: true when there is
    // something to draw. t in GUI seconds, deltaTime in seconds.
    bool advance(const BubbleArea& area, double t, float deltaTime, bool onHome, bool focused, bool modalOpen,
                 const BubbleSettings& s);
    // Pops the newest bubble within reach of the point; its index, or -1.
    int popAt(const BubbleArea& area, ImVec2 point, float volume);

    float nextFloat();
    ImVec2 center(const Bubble& b, const BubbleArea& area) const;
    void spawn(const BubbleArea& area);
    void pop(std::size_t index, const BubbleArea& area, float volume);

    std::vector<Bubble> bubbles;  // oldest first
    std::vector<Spark> sparks;
    double lastSpawn = -1.0;
    std::uint32_t rngState = 0x9E3779B9u;
    // Plays the pop at a volume; tests replace it.
    std::function<void(float)> popSound;

    Bubbles();

private:
    // A click that popped a bubble is kept from widgets until the button is released.
    bool clickClaimed = false;
};

} // namespace mc::ui
