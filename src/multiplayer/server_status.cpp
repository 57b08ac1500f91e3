// Status queries: address split, SRV lookup, two direct attempts, the web
// status services, and the process-wide cache.

#include "multiplayer/server_status.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/http.h"
#include "core/json.h"
#include "core/services.h"
#include "core/system.h"
#include "core/text.h"

namespace mc::servers {

namespace {

using nlohmann::json;

constexpr std::int64_t kFreshMs = 60000;
constexpr int kWebTimeoutSec = 8;
constexpr int kDefaultPort = 25565;
// A service's reply holds the game's status (at most 32767 characters) and
// a little of its own.
constexpr std::uint64_t kMaxServiceReply = 256 * 1024;

// Never destroyed: a query still running on a pool worker while the process
// exits stores into it after static destruction.
struct StatusCache {
    std::mutex mutex;
    std::map<std::string, ServerStatus> entries;
};
StatusCache& statusCache() {
    static StatusCache* c = new StatusCache;
    return *c;
}

// strtol's rules: leading blanks and a sign allowed, trailing text ignored.
std::optional<int> parsePort(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX) return std::nullopt;
    return static_cast<int>(v);
}

void readPlayers(const json& doc, ServerStatus& st) {
    auto p = doc.find("players");
    if (p == doc.end() || !p->is_object()) return;
    st.playersOnline = playerCount(*p, "online");
    st.playersMax = playerCount(*p, "max");
}

std::string readString(const json& object, const char* key) {
    return jsonutil::getStrict<std::string>(object, key, "");
}

// Throws for a wrong type.
ServerStatus readServiceA(const json& doc) {
    if (!doc.is_object()) throw std::runtime_error("not an object");
    ServerStatus st;
    st.online = jsonutil::getStrict<bool>(doc, "online", false);
    readPlayers(doc, st);
    if (auto m = doc.find("motd"); m != doc.end() && m->is_object()) st.motd = readString(*m, "clean");
    if (auto v = doc.find("version"); v != doc.end() && v->is_object()) st.version = readString(*v, "name_clean");
    if (auto i = doc.find("icon"); i != doc.end() && i->is_string()) setIcon(st, i->get<std::string>());
    return st;
}

ServerStatus readServiceB(const json& doc) {
    if (!doc.is_object()) throw std::runtime_error("not an object");
    ServerStatus st;
    st.online = jsonutil::getStrict<bool>(doc, "online", false);
    readPlayers(doc, st);
    if (auto m = doc.find("motd"); m != doc.end() && m->is_object()) {
        if (auto c = m->find("clean"); c != m->end() && c->is_array()) {
            std::vector<std::string> lines;
            for (const json& line : *c) lines.push_back(line.get<std::string>());
            st.motd = util::join(lines, "\n");
        }
    }
    st.version = readString(doc, "version");
    if (auto i = doc.find("icon"); i != doc.end() && i->is_string()) setIcon(st, i->get<std::string>());
    return st;
}

// The service's status when it answered well and says online; not asked
// without a whole second left.
std::optional<ServerStatus> askService(const std::string& url, ServerStatus (*read)(const json&), Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left < 1) return std::nullopt;
    http::Request req;
    req.url = url;
    req.timeout = static_cast<int>(std::min<long long>(left, kWebTimeoutSec));
    // a reply is parsed whole: its size bounds the memory of the parse
    req.maxBodyBytes = kMaxServiceReply;
    http::Response r = http::request(req);
    if (!r.error.empty() || r.status < 200 || r.status > 299) return std::nullopt;
    std::optional<json> doc = jsonutil::tryParse(r.body);
    if (!doc) return std::nullopt;
    try {
        ServerStatus st = read(*doc);
        if (st.online) return st;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

} // namespace

std::int32_t playerCount(const json& players, const char* key) {
    using Limits = std::numeric_limits<std::int32_t>;
    const json* v = jsonutil::find(players, key);
    if (!v) return 0;
    if (v->is_number_unsigned()) return static_cast<std::int32_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), Limits::max()));
    if (v->is_number_integer())
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v->get<std::int64_t>(), Limits::min(), Limits::max()));
    if (v->is_number_float()) {
        const double d = v->get<double>();
        if (std::isnan(d)) return 0;
        return static_cast<std::int32_t>(std::clamp<double>(d, Limits::min(), Limits::max()));
    }
    jsonutil::throwFormatError(key);
}

std::string statusServiceA() { return services::baseAddress("service_status_a", "https://api.mcstatus.io"); }
std::string statusServiceB() { return services::baseAddress("service_status_b", "https://api.mcsrvstat.us"); }

std::string statusKey(const std::string& address) {
    return util::toLower(util::trim(address));
}

ServerStatus queryStatus(const std::string& address, bool useCache, const SrvResolver& resolveSrv,
                         std::chrono::milliseconds budget) {
    const Deadline deadline = std::chrono::steady_clock::now() + budget;
    const std::string key = statusKey(address);
    if (useCache) {
        std::lock_guard lock(statusCache().mutex);
        auto it = statusCache().entries.find(key);
        if (it != statusCache().entries.end() && util::nowMs() - it->second.checkedAtMs < kFreshMs) return it->second;
    }

    std::string host = key;
    std::optional<int> port;
    auto colon = key.rfind(':');
    // a ']' means a bracketed IPv6 literal: its colons are not a port separator
    if (colon != std::string::npos && key.find(']') == std::string::npos) {
        host = key.substr(0, colon);
        port = parsePort(key.substr(colon + 1));
    }
    if (!port) {
        port = kDefaultPort;
        if (resolveSrv) {
            if (auto rec = resolveSrv("_minecraft._tcp." + host)) {
                std::string target = rec->host;
                if (!target.empty() && target.back() == '.') target.pop_back();
                if (!target.empty()) {
                    host = target;
                    port = rec->port;
                }
            }
        }
    }

    ServerStatus result;
    auto attempt = [&] {
        return pingServer(host, *port, std::min(deadline, std::chrono::steady_clock::now() + kAttemptBudget));
    };
    std::optional<ServerStatus> direct = attempt();
    if (!direct) direct = attempt();
    if (direct) {
        result = std::move(*direct);
    } else {
        const std::string encoded = util::urlEncode(key);
        std::optional<ServerStatus> web =
            askService(statusServiceA() + "/v2/status/java/" + encoded, &readServiceA, deadline);
        if (!web) web = askService(statusServiceB() + "/3/" + encoded, &readServiceB, deadline);
        if (web) result = std::move(*web);
    }

    result.checkedAtMs = util::nowMs();
    std::lock_guard lock(statusCache().mutex);
    statusCache().entries[key] = result;
    return result;
}

std::optional<ServerStatus> cachedStatus(const std::string& address) {
    StatusCache& c = statusCache();
    std::lock_guard lock(c.mutex);
    auto it = c.entries.find(statusKey(address));
    if (it == c.entries.end()) return std::nullopt;
    return it->second;
}

void clearStatusCache() {
    StatusCache& c = statusCache();
    std::lock_guard lock(c.mutex);
    c.entries.clear();
}

} // namespace mc::servers
