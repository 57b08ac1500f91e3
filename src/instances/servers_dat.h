#pragma once
// The game's own multiplayer server list, "servers.dat" (plain NBT) in a
// game folder: read it, and add or update one server in it.

#include <filesystem>
#include <string>
#include <vector>

namespace mc {

struct SavedServer {
    std::string name;
    std::string ip;
    std::string icon;  // base64, no "data:" prefix
};

// Empty when the file is missing, unreadable or damaged.
std::vector<SavedServer> readServersDat(const std::filesystem::path& gameDir);
bool serversDatContains(const std::filesystem::path& gameDir, const std::string& address);

// Updates the entry holding the address (compared ignoring ASCII case) or
// appends one, and rewrites the file atomically. The icon may be a data URL,
// bare base64 or empty. A file that exists but does not parse is moved aside
// to "servers.dat.damaged" (numbered when taken) before a fresh list is
// written; false when it can be neither read nor moved, or the write failed.
bool addServerToServersDat(const std::filesystem::path& gameDir, const std::string& name,
                           const std::string& address, const std::string& icon);

} // namespace mc
