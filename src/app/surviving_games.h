#pragma once
// Games an earlier run of the launcher started on this data folder and that
// still run: found at start, they hold their instance, its worlds and the
// game files as a game started now does, until they end.

#include <string>
#include <vector>

namespace mc::app {

// Finds them and holds for each until its process ends (a watcher thread
// each). Returns the titles held for, in the order found.
std::vector<std::string> holdSurvivingGames();

} // namespace mc::app
