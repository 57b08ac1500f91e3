#pragma once
// The server list of the servers page: the built-in catalogue compiled into
// the program, the user's own servers and favourites (both in the settings),
// and readable names for catalogue entries named only "Server N".
// UI thread.

#include <string>
#include <string_view>
#include <vector>

namespace mc::servers {

struct Server {
    std::string name;         // shown to the user
    std::string address;      // host or host:port
    std::string version;      // supported game versions, free text
    std::string description;  // may hold line feeds
    std::vector<std::string> games;
    bool custom = false;      // from the user's own list
};

// Custom servers first (settings order), then the whole built-in catalogue.
// A damaged custom entry is skipped with a WARN.
std::vector<Server> loadServers();

// The stored name, or one derived from the host when the name is generic.
std::string displayName(const std::string& name, const std::string& address);

std::vector<std::string> favorites();
// Removes every spelling of the address (ignoring case); on appends it as given.
void setFavorite(const std::string& address, bool on);

// Adds the server (name, trimmed address, description) or renames the stored
// entry of the same address.
void addCustom(const Server& server);
// Removes the user's server of that address (ignoring case), and its
// favourite unless the built-in catalogue lists the same address.
void removeCustom(const std::string& address);

// Reads a catalogue text. A fault ends the reading with one WARN; what was read
// before it is kept. loadServers reads the embedded catalogue once per process.
std::vector<Server> readCatalogue(std::string_view json);

} // namespace mc::servers
