// The frame loop's waiting on a clock of the test's own: a spinner draws at
// the animation cap with real sleeps between frames whatever the swap does,
// input still draws at once, and wakes that bring no input do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string_view>
#include <vector>

#include "app/frame_pacer.h"

#include <imgui_internal.h>
#include "support/ui/harness.h"
#include "ui/motion.h"
#include "ui/widgets.h"

namespace {

using mc::app::FrameNeed;
using mc::app::FramePacer;
using mc::app::FrameTurn;

// A window system on simulated time: waiting moves the clock to the next
// event or to the timeout; input events reach the pacer as callbacks would.
class SimEvents final : public mc::app::EventSource {
public:
    explicit SimEvents(FramePacer& pacer) : pacer(pacer) {}

    struct Event {
        double at;
        bool input;  // false: a wake from another thread
        std::function<void()> act = {};  // what the event does to the window's input state
    };
    double t = 0;
    double slept = 0;  // seconds spent in waitEvents
    int waits = 0, polls = 0;
    bool closing = false;
    std::deque<Event> queue;  // in time order

    double now() override { return t; }
    void waitEvents(double timeout) override {
        ++waits;
        const double until = t + timeout;
        if (!queue.empty() && queue.front().at <= until) {
            slept += std::max(0.0, queue.front().at - t);
            t = std::max(t, queue.front().at);
            deliver();
            return;
        }
        slept += timeout;
        t = until;
    }
    void pollEvents() override {
        ++polls;
        if (!queue.empty() && queue.front().at <= t) deliver();
    }
    bool stopWaiting() override { return closing; }

private:
    FramePacer& pacer;
    void deliver() {
        // GLFW hands over every event that is due in one call
        while (!queue.empty() && queue.front().at <= t) {
            if (queue.front().input) pacer.noteInput();
            if (queue.front().act) queue.front().act();
            queue.pop_front();
        }
    }
};

// The loop's turn as App::run takes it: wait, then a frame that costs
// frameCost seconds of the clock.
struct Loop {
    FramePacer pacer;
    SimEvents events{pacer};
    double lastFrameStart = 0;
    std::vector<double> frameStarts;
    double frameCost = 0.004;

    FrameTurn turn(const FrameNeed& need) {
        const FrameTurn r = pacer.wait(events, need, lastFrameStart);
        lastFrameStart = events.t;
        frameStarts.push_back(events.t);
        events.t += frameCost;
        return r;
    }
};

// Over ten seconds of a spinner shown (no input, no requests) the loop draws
// about 30 frames a second and sleeps between them instead of polling.
TEST(FramePacer, ASpinnerDrawsAtTheAnimationCapWithRealSleeps) {
    mc::test::ui::Harness h;
    Loop loop;
    bool animating = true;  // the first frame shows the spinner
    constexpr double kSeconds = 10.0;
    int frames = 0;
    while (loop.events.t < kSeconds) {
        const FrameTurn r = loop.turn({false, animating, false, false});
        EXPECT_TRUE(r.lively);
        h.frame([&] {
            mc::ui::resetAnimating();
            mc::ui::spinner(10, 2);
        });
        animating = mc::ui::isAnimating();
        ++frames;
    }
    const double cap = 1.0 / mc::app::kAnimationInterval;
    EXPECT_GT(frames, int(cap * kSeconds / 2));  // it keeps moving
    EXPECT_LE(frames, int(cap * kSeconds * 1.5));
    // the time between frames is slept, not spun
    EXPECT_GE(loop.events.slept, 0.8 * kSeconds);
    EXPECT_LE(loop.events.polls, 2);
}

// A spinner while the user types: an input event ends the wait at once and
// the frame starts when it came; a wake from another thread (a posted
// result) does not cut the animation's wait short.
TEST(FramePacer, InputDrawsAtOnceAWakeWaitsForTheFrameThatIsDue) {
    const FrameNeed spinner{false, true, false, false};
    struct Case {
        bool input;
        double expectStart;  // after the previous frame's start
    };
    for (const Case c : {Case{true, 0.010}, Case{false, mc::app::kAnimationInterval}}) {
        SCOPED_TRACE(c.input ? "input" : "wake");
        Loop loop;
        loop.turn(spinner);
        const double first = loop.lastFrameStart;
        loop.events.queue.push_back({first + 0.010, c.input});
        const FrameTurn r = loop.turn(spinner);
        EXPECT_TRUE(r.lively);
        EXPECT_NEAR(loop.lastFrameStart - first, c.expectStart, 1e-9);
    }
}

// What asks for the frame decides how long the loop sleeps first, and what
// an idle wait owes afterwards.
TEST(FramePacer, TheWaitFollowsWhatAsksForTheFrame) {
    struct Case {
        const char* name;
        FrameNeed need;
        double eventAfter;  // seconds after the last frame's start; < 0: none
        double gap;         // from the last frame's start to the next one's
        bool lively;
        int owe;
    };
    const Case cases[] = {
        {"owed frames", {true, false, false, false}, -1, mc::app::kOwedFrameInterval, true, 0},
        {"owed and animating", {true, true, true, false}, -1, mc::app::kOwedFrameInterval, true, 0},
        {"animation", {false, true, true, false}, -1, mc::app::kAnimationInterval, true, 0},
        {"only bubbles", {false, false, true, false}, -1, mc::app::kBubbleInterval, false, 0},
        {"bubbles and input", {false, false, true, false}, 0.02, 0.02, true, mc::app::kInputFrames},
        // an idle wait counts from when it began: the frame's cost comes first
        {"idle", {}, -1, 0.004 + mc::app::kIdleWait, false, 1},
        {"idle, woken", {}, 0.3, 0.3, true, mc::app::kInputFrames},
        {"idle, woken by another thread", {}, 0.3, 0.3, true, mc::app::kInputFrames},
        {"jobs run", {false, false, false, true}, -1, 0.004 + mc::app::kJobsIdleWait, true, mc::app::kInputFrames},
        // input during owed frames owes its own frames, whatever was left
        {"owed, woken", {true, false, false, false}, 0.005, 0.005, true, mc::app::kInputFrames},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop;
        loop.turn({true, false, false, false});
        const double first = loop.lastFrameStart;
        if (c.eventAfter >= 0)
            loop.events.queue.push_back({first + c.eventAfter, std::string_view(c.name) != "idle, woken by another thread"});
        const FrameTurn r = loop.turn(c.need);
        EXPECT_NEAR(loop.lastFrameStart - first, c.gap, 1e-9);
        EXPECT_EQ(r.lively, c.lively);
        EXPECT_EQ(r.owe, c.owe);
    }
}

// A frame that is already late is drawn without a sleep, and a closing
// window ends a wait that wakes brought no input to.
TEST(FramePacer, LateFramesAndClosingDoNotWait) {
    Loop loop;
    loop.frameCost = 0.05;  // slower than the cap
    loop.turn({false, true, false, false});
    const double first = loop.lastFrameStart;
    const int waits = loop.events.waits;
    loop.turn({false, true, false, false});
    EXPECT_NEAR(loop.lastFrameStart - first, 0.05, 1e-9);
    EXPECT_EQ(loop.events.waits, waits);

    Loop closing;
    closing.turn({false, true, false, false});
    closing.events.closing = true;
    const double at = closing.lastFrameStart;
    closing.events.queue.push_back({at + 0.005, false});
    closing.turn({false, false, true, false});
    EXPECT_NEAR(closing.lastFrameStart - at, 0.005, 1e-9);
}

// A button opens an auto-sized dialog. The window system's backend shows a
// press for one frame even when its release came in the same wait; the
// dialog then measures itself for a frame. At any press length the loop keeps
// drawing until the dialog is shown (two or three frames after the click)
// and then goes idle again.
TEST(FramePacer, AClickShowsItsDialogInTheSameBurstOfFramesAtAnyPressLength) {
    // seconds between press and release (0: both in one wait); the dialog drawn before or after its button
    for (const double press : {0.0, 0.005, 0.03, 0.4, 2.5}) {
        for (const bool dialogFirst : {false, true}) {
            SCOPED_TRACE(testing::Message() << "press " << press << (dialogFirst ? ", dialog first" : ""));
            while (mc::ui::takeOwedFrame()) {}
            mc::test::ui::Harness h;
            Loop loop;
            bool open = false, shown = false;
            auto dialog = [&] {
                shown = false;
                if (mc::ui::beginModal("##reset", &open, ImVec2(mc::ui::scaled(420), 0))) {
                    ImGui::TextUnformatted("Все настройки вернутся к исходным.");
                    shown = !ImGui::GetCurrentWindow()->Hidden;
                    mc::ui::endModal();
                }
            };
            auto draw = [&] {
                if (dialogFirst) dialog();
                if (mc::ui::button("Сбросить все настройки…")) open = true;
                if (!dialogFirst) dialog();
            };
            h.frames(3, draw);
            const auto target = h.widgets().find("Сбросить все настройки…");
            ASSERT_TRUE(target);
            ImGui::GetIO().MousePos = target->centre();

            // the GLFW backend's latch: a press is seen for one frame at least
            bool justPressed = false, down = false, released = false;
            const double pressAt = 1.0, releaseAt = pressAt + press;
            loop.lastFrameStart = loop.events.t = 0.5;
            loop.events.queue.push_back({pressAt, true, [&] { justPressed = down = true; }});
            loop.events.queue.push_back({releaseAt, true, [&] { down = false; released = true; }});

            int frame = 0, clickFrame = -1, shownFrame = -1, framesAfterShown = 0;
            double shownAt = -1;
            while (loop.events.t < releaseAt + 3.0) {
                const FrameTurn r = loop.turn({mc::ui::owedFrames() > 0, false, false, false});
                mc::ui::oweFrames(r.owe);
                const bool wasDown = ImGui::GetIO().MouseDown[0];
                ImGui::GetIO().MouseDown[0] = justPressed || down;
                justPressed = false;
                h.frame(draw);
                ++frame;
                if (released && wasDown && !ImGui::GetIO().MouseDown[0]) clickFrame = frame;
                mc::ui::takeOwedFrame();
                mc::ui::oweFrames(loop.pacer.afterFrame(mc::app::layoutSettling()));
                if (shown && shownFrame < 0) {
                    shownFrame = frame;
                    shownAt = loop.lastFrameStart;
                } else if (shownFrame >= 0) {
                    ++framesAfterShown;
                }
            }
            ASSERT_GT(clickFrame, 0);
            ASSERT_GT(shownFrame, 0) << "the dialog never showed";
            EXPECT_LE(shownFrame - clickFrame, 2);
            // no idle wait between the click and the dialog
            EXPECT_LT(shownAt - releaseAt, 0.2);
            EXPECT_TRUE(shown);
            // the dialog stays as it is: the loop is idle again (a tick a second)
            EXPECT_LE(framesAfterShown, mc::app::kMaxSettleFrames + 4);
        }
    }
}

} // namespace
