#pragma once
// Hand-over of work to the UI thread.

#include <functional>

namespace mc {

void setMainWakeCallback(std::function<void()> wake);
void wakeMainThread();
void postToMain(std::function<void()> callback);
// Runs what was posted before this call, in order; UI thread only.
void drainMainThread();

} // namespace mc
