#pragma once
// What the servers page derives and decides, without ImGui: the filter and
// order of the list, the texts of a row, the quick-join request with its
// remembered instance, and the status requests of the rows on screen.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "instances/instance.h"
#include "launch/prepare.h"
#include "multiplayer/server_list.h"
#include "multiplayer/server_status.h"

namespace mc::pages::servers {

using mc::servers::Server;
using mc::servers::ServerStatus;

inline constexpr std::array<const char*, 12> kCategoryLabels = {
    "Все",      "Выживание", "Анархия",  "Гриф",        "Бед Варс", "Скай Варс",
    "PVP",      "Мини-игры", "Ролеплей", "Скайблок", "Без привата", "Для игры с другом"};
inline constexpr std::array<const char*, 4> kSortLabels = {"Без сортировки", "По онлайну", "По пингу",
                                                           "По названию"};

inline constexpr const char* kServerInstancesKey = "olvane_server_instances";
inline constexpr const char* kVanilla = "Vanilla";
inline constexpr int kDefaultPort = 25565;
// Status requests queued or running at once.
inline constexpr int kMaxInFlight = 12;

// The favourites, lower-cased (ASCII), as a set.
std::set<std::string> favoriteSet(const std::vector<std::string>& favorites);

// Favourites and the user's own servers lead every order.
bool pinned(const Server& s, const std::set<std::string>& favorites);
bool inCategory(const Server& s, int category);

struct Filter {
    std::string search;
    int category = 0;
    bool favoritesOnly = false;
    bool onlineOnly = false;
    bool operator==(const Filter&) const = default;
};

// One shown server with its cached status, read once per frame.
struct Shown {
    const Server* server = nullptr;
    std::optional<ServerStatus> status;
};

using StatusLookup = std::function<std::optional<ServerStatus>(const std::string& address)>;

// The servers that pass the filter, in catalogue order, each with its status.
std::vector<Shown> filter(const std::vector<Server>& all, const Filter& f, const std::set<std::string>& favorites,
                          const StatusLookup& lookup);
// a before b in the list.
bool lessServer(const Shown& a, const Shown& b, int sortMode, const std::set<std::string>& favorites);
// Stable: equal servers keep catalogue order.
void order(std::vector<Shown>& shown, int sortMode, const std::set<std::string>& favorites);

// The rows a page shows: filtered and ordered again only when what they come
// from changed, never once a frame. The rows point into the servers given;
// a new list of them comes with a new serversGen. UI thread.
class ShownRows {
public:
    struct Key {
        std::uint64_t serversGen = 0;
        std::uint64_t favoritesGen = 0;
        std::uint64_t statuses = 0;  // the status cache's revision
        Filter filter;
        int sortMode = 0;
        bool operator==(const Key&) const = default;
    };
    // True when the rows were made again.
    bool update(const std::vector<Server>& all, const Key& key, const std::set<std::string>& favorites,
                const StatusLookup& lookup);
    const std::vector<Shown>& rows() const { return rows_; }

private:
    std::optional<Key> made;
    std::vector<Shown> rows_;
};

// The chip of a status nothing could be asked for (no network).
inline constexpr const char* kUnknownStatus = "Статус неизвестен";
// Whether a drawn row asks for its status: it has none yet, or an unknown
// one older than the cache window (the network may be back).
bool wantsStatus(const std::optional<ServerStatus>& status, std::int64_t nowMs);

// Row texts.
std::string motdLine(const Server& s, const std::optional<ServerStatus>& status);
std::string versionLine(const Server& s, const std::optional<ServerStatus>& status);
// "<n> мс", or "онлайн" while the ping is unknown.
std::string pingText(int pingMs);
// Palette slot of the ping colour: 8 (muted) unknown, 14 up to 79, 15 up to 159, 16 above.
int pingColourSlot(int pingMs);
// At most n code points of UTF-8 text.
std::string cutCodePoints(const std::string& text, std::size_t n);

// ---- quick join and the remembered instances

struct HostPort {
    std::string host;
    int port = kDefaultPort;
};
// After the last ':' a decimal port (blanks and a sign allowed, trailing text
// ignored); without digits or out of the int range the whole address is the host.
HostPort splitAddress(const std::string& address);

// The instance remembered for the address in olvane_server_instances, when a string.
std::optional<std::string> rememberedInstance(const nlohmann::json& setting, const std::string& address);
// The setting with the address set to the instance id (anything but an object starts empty).
nlohmann::json remember(nlohmann::json setting, const std::string& address, const std::string& instanceId);

// The request of a quick join in the shared folder (version: mc_version, else the latest release).
LaunchRequest vanillaJoin(const Server& s, const std::string& version);
LaunchRequest instanceJoin(const Server& s, const Instance& instance);

// The add-server dialog's record: trimmed address, the trimmed name or one made from the address.
Server newServer(const std::string& name, const std::string& address);
// Why the add-server dialog refuses the address, "" when it takes it: a host
// is needed, and a port, when given ("host:port", "[v6]:port"), is 1 to 65535.
std::string addressError(const std::string& address);

// ---- status requests

// The status requests of the rows on screen, at most kMaxInFlight at a time,
// each address once; shared with the pool tasks so it outlives the page.
// An address is asked again only when its answer is gone from the status cache
// (the settings page empties it) or is unknown and stale (wantsStatus), and
// kRetryMs have passed since it came.
class StatusRequests : public std::enable_shared_from_this<StatusRequests> {
public:
    // Runs on a pool worker; queryStatus stores its answer in the status cache.
    using Query = std::function<void(const std::string& address)>;
    using Clock = std::function<std::int64_t()>;
    static constexpr std::int64_t kRetryMs = 5000;

    static std::shared_ptr<StatusRequests> create(Query query, Clock clock = {});

    // UI thread, for a drawn row without a cached status: queues the query
    // unless the address was asked before or kMaxInFlight are outstanding.
    bool request(const std::string& address);
    int inFlight() const { return outstanding.load(); }
    bool requested(const std::string& address) const;

private:
    StatusRequests(Query query, Clock clock);
    void finished(const std::string& address);

    Query query;
    Clock clock;
    mutable std::mutex pingMutex;
    // address -> time its answer came (0 while queued or running)
    std::map<std::string, std::int64_t> asked;
    std::atomic<int> outstanding{0};
};

} // namespace mc::pages::servers
