#include "launch/session_registry.h"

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
    std::vector<std::shared_ptr<GameSession>> gone;
    {
        std::lock_guard lock(mutex);
        gone.swap(sessions);
    }
}

} // namespace mc
