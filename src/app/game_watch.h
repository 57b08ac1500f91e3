#pragma once
// The launch rules that need no window: the launch job's texts, and which of
// the running games owns the mesh's LAN port and the window minimised on
// launch. Several games can run at once (a second launch does not wait for
// the first game); the App follows the newest, but every game's events still
// arrive, so each decision asks whose event it is.

#include <memory>
#include <string>

namespace mc {
class GameSession;
struct LaunchRequest;
}

namespace mc::app {

// "Запуск " and the instance name, or the game version when it has none.
std::string launchTitle(const LaunchRequest& request);
// The assembly reported as last played: the instance name ("Vanilla" when
// empty), with " (<loader id>)" for a mod loader.
std::string launchAssembly(const LaunchRequest& request);

// UI thread only. Holds the games weakly: an ended game is nobody's owner.
class GameWatch {
public:
    // The window was minimised because game started.
    void hiddenFor(const std::shared_ptr<GameSession>& game);
    bool hidden() const { return hiddenFlag; }
    // game ended: true when the window was minimised for it, which it then
    // no longer is. An earlier game ending while a newer one keeps the window
    // minimised leaves it so.
    bool takeHidden(const GameSession& game);

    // A LAN world of game opened: the mesh hosts its port.
    void lanOpened(const std::shared_ptr<GameSession>& game);
    // game's world closed or game ended: true when the mesh's port may be
    // cleared, that is unless another game's world holds it.
    bool releaseLan(const GameSession& game);

private:
    bool hiddenFlag = false;
    std::weak_ptr<GameSession> hiddenGame;
    std::weak_ptr<GameSession> lanGame;
};

} // namespace mc::app
