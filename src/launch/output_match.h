#pragma once
// Linear-time matchers for the game's log messages, hand-written so that no
// line, however long, can make a backtracking engine stall or overflow.

#include <optional>
#include <string_view>

namespace mc::detect {

// First match of (?:started serving on|hosted on port|on port|порту|порт)\D{0,8}(\d{4,5})
// in lower-cased text; the group as a number. \D counts characters, not bytes.
std::optional<int> findLanPort(std::string_view lowered);

// First match of "Connecting to ([A-Za-z0-9.\-_]+)[,:]": the host as written.
std::optional<std::string_view> findServerHost(std::string_view message);

// Whether text holds any of the words.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words);

} // namespace mc::detect
