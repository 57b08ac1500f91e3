#pragma once
// How long the frame loop sleeps before its next frame. Whatever moves (a
// spinner, an easing value, the bubbles) draws at a capped rate with real
// waiting in between: the swap interval cannot be counted on to slow the loop
// (Xvfb, software GL and some drivers ignore it). Input still draws at once.
// The window system and its clock come through an interface, so a test runs
// the loop's waiting on a clock of its own.

namespace mc::app {

// The shortest time between two frames, by what asks for them.
inline constexpr double kOwedFrameInterval = 1.0 / 60.0;   // asked-for frames: a state change, the frame after input
inline constexpr double kAnimationInterval = 1.0 / 30.0;   // a spinner, easing, images on their way
inline constexpr double kBubbleInterval = 1.0 / 24.0;      // only the bubbles rise: they move slowly
// The idle wait, and the shorter one while jobs run.
inline constexpr double kIdleWait = 1.0, kJobsIdleWait = 0.25;
// Frames owed to input: its own, one for a release that came in the same wait
// (the backend shows a press for a frame before the release), and one for
// what the click changed (a flag read by the next frame's dialog).
inline constexpr int kInputFrames = 3;
// Frames in a row given to windows that measure themselves; ImGui needs one or
// two, so a popup opened and never begun does not keep the loop drawing.
inline constexpr int kMaxSettleFrames = 4;

// The window system as the loop's waiting sees it.
class EventSource {
public:
    virtual ~EventSource() = default;
    virtual double now() = 0;
    // Returns on an event (input, a wake from another thread) or the timeout.
    virtual void waitEvents(double timeout) = 0;
    virtual void pollEvents() = 0;
    // The window is closing or the App quits: no more waiting.
    virtual bool stopWaiting() = 0;
};

// What wants a frame at this turn of the loop.
struct FrameNeed {
    bool owed = false;       // frames asked for
    bool animating = false;  // something moved in the last frame, or images are pending
    bool bubbles = false;    // the bubbles moved in the last frame
    bool jobs = false;       // jobs run
};

// What the wait found.
struct FrameTurn {
    bool lively = false;  // the frame is drawn for a reason (input, a request, animation), not an idle tick
    int owe = 0;          // frames the loop owes itself after an idle wait
};

class FramePacer {
public:
    // An input event reached the window (the window system's callbacks call
    // this during a wait): the wait ends and the frame is drawn at once.
    void noteInput() { input = true; }

    // Waits until the next frame is due. lastFrameStart is now() taken just
    // before the last frame was built.
    FrameTurn wait(EventSource& events, const FrameNeed& need, double lastFrameStart);

    // After a frame: the frames still owed because a window or popup of it
    // needs another frame to know its size (see layoutSettling).
    int afterFrame(bool settling);

private:
    bool input = false;
    int settleStreak = 0;

    // Sleeps until due; wakes that bring no input sleep on. True on input.
    bool waitUntil(EventSource& events, double due);
};

// True when a window of the frame just drawn is still measuring itself (hidden
// while it sizes, or auto-fitting) or a popup was opened and not yet begun:
// the next frame shows it. Reads ImGui's current context after a frame.
bool layoutSettling();

} // namespace mc::app
