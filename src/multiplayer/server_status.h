#pragma once
// Live status of a game server: the game's status exchange over TCP (after an
// SRV lookup when the address names no port), then two public web status
// services as fall-backs, with a process-wide cache. Nothing here throws or logs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net/net.h"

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
    // Nothing could be reached to ask (no route, no name service, no web
    // service): neither online nor known to be offline.
    bool unknown = false;
};

// A status younger than this is answered from the cache.
inline constexpr std::int64_t kStatusFreshMs = 60000;

// The SRV lookup, replaceable in tests.
using SrvResolver = std::function<std::optional<net::SrvRecord>(const std::string& name)>;
// Numeric addresses of a host name, replaceable in tests; empty when it does not resolve.
using HostResolver = std::function<std::vector<std::string>(const std::string& host)>;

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
// Offline only when something said so (the host refused or answered badly,
// the name does not exist, a web service reported it offline); unknown when
// nothing could be reached.
ServerStatus queryStatus(const std::string& address, bool useCache,
                         const SrvResolver& resolveSrv = SrvResolver(&net::resolveSrv),
                         std::chrono::milliseconds budget = kQueryBudget,
                         const HostResolver& resolveHost = HostResolver(&net::resolveHost));

// Whether a server lives in the user's own network and so is never named to
// the web services: key is the normalised address, host the one connected
// to (after the SRV lookup). Literal addresses by their range; "localhost"
// and names under .localhost, .local, .home.arpa, .internal and names
// without a dot as they are; other names when they resolve, only to such
// addresses.
bool staysLocal(const std::string& key, const std::string& host, const HostResolver& resolveHost);

// Why a direct exchange gave no status: its host answered (refused, a
// broken, wrong or late reply), the name service knows no such name, or it
// could not be reached at all.
enum class PingFailure { HostAnswered, NoSuchName, Unreached };

// What a query heard, and whether that says the server is offline: a host
// that answered badly, or a web service's "offline". "No such name" says so
// only when something else answered: a machine that resolves no name at all
// (no network) hears the same for every name.
struct StatusEvidence {
    bool hostAnswered = false;    // the direct exchange reached the host and failed
    bool noSuchName = false;      // the name service knows no such name
    bool local = false;           // a name of the user's own network (no web service asked)
    bool serviceReached = false;  // a web service answered at all
    bool serviceSaidOffline = false;
};
bool saysOffline(const StatusEvidence& e);

// An address as the user may write it: host, or host:port, or an IPv6
// literal bare or in brackets ([::1]:25565). Empty when malformed: no host,
// a blank or control character, more than one colon outside brackets unless
// the whole is an IPv6 address, or a port that is not 1 to 65535 (leading
// zeros allowed).
struct ServerEndpoint {
    std::string host;  // without brackets
    std::optional<int> port;
};
std::optional<ServerEndpoint> parseServerAddress(const std::string& address);

// One direct status exchange, over by the deadline (by default kAttemptBudget
// from now); empty when anything fails or time runs out.
std::optional<ServerStatus> pingServer(const std::string& host, int port);
std::optional<ServerStatus> pingServer(const std::string& host, int port, Deadline deadline,
                                       PingFailure* failure = nullptr);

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
// Changes with every status stored and with every clearing, so a page reads
// the statuses of its rows again only when one moved.
std::uint64_t statusCacheRevision();

// Base addresses of the two web status services (settings with the public defaults).
std::string statusServiceA();  // + "/v2/status/java/<address>"
std::string statusServiceB();  // + "/3/<address>"

} // namespace mc::servers
