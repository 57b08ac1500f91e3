// The start of a game session: its process, argument file and record, and
// its place among the running games.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "launch/arg_file.h"
#include "launch/game_record.h"
#include "launch/game_session.h"
#include "launch/session_registry.h"

namespace mc {

bool GameSession::start(const Process::Options& options, std::string* error) {
    process = std::make_unique<Process>();
    std::weak_ptr<GameSession> weak = weak_from_this();
    process->onLine = [weak](std::string_view line) {
        if (auto s = weak.lock()) s->stageOutput(line);
    };
    process->onLinesRead = [weak] {
        if (auto s = weak.lock()) s->flushOutput();
    };
    process->onExit = [weak](int code) {
        if (auto s = weak.lock()) s->finished(code);
    };
    // Whoever else lets go, the session lives until its game has ended.
    keepAlive = shared_from_this();
    if (!argFile.empty()) argFileRemoval = std::make_unique<argfile::PendingRemoval>(argFile, argFileKeep);
    // before the start: the game can end before start returns
    SessionRegistry::instance().enterFolder(shared_from_this());
    if (!process->start(options, error)) {
        SessionRegistry::instance().leaveFolder(*this);
        keepAlive.reset();
        removeArgFile();
        return false;
    }
    if (argFileRemoval && !argFileByBootClass) argFileRemoval->watch(static_cast<int>(process->pid()));
    {
        std::filesystem::path record = gamerecord::write(process->pid(), instanceId, instanceName);
        std::unique_lock lock(mutex);
        if (recordClosed) {
            lock.unlock();
            gamerecord::remove(record);  // it has ended already
        } else {
            recordFile = std::move(record);
        }
    }
    markRunning();
    SessionRegistry::instance().add(shared_from_this());
    return true;
}

} // namespace mc
