/*
 * Decides which servers the list shows, in what order and with which texts, and builds the
 * requests for joining one. filter and order turn servers and their statuses into rows, and
 * ShownRows keeps the rows until its key changes. addressError checks what the user typed, while
 * splitAddress supplies host and port for a launch. StatusRequests runs the status queries on the
 * thread pool, limits how many are out at once and wakes the UI thread after each.
 */
#include "pages/servers_model.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "core/base/log.h"
#include "core/base/main_thread.h"
#include "core/base/text.h"
#include "core/base/thread_pool.h"
#include "install/mod_loaders.h"

namespace mc::pages::servers {

// Addresses are stored in lower case here, so each lookup in the set has to lower its address too.
std::set<std::string> favoriteSet(const std::vector<std::string>& favorites) {
    std::set<std::string> out;
    for (const std::string& a : favorites) out.insert(util::toLower(a));
    return out;
}

// A custom server is pinned even when it is not a favourite; the favourites filter does not count
// it as one.
bool pinned(const Server& s, const std::set<std::string>& favorites) {
    return s.custom || favorites.count(util::toLower(s.address)) > 0;
}

// Category 0 or below lets everything through, and one past the table matches nothing. The text is
// compared both ways, so a game "Sky" fits a label "SkyWars" and the reverse.
bool inCategory(const Server& s, int category) {
    if (category <= 0) return true;
    if (category >= static_cast<int>(kCategoryLabels.size())) return false;
    const std::string_view label = kCategoryLabels[static_cast<std::size_t>(category)];
    return std::any_of(s.games.begin(), s.games.end(), [&](const std::string& g) {
        return util::containsIgnoreCase(g, label) || util::containsIgnoreCase(label, g);
    });
}

// The rows point into all, so that vector must outlive them and must not be changed while they are
// in use.
std::vector<Shown> filter(const std::vector<Server>& all, const Filter& f, const std::set<std::string>& favorites,
                          const StatusLookup& lookup) {
    std::vector<Shown> out;
    for (const Server& s : all) {
        if (f.favoritesOnly && favorites.count(util::toLower(s.address)) == 0) continue;
        if (!f.search.empty() && !util::containsIgnoreCase(s.name, f.search) &&
            !util::containsIgnoreCase(s.address, f.search))
            continue;
        if (!inCategory(s, f.category)) continue;
        Shown row{&s, lookup ? lookup(s.address) : std::nullopt};
        // A server without a status yet counts as not online and is left out.
        if (f.onlineOnly && !(row.status && row.status->online)) continue;
        out.push_back(std::move(row));
    }
    return out;
}

namespace {

int pingKey(const Shown& s) {
    if (s.status && s.status->online) return s.status->pingMs;
    // Puts servers that are offline or not yet asked behind the ones with an ordinary ping.
    return 99999;
}

} // namespace

// Pinned servers come first in each mode. A false in both directions means equal, as with two
// servers that have no status in mode 1, and the stable sort then leaves them in their former
// order.
bool lessServer(const Shown& a, const Shown& b, int sortMode, const std::set<std::string>& favorites) {
    const bool pa = pinned(*a.server, favorites), pb = pinned(*b.server, favorites);
    if (pa != pb) return pa;
    switch (sortMode) {
    case 1:
        if (a.status && b.status) return a.status->playersOnline > b.status->playersOnline;
        return a.status.has_value() && !b.status.has_value();
    case 2: return pingKey(a) < pingKey(b);
    case 3: return util::toLowerUtf8(a.server->name) < util::toLowerUtf8(b.server->name);
    default: return false;
    }
}

void order(std::vector<Shown>& shown, int sortMode, const std::set<std::string>& favorites) {
    std::stable_sort(shown.begin(), shown.end(),
                     [&](const Shown& a, const Shown& b) { return lessServer(a, b, sortMode, favorites); });
}

bool ShownRows::update(const std::vector<Server>& all, const Key& key, const std::set<std::string>& favorites,
                       const StatusLookup& lookup) {
    // Only the key is compared. A change in the servers, favourites or statuses must therefore
    // also change the key, or the old rows and their pointers stay.
    if (made == key) return false;
    made = key;
    rows_ = filter(all, key.filter, favorites, lookup);
    order(rows_, key.sortMode, favorites);
    return true;
}

// A known result, online or offline, is not asked for again here; an unknown one is, once it is
// kStatusFreshMs old.
bool wantsStatus(const std::optional<ServerStatus>& status, std::int64_t nowMs) {
    return !status || (status->unknown && nowMs - status->checkedAtMs >= mc::servers::kStatusFreshMs);
}

std::string motdLine(const Server& s, const std::optional<ServerStatus>& status) {
    std::string text = status && !status->motd.empty() ? status->motd : s.description;
    // The pair goes first; handled one by one, "\r\n" would become four blanks instead of two.
    text = util::replaceAll(std::move(text), "\r\n", "  ");
    text = util::replaceAll(std::move(text), "\n", "  ");
    return util::replaceAll(std::move(text), "\r", "  ");
}

// Counts the first byte of each UTF-8 character and cuts just before number n + 1, so no character
// is split. "Привет" with n = 2 is cut at byte 4 and gives "Пр".
std::string cutCodePoints(const std::string& text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
        if (count == n) return text.substr(0, i);
        ++count;
    }
    return text;
}

std::string versionLine(const Server& s, const std::optional<ServerStatus>& status) {
    const std::string& v = status && !status->version.empty() ? status->version : s.version;
    return cutCodePoints(v, 28);
}

std::string pingText(int pingMs) {
    if (pingMs < 0) return "онлайн";
    return std::to_string(pingMs) + " мс";
}

// A negative ping has its own slot, matching the text without a number in pingText. The limits are
// inclusive: 79 gives 14, 80 and 159 give 15, 160 gives 16.
int pingColourSlot(int pingMs) {
    if (pingMs < 0) return 8;
    if (pingMs <= 79) return 14;
    if (pingMs <= 159) return 15;
    return 16;
}

// "host:25570" gives "host" and 25570. When no number follows the last colon, as in "host:abc",
// the whole text stays the host with the default port.
HostPort splitAddress(const std::string& address) {
    HostPort hp{address, kDefaultPort};
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return hp;
    const std::string tail = address.substr(colon + 1);
    const char* begin = tail.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an older ERANGE would be mistaken
    // for its own.
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX) return hp;
    hp.host = address.substr(0, colon);
    hp.port = static_cast<int>(v);
    return hp;
}

std::optional<std::string> rememberedInstance(const nlohmann::json& setting, const std::string& address) {
    if (!setting.is_object()) return std::nullopt;
    auto it = setting.find(address);
    if (it == setting.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

nlohmann::json remember(nlohmann::json setting, const std::string& address, const std::string& instanceId) {
    // Indexing an array or a number by a string key would throw, so any other kind of value is
    // replaced by an empty object.
    if (!setting.is_object()) setting = nlohmann::json::object();
    setting[address] = instanceId;
    return setting;
}

namespace {

LaunchRequest joining(const Server& s) {
    LaunchRequest r;
    const HostPort hp = splitAddress(s.address);
    r.serverHost = hp.host;
    r.serverPort = hp.port;
    r.verifyFiles = false;
    return r;
}

} // namespace

LaunchRequest vanillaJoin(const Server& s, const std::string& version) {
    LaunchRequest r = joining(s);
    r.instanceId = kVanilla;
    r.instanceName = kVanilla;
    r.mcVersion = version;
    r.loader = LoaderType::Vanilla;
    return r;
}

// Only the host and port are overwritten; everything else stays as instanceLaunchRequest set it.
LaunchRequest instanceJoin(const Server& s, const Instance& instance) {
    LaunchRequest r = instanceLaunchRequest(instance);
    const HostPort hp = splitAddress(s.address);
    r.serverHost = hp.host;
    r.serverPort = hp.port;
    return r;
}

Server newServer(const std::string& name, const std::string& address) {
    Server s;
    s.address = util::trim(address);
    const std::string n = util::trim(name);
    s.name = n.empty() ? mc::servers::displayName("", s.address) : n;
    return s;
}

// Returns an empty string for a good address, else the message to show. "[::1]:25565" splits into
// "::1" and "25565", "host:80" at its single colon, and "::1" is all host with no port.
std::string addressError(const std::string& address) {
    const std::string a = util::trim(address);
    std::string host = a;
    std::optional<std::string> port;
    if (a.starts_with("[")) {
        // an IPv6 literal: the port, when any, follows the bracket
        const auto close = a.find(']');
        if (close == std::string::npos) return "Неверный адрес сервера: нет закрывающей скобки «]»";
        host = a.substr(1, close - 1);
        const std::string rest = a.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return "Неверный адрес сервера: после «]» может стоять только «:порт»";
            port = rest.substr(1);
        }
    } else if (const auto colon = a.find(':'); colon != std::string::npos && a.find(':', colon + 1) == std::string::npos) {
        // more than one colon without brackets is a bare IPv6 address
        host = a.substr(0, colon);
        port = a.substr(colon + 1);
    }
    if (util::trim(host).empty()) return "Укажите адрес сервера";
    if (port) {
        const std::string kBadPort = "Порт должен быть числом от 1 до 65535";
        if (port->empty() || port->find_first_not_of("0123456789") != std::string::npos) return kBadPort;
        // Leading zeros are dropped, so "00080" becomes "80". For "000" the search finds nothing,
        // min turns that into the full length, and the empty rest counts as 0, which is refused
        // below.
        const std::string digits = port->substr(std::min(port->find_first_not_of('0'), port->size()));
        // Five digits at most, so stoi cannot overflow.
        if (digits.size() > 5) return kBadPort;
        const int value = digits.empty() ? 0 : std::stoi(digits);
        if (value < 1 || value > 65535) return kBadPort;
    }
    // the rest of the rules are the status query's own: what it would not ask about is not kept
    return mc::servers::parseServerAddress(a) ? std::string() : "Неверный адрес сервера";
}

// ---- status requests

std::shared_ptr<StatusRequests> StatusRequests::create(Query query, Clock clock) {
    // The default clock is a steady one, so a change of the system time does not disturb the retry
    // delay.
    if (!clock) {
        clock = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    }
    // request calls shared_from_this, which works only on an object already owned by a shared_ptr.
    return std::shared_ptr<StatusRequests>(new StatusRequests(std::move(query), std::move(clock)));
}

StatusRequests::StatusRequests(Query q, Clock c) : query(std::move(q)), clock(std::move(c)) {}

// True only when a query was queued. In asked, a missing address was never queued, 0 means its
// query is still out, and another value is the time it ended.
bool StatusRequests::request(const std::string& address) {
    {
        std::lock_guard lock(pingMutex);
        auto it = asked.find(address);
        if (it != asked.end() && (it->second == 0 || clock() - it->second < kRetryMs)) return false;
        // Refused before the address is marked, so it can be asked again as soon as a place is
        // free.
        if (outstanding.load() >= kMaxInFlight) return false;
        asked[address] = 0;
        ++outstanding;
    }
    // the task holds this record, never the page: it may end after the page is gone
    ThreadPool::instance().enqueue([self = shared_from_this(), address] {
        // A failed query must still reach finished, or its address would stay marked as out and
        // its place taken.
        try {
            self->query(address);
        } catch (const std::exception& e) {
            log::warn("servers", "Status request for {} failed: {}", address, e.what());
        }
        self->finished(address);
    });
    return true;
}

void StatusRequests::finished(const std::string& address) {
    {
        std::lock_guard lock(pingMutex);
        // never 0: that marks a request still out
        asked[address] = std::max<std::int64_t>(clock(), 1);
    }
    --outstanding;
    // Comes last, so the woken UI thread finds the end time recorded and the place free.
    wakeMainThread();
}

// Stays true after the query has ended, whether it succeeded or failed.
bool StatusRequests::requested(const std::string& address) const {
    std::lock_guard lock(pingMutex);
    return asked.count(address) > 0;
}

} // namespace mc::pages::servers
