#pragma once
// Scaling and animation primitives, and the frame requests of an idle loop.

#include <cstdint>
#include <string>

#include <imgui.h>

namespace mc::ui {

// The UI scale set by applyTheme (1.86 has no DPI font scale in its style).
float uiScale();
void setUiScale(float scale);

// Design pixels to screen pixels.
float scaled(float x);
// Right edge of the current window's work rectangle, relative to its left edge.
float contentMaxX();

// Eases the value kept under id in the current window toward target.
float animate(ImGuiID id, float target, float speed);
void resetAnimating();
bool isAnimating();
void setAnimating();
void setReducedMotion(bool on);
bool reducedMotion();

std::string formatCount(std::int64_t n);

// Frames the loop owes. UI code asks for them when something it shows changed;
// the loop draws them and then waits for events again.
void requestFrames(int n);
// The loop's own debt after an event wait: like requestFrames, but neither
// wakes the loop nor counts as a request.
void oweFrames(int n);
// Takes one owed frame; false when none is owed.
bool takeOwedFrame();
int owedFrames();
// Total frames asked for since start (a test hook: a page that keeps asking
// while nothing changes is a fault).
std::uint64_t frameRequestCount();
// Called by requestFrames so a sleeping loop wakes (the App installs glfwPostEmptyEvent).
void setFrameWake(void (*wake)());

// Seconds for decorative drift: this clock runs only over frames drawn for a
// reason (input, animation, work), so a window left alone keeps its picture.
double ambientTime();
void advanceAmbientTime(double seconds);

} // namespace mc::ui
