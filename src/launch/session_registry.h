#pragma once
// The process-wide list of the most recently started game sessions.

#include <memory>
#include <mutex>
#include <vector>

namespace mc {

class GameSession;

class SessionRegistry {
public:
    static constexpr std::size_t kMaxSessions = 8;
    static SessionRegistry& instance();

    // Keeps the newest kMaxSessions, whatever their state.
    void add(std::shared_ptr<GameSession> session);
    std::vector<std::shared_ptr<GameSession>> list() const;
    std::shared_ptr<GameSession> latest() const;
    bool anyRunning() const;
    // Forgets every session. For tests.
    void clear();

private:
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<GameSession>> sessions;
};

} // namespace mc
