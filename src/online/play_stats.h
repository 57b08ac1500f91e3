#pragma once
// Running totals of launcher and game time and the last launch, kept in
// telemetry_stats.json and reported by the presence ping. Counted whether or
// not the ping is enabled.
//
// Lock order: the play-statistics mutex may be held while the machine-id
// mutex is taken, never the reverse.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace mc::backend {

std::filesystem::path statsFilePath();
std::mutex& playStatsMutex();
// The document, loaded once per data folder (the program has one per run);
// defaults when the file is missing or damaged. Caller holds playStatsMutex().
nlohmann::json& loadPlayStats();

// Reads of the document that never throw: a hand-edited value of the wrong
// kind reads as 0 or "".
std::int64_t statsCounter(const nlohmann::json& doc, const char* key);
std::string statsText(const nlohmann::json& doc, const char* key);

// Adds to "launcherTime" (and "gameTime" when inGame) and rewrites the file.
void addPlayTime(std::int32_t seconds, bool inGame);
// Sets "lastVersion" and "lastAssembly" and rewrites the file.
void setLastPlayed(const std::string& version, const std::string& assembly);

} // namespace mc::backend
