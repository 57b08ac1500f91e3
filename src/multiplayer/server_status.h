#pragma once
// Live status of a game server: the game's status exchange over TCP (after an
// SRV lookup when the address names no port), then two public web status
// services as fall-backs, with a process-wide cache. Nothing here throws or logs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/net.h"

namespace mc::servers {

struct ServerStatus {
    bool online = false;
    std::int32_t playersOnline = 0;
    std::int32_t playersMax = 0;
    std::int32_t pingMs = -1;  // connect time of the direct exchange; -1 from a web service
    std::string motd;          // plain text
    std::string version;
    std::string icon;          // image bytes
    std::string iconDataUrl;   // as received
    std::int64_t checkedAtMs = 0;
};

// The SRV lookup, replaceable in tests.
using SrvResolver = std::function<std::optional<net::SrvRecord>(const std::string& name)>;

using Deadline = std::chrono::steady_clock::time_point;
// A direct attempt and a whole query end by these, however slowly a server
// answers (each read's time-out alone lets a server dripping bytes hold a
// query for ever).
inline constexpr std::chrono::milliseconds kAttemptBudget{7000};
inline constexpr std::chrono::milliseconds kQueryBudget{30000};

// Blocking; worker threads. Always returns a status (offline when nothing
// answered) and stores it in the cache; with useCache an entry younger than
// 60 s is returned without network work. Over within budget (what is left
// of it bounds every step; a step with no time left is skipped).
ServerStatus queryStatus(const std::string& address, bool useCache,
                         const SrvResolver& resolveSrv = SrvResolver(&net::resolveSrv),
                         std::chrono::milliseconds budget = kQueryBudget);

// One direct status exchange, over by the deadline (by default kAttemptBudget
// from now); empty when anything fails or time runs out.
std::optional<ServerStatus> pingServer(const std::string& host, int port);
std::optional<ServerStatus> pingServer(const std::string& host, int port, Deadline deadline);

// A chat component flattened to text. Throws nlohmann's type_error for a
// "text" that is not a string.
std::string chatToText(const nlohmann::json& component);

// A player count of a status reply: any JSON number, held to the range of
// the field (a server may claim more players than it holds); 0 when missing.
// Throws jsonutil::FormatError for a value that is no number.
std::int32_t playerCount(const nlohmann::json& players, const char* key);

// iconDataUrl = the data URL; icon = the base64 bytes after its first ','.
void setIcon(ServerStatus& status, const std::string& dataUrl);

// The cache key of an address: trimmed and lower-cased.
std::string statusKey(const std::string& address);
// The cached status of an address, whatever its age.
std::optional<ServerStatus> cachedStatus(const std::string& address);
void clearStatusCache();

// Base addresses of the two web status services (settings with the public defaults).
std::string statusServiceA();  // + "/v2/status/java/<address>"
std::string statusServiceB();  // + "/3/<address>"

} // namespace mc::servers
