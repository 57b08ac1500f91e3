#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace mc::platform {

// Starts argv with stdio on /dev/null in a session of its own; -1 on failure.
pid_t spawnQuiet(const std::vector<std::string>& argv);
// Waits for the child; whether it exited with 0.
bool waitSucceeded(pid_t pid);

} // namespace mc::platform
