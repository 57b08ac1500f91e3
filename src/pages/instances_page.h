#pragma once
// What the instances page offers other pages.

#include "instances/instance.h"

namespace mc {

class App;

// Starts the game of an instance through the App (which adds the profile).
void launchInstance(App& app, const Instance& instance);

} // namespace mc
