/*
 * Keeps recent game sessions and, separately, which games occupy each game folder, all under one
 * mutex. GameSession::start enters the folder before launching its process and joins the list once
 * that has succeeded. GameSession::finished leaves the folder, then uses the sharing flag and idle
 * time set here to decide which crash files are its own. Folders hold weak references, so they
 * keep no session alive.
 */
#include "launch/session_registry.h"

#include <algorithm>

#include "core/base/system.h"
#include "core/files/files.h"
#include "launch/game_session.h"

namespace mc {

SessionRegistry& SessionRegistry::instance() {
    static SessionRegistry registry;
    return registry;
}

void SessionRegistry::add(std::shared_ptr<GameSession> session) {
    std::lock_guard lock(mutex);
    sessions.push_back(std::move(session));
    while (sessions.size() > kMaxSessions) sessions.erase(sessions.begin());
}

std::vector<std::shared_ptr<GameSession>> SessionRegistry::list() const {
    std::lock_guard lock(mutex);
    return sessions;
}

std::shared_ptr<GameSession> SessionRegistry::latest() const {
    std::lock_guard lock(mutex);
    return sessions.empty() ? nullptr : sessions.back();
}

bool SessionRegistry::anyRunning() const {
    std::lock_guard lock(mutex);
    for (const auto& s : sessions)
        if (s->state.load() == GameSession::Running) return true;
    return false;
}

void SessionRegistry::clear() {
    // Declared outside the lock's block, so the dropped sessions are released after the mutex is.
    std::vector<std::shared_ptr<GameSession>> gone;
    {
        std::lock_guard lock(mutex);
        gone.swap(sessions);
        folders.clear();
    }
}

namespace {

std::string folderKey(const GameSession& game) { return util::pathToUtf8(game.gameDir.lexically_normal()); }

} // namespace

void SessionRegistry::enterFolder(const std::shared_ptr<GameSession>& game) {
    std::lock_guard lock(mutex);
    Folder& folder = folders[folderKey(*game)];
    // 0 when no game has ended here; with 5000, finished() takes no time before 5001 as its lower
    // bound.
    game->folderIdleSinceMs = folder.lastEndMs;
    for (const auto& weak : folder.games) {
        if (auto other = weak.lock()) {
            // leaveFolder does not clear the flag, so a game that once had company still counts as
            // sharing after the other has ended.
            other->folderShared.store(true);
            game->folderShared.store(true);
        }
    }
    folder.games.push_back(game);
}

void SessionRegistry::leaveFolder(const GameSession& game) {
    std::lock_guard lock(mutex);
    const auto it = folders.find(folderKey(game));
    if (it == folders.end()) return;
    bool entered = false;
    auto& games = it->second.games;
    games.erase(std::remove_if(games.begin(), games.end(),
                               [&](const std::weak_ptr<GameSession>& w) {
                                   const auto s = w.lock();
                                   if (s.get() == &game) entered = true;
                                   return !s || s.get() == &game;
                               }),
                games.end());
    // Leaving twice, or without having entered, does not move the end time.
    if (entered) it->second.lastEndMs = util::nowMs();
}

} // namespace mc
