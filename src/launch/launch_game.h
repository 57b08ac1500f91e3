#pragma once
// Game start: profile, preparation, identity, options.txt, the offline
// player's skin, the command line and the process with its session.

#include <filesystem>
#include <memory>

#include "core/base/jobs.h"
#include "launch/prepare.h"

namespace mc {

class GameSession;
struct Profile;

// Runs on the launch job's thread. The returned session is running and
// registered; every failure throws (the job's message) and registers nothing.
std::shared_ptr<GameSession> launchGame(const LaunchRequest& request, Job& job);

// The skin step of a non-Microsoft player: the backend serves the skin (the
// pack is removed) or the skin resource pack is written. Never throws.
void syncOfflineSkin(const Profile& profile, const std::string& playerName, const std::filesystem::path& gameDir,
                     const std::filesystem::path& clientJar);

} // namespace mc
