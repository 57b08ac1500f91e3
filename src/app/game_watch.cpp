/*
 * Builds the launch texts from a request, and tells an ending or closing game whether the
 * minimised window or the LAN port is its to give up. Ownership is compared by object address
 * through weak pointers, so an expired owner stands in nobody's way.
 */
#include "app/game_watch.h"

#include "install/mod_loaders.h"
#include "launch/prepare.h"

namespace mc::app {

std::string launchTitle(const LaunchRequest& request) {
    return "Запуск " + (request.instanceName.empty() ? request.mcVersion : request.instanceName);
}

std::string launchAssembly(const LaunchRequest& request) {
    std::string text = request.instanceName.empty() ? "Vanilla" : request.instanceName;
    if (request.loader != LoaderType::Vanilla) text += " (" + loaderId(request.loader) + ")";
    return text;
}

// A later call replaces the owner: after games A and then B, A's end gets false from takeHidden
// while B lives.
void GameWatch::hiddenFor(const std::shared_ptr<GameSession>& game) {
    hiddenFlag = true;
    hiddenGame = game;
}

bool GameWatch::takeHidden(const GameSession& game) {
    if (!hiddenFlag) return false;
    const auto owner = hiddenGame.lock();
    // a game that is gone has had its exit handled already
    if (owner && owner.get() != &game) return false;
    hiddenFlag = false;
    hiddenGame.reset();
    return true;
}

void GameWatch::lanOpened(const std::shared_ptr<GameSession>& game) { lanGame = game; }

// Unlike takeHidden there is no flag: with no owner recorded the answer is true, so releasing
// twice gives true twice.
bool GameWatch::releaseLan(const GameSession& game) {
    const auto owner = lanGame.lock();
    if (owner && owner.get() != &game) return false;
    lanGame.reset();
    return true;
}

} // namespace mc::app
