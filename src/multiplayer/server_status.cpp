// Status queries: address split, SRV lookup, two direct attempts, the web
// status services, and the process-wide cache.

#include "multiplayer/server_status.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/base/json.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/net/http.h"
#include "core/net/services.h"

namespace mc::servers {

namespace {

using nlohmann::json;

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
    std::atomic<std::uint64_t> revision{0};  // bumped under the mutex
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
    // this service passes the server's version text on as it came, colour codes and all
    st.version = util::stripFormatCodes(readString(doc, "version"));
    if (auto i = doc.find("icon"); i != doc.end() && i->is_string()) setIcon(st, i->get<std::string>());
    return st;
}

// The service's status when it answered well, online or not; not asked
// without a whole second left. reached: whether any answer came.
std::optional<ServerStatus> askService(const std::string& url, ServerStatus (*read)(const json&), Deadline deadline,
                                       bool& reached) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left < 1) return std::nullopt;
    http::Request req;
    req.url = url;
    req.timeout = static_cast<int>(std::min<long long>(left, kWebTimeoutSec));
    // a reply is parsed whole: its size bounds the memory of the parse
    req.maxBodyBytes = kMaxServiceReply;
    http::Response r = http::request(req);
    reached |= r.status > 0;
    if (!r.error.empty() || r.status < 200 || r.status > 299) return std::nullopt;
    std::optional<json> doc = jsonutil::tryParse(r.body);
    if (!doc) return std::nullopt;
    try {
        return read(*doc);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Names the user's own network gives out, never the public one.
bool localName(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return false;
    if (name.find('.') == std::string::npos) return true;
    for (const char* suffix : {".localhost", ".local", ".home.arpa", ".internal"})
        if (util::endsWith(name, suffix)) return true;
    return false;
}

// The address inside a bracketed IPv6 literal ("[fe80::1]:25565"), else empty.
std::string bracketed(const std::string& key) {
    const auto close = key.find(']');
    if (key.empty() || key[0] != '[' || close == std::string::npos) return {};
    return key.substr(1, close - 1);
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

bool saysOffline(const StatusEvidence& e) {
    if (e.hostAnswered || e.serviceSaidOffline) return true;
    return e.noSuchName && (e.local || e.serviceReached);
}

std::optional<ServerEndpoint> parseServerAddress(const std::string& address) {
    const std::string a = util::trim(address);
    for (unsigned char c : a)
        if (c <= 0x20 || c == 0x7f || c == '/' || c == '@' || c == '\\') return std::nullopt;
    ServerEndpoint out;
    std::string port;
    bool hasPort = false;
    if (a.starts_with("[")) {
        const auto close = a.find(']');
        if (close == std::string::npos) return std::nullopt;
        out.host = a.substr(1, close - 1);
        const std::string rest = a.substr(close + 1);
        if (!net::isNumericAddress(out.host) || out.host.find(':') == std::string::npos) return std::nullopt;
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            port = rest.substr(1);
            hasPort = true;
        }
    } else if (const auto colon = a.find(':'); colon == std::string::npos) {
        out.host = a;
    } else if (a.find(':', colon + 1) == std::string::npos) {
        out.host = a.substr(0, colon);
        port = a.substr(colon + 1);
        hasPort = true;
    } else {
        // more than one colon without brackets: only an IPv6 address as a whole
        if (!net::isNumericAddress(a)) return std::nullopt;
        out.host = a;
    }
    if (out.host.empty() || out.host.find_first_of("[]") != std::string::npos) return std::nullopt;
    if (hasPort) {
        if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        const std::string digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        const int value = std::stoi(digits);
        if (value < 1 || value > 65535) return std::nullopt;
        out.port = value;
    }
    return out;
}

bool staysLocal(const std::string& key, const std::string& host, const HostResolver& resolveHost) {
    const std::string named = key.substr(0, key.rfind(':'));
    // a literal address goes by its range; an IPv6 one without brackets is not split at its colons
    for (const std::string& literal : {key, bracketed(key), named})
        if (net::isNumericAddress(literal)) return net::isPrivateAddress(literal);
    if (localName(named) || localName(host)) return true;
    if (net::isNumericAddress(host)) return net::isPrivateAddress(host);
    if (!resolveHost) return false;
    const std::vector<std::string> addresses = resolveHost(host);
    return !addresses.empty() &&
           std::all_of(addresses.begin(), addresses.end(), [](const std::string& a) { return net::isPrivateAddress(a); });
}

std::string statusKey(const std::string& address) {
    return util::toLower(util::trim(address));
}

ServerStatus queryStatus(const std::string& address, bool useCache, const SrvResolver& resolveSrv,
                         std::chrono::milliseconds budget, const HostResolver& resolveHost) {
    const Deadline deadline = std::chrono::steady_clock::now() + budget;
    const std::string key = statusKey(address);
    if (useCache) {
        std::lock_guard lock(statusCache().mutex);
        auto it = statusCache().entries.find(key);
        if (it != statusCache().entries.end() && util::nowMs() - it->second.checkedAtMs < kStatusFreshMs) return it->second;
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
    // offline needs someone to have said so; without that the status is unknown
    StatusEvidence heard;
    auto attempt = [&] {
        PingFailure failure = PingFailure::Unreached;
        auto st = pingServer(host, *port, std::min(deadline, std::chrono::steady_clock::now() + kAttemptBudget), &failure);
        heard.hostAnswered |= !st && failure == PingFailure::HostAnswered;
        heard.noSuchName |= !st && failure == PingFailure::NoSuchName;
        return st;
    };
    std::optional<ServerStatus> direct = attempt();
    if (!direct) direct = attempt();
    if (direct) {
        result = std::move(*direct);
    } else if (staysLocal(key, host, resolveHost)) {
        heard.local = true;
    } else if (parseServerAddress(key)) {
        // a malformed address is named to nobody: a service would read it its own way
        const std::string encoded = util::urlEncode(key);
        std::optional<ServerStatus> web;
        auto ask = [&](const std::string& url, ServerStatus (*read)(const json&)) {
            web = askService(url, read, deadline, heard.serviceReached);
            heard.serviceSaidOffline |= web && !web->online;
            return web && web->online;
        };
        if (ask(statusServiceA() + "/v2/status/java/" + encoded, &readServiceA) ||
            ask(statusServiceB() + "/3/" + encoded, &readServiceB))
            result = std::move(*web);
    }
    result.unknown = !result.online && !saysOffline(heard);

    result.checkedAtMs = util::nowMs();
    std::lock_guard lock(statusCache().mutex);
    statusCache().entries[key] = result;
    ++statusCache().revision;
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
    ++c.revision;
}

std::uint64_t statusCacheRevision() { return statusCache().revision.load(); }

} // namespace mc::servers
