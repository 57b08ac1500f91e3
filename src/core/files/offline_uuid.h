#pragma once

#include <string>
#include <string_view>

namespace mc::util {

// The UUID the game gives a player without an account: version 3, of
// "OfflinePlayer:" and the name. 32 hex digits, or 36 with dashes.
std::string offlineUuid(std::string_view name, bool dashed);

} // namespace mc::util
