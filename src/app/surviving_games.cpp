/*
 * Takes a hold for each recorded game that still runs and moves record and hold into a detached
 * thread, which waits for the process to end and then lets both go.
 */
#include "app/surviving_games.h"

#include <atomic>
#include <thread>
#include <utility>

#include "app/holds.h"
#include "core/base/log.h"
#include "launch/game_record.h"

namespace mc::app {

std::vector<std::string> holdSurvivingGames() {
    std::vector<std::string> titles;
    for (gamerecord::Record& record : gamerecord::surviving()) {
        const std::string title =
            "Игра «" + (record.instanceName.empty() ? std::string("Vanilla") : record.instanceName) + "»";
        own::Hold hold = holds::holdGame(record.instanceId, title);
        // No hold, no watcher: the record stays on disk and the title is not returned.
        if (hold.empty()) {
            log::warn("game", "Game {} of '{}' still runs but its instance is held", record.pid, record.instanceName);
            continue;
        }
        titles.push_back(title);
        // The game is nobody's child here: its end is seen by its pid, start tick and boot.
        std::thread([record = std::move(record), hold = std::move(hold)]() mutable {
            // The wait takes a stop flag; this one stays false, so only the game's end finishes
            // it.
            static const std::atomic<bool> never{false};
            gamerecord::waitEnded(record, never);
            log::info("game", "Game {} of '{}' from an earlier start has ended", record.pid, record.instanceName);
            // The record goes first, so the instance is not free while its old record remains.
            gamerecord::remove(record.file);
            hold.release();
        }).detach();
    }
    return titles;
}

} // namespace mc::app
