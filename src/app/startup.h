#pragma once

namespace mc::app {

inline constexpr const char* kVersion = "2.0.0";

// Start-up and shut-down around the window; returns the exit code.
int run();

} // namespace mc::app
