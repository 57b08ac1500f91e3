/*
 * Builds the list of servers to show from two sources: the user's own entries kept in Settings and
 * a catalogue embedded in the program. The catalogue is parsed once and shared from then on, while
 * custom entries and favourites are read from Settings on each call and written back as whole
 * arrays. Addresses tie the parts together: they are compared without regard to case, and removing
 * a custom server can also clear its favourite.
 */
#include "multiplayer/server_list.h"

#include <cctype>
#include <mutex>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/files/settings.h"
#include "embedded/server_catalogue.h"

namespace mc::servers {

namespace {

using nlohmann::json;

constexpr const char* kCustomKey = "olvane_custom_servers";
constexpr const char* kFavoritesKey = "olvane_favorite_servers";

// A member read as a string: empty when absent, nlohmann's type_error when of another type.
std::string stringMember(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return {};
    return it->get<std::string>();
}

// The port is part of the comparison, so "Example.net" equals "example.net" but not
// "example.net:19132". Spaces count too, which is why the custom-entry functions trim first.
bool sameAddress(const std::string& a, const std::string& b) {
    return util::toLower(a) == util::toLower(b);
}

// The stored address of a custom entry; empty for an entry that is not an
// object or whose "ip" is not a string (such an entry never matches).
std::string storedAddress(const json& entry) {
    if (!entry.is_object()) return {};
    auto it = entry.find("ip");
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Throws on a wrong type and leaves the handling to readCatalogue. A missing "ip" is no error
// here: the address stays empty and the caller skips the entry.
Server readCatalogueEntry(const json& e) {
    if (!e.is_object()) throw std::runtime_error("entry is not an object: " + e.dump());
    Server s;
    s.address = stringMember(e, "ip");
    s.name = stringMember(e, "name");
    s.version = stringMember(e, "ver");
    s.description = stringMember(e, "desc");
    if (auto g = e.find("games"); g != e.end()) {
        if (!g->is_array()) throw std::runtime_error("\"games\" is not an array");
        for (const json& tag : *g) s.games.push_back(tag.get<std::string>());
    }
    return s;
}

const std::vector<Server>& builtIn() {
    static std::once_flag once;
    static std::vector<Server> list;
    // readCatalogue catches its own exceptions, so even a broken catalogue is parsed and logged
    // just once.
    std::call_once(once, [] { list = readCatalogue(embedded::server_catalogue()); });
    return list;
}

} // namespace

std::vector<Server> readCatalogue(std::string_view text) {
    std::vector<Server> out;
    // One try spans the whole loop: the first malformed entry ends the reading, and the entries
    // before it are still returned.
    try {
        json doc = json::parse(text);
        if (!doc.is_array()) throw std::runtime_error("the document is not an array");
        for (const json& e : doc) {
            Server s = readCatalogueEntry(e);
            if (s.address.empty()) continue;
            s.name = displayName(s.name, s.address);
            out.push_back(std::move(s));
        }
    } catch (const std::exception& e) {
        log::warn("servers", "Built-in server list broken: {}", e.what());
    }
    return out;
}

std::vector<Server> loadServers() {
    std::vector<Server> out;
    json custom = Settings::instance().get(kCustomKey);
    if (custom.is_array()) {
        for (std::size_t i = 0; i < custom.size(); ++i) {
            const json& e = custom[i];
            // a hand-edited settings file must not take the servers page down
            try {
                if (!e.is_object()) throw std::runtime_error("not an object");
                Server s;
                s.address = util::trim(stringMember(e, "ip"));
                if (s.address.empty()) continue;
                // Only an absent name falls back to the address; displayName is not applied to
                // custom entries.
                s.name = e.contains("name") ? stringMember(e, "name") : s.address;
                s.description = stringMember(e, "desc");
                s.custom = true;
                out.push_back(std::move(s));
            } catch (const std::exception& ex) {
                log::warn("servers", "Skipping damaged custom server entry {}: {}", i, ex.what());
            }
        }
    }
    // Custom entries come first, and a server found in both sources is listed twice.
    const std::vector<Server>& catalogue = builtIn();
    out.insert(out.end(), catalogue.begin(), catalogue.end());
    return out;
}

std::string displayName(const std::string& name, const std::string& address) {
    // Needs a full match: "Server 12" and "server" count as generic, "My Server" does not.
    static const RE2& generic = *new RE2("(?i)server\\s*\\d*");
    static const RE2& ipv4 = *new RE2("\\d{1,3}(?:\\.\\d{1,3}){3}");
    static const std::set<std::string, std::less<>> genericLabels = {
        "mc", "play", "server", "join", "hub", "top", "lobby", "pe", "go", "tmc", "connect", "gh", "srv"};

    std::string t = util::trim(name);
    if (!t.empty() && !RE2::FullMatch(t, generic)) return t;

    std::string host = util::toLower(address.substr(0, address.find(':')));
    if (RE2::FullMatch(host, ipv4)) return "Server " + host;

    std::vector<std::string> labels = util::split(host, '.', false);
    // A single label such as "localhost:19132" is returned as given, port and case included.
    if (labels.size() == 1) return address;
    std::string chosen;
    if (labels.size() == 2) {
        chosen = labels[0];
    } else {
        // Fallback when every label before the last is generic: "play.hub.net" gives "Hub".
        // Otherwise the first non-generic one wins, so "play.example.net" gives "Example".
        chosen = labels[labels.size() - 2];
        for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
            if (!genericLabels.count(labels[i])) {
                chosen = labels[i];
                break;
            }
        }
    }
    // toupper is undefined for negative values, hence the cast to unsigned char.
    if (!chosen.empty()) chosen[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(chosen[0])));
    return chosen;
}

std::vector<std::string> favorites() {
    std::vector<std::string> out;
    json v = Settings::instance().get(kFavoritesKey);
    if (!v.is_array()) return out;
    for (const json& e : v)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

void setFavorite(const std::string& address, bool on) {
    json list = json::array();
    // Dropping every match before appending prevents duplicates; setting an existing favourite
    // again moves it to the end.
    for (const std::string& f : favorites())
        if (!sameAddress(f, address)) list.push_back(f);
    if (on) list.push_back(address);
    Settings::instance().set(kFavoritesKey, std::move(list));
}

void addCustom(const Server& server) {
    std::string address = util::trim(server.address);
    json list = Settings::instance().get(kCustomKey);
    if (!list.is_array()) list = json::array();
    for (json& e : list) {
        if (storedAddress(e).empty() || !sameAddress(util::trim(storedAddress(e)), address)) continue;
        // A non-empty stored address proves that e is an object, so indexing by key cannot throw.
        // Only the name changes; the stored description stays.
        e["name"] = server.name;
        Settings::instance().set(kCustomKey, std::move(list));
        // The list has been moved from, so the loop must not go on.
        return;
    }
    list.push_back({{"name", server.name}, {"ip", address}, {"desc", server.description}});
    Settings::instance().set(kCustomKey, std::move(list));
}

void removeCustom(const std::string& address) {
    std::string wanted = util::trim(address);
    json list = Settings::instance().get(kCustomKey);
    if (!list.is_array()) return;
    json kept = json::array();
    for (json& e : list) {
        // Copied out before e is moved into kept.
        std::string stored = storedAddress(e);
        // damaged entries stay: this call only removes what it can recognise
        if (!stored.empty() && sameAddress(util::trim(stored), wanted)) continue;
        kept.push_back(std::move(e));
    }
    Settings::instance().set(kCustomKey, std::move(kept));
    // A favourite with no server left would pin nothing; one the catalogue
    // also lists keeps its star there.
    for (const Server& s : builtIn())
        if (sameAddress(s.address, wanted)) return;
    setFavorite(wanted, false);
}

} // namespace mc::servers
