#pragma once
// The process-wide list of the most recently started game sessions.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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

    // The running games of each game folder. A game entering a folder where
    // another runs marks both as sharing it: what the folder holds (crash
    // reports, latest.log) is then no longer one game's alone. Entered before
    // the process starts, left once it has ended.
    void enterFolder(const std::shared_ptr<GameSession>& game);
    void leaveFolder(const GameSession& game);

private:
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<GameSession>> sessions;
    struct Folder {
        std::vector<std::weak_ptr<GameSession>> games;
        std::int64_t lastEndMs = 0;  // wall clock; 0: none has ended yet
    };
    std::map<std::string, Folder> folders;  // guarded by mutex
};

} // namespace mc
