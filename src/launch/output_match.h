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

// The words the detection looks for, as bits of one scan's result.
enum Word : unsigned {
    WordAuthlib = 1u << 0,        // "authlib-injector"
    WordChat = 1u << 1,           // "[chat]"
    WordServerThread = 1u << 2,   // "[server thread/"
    WordLanTrigger = 1u << 3,     // "started serving on", "hosted on port", "локальн"
    WordLanStop = 1u << 4,        // "stopping server", "остановка сервера", "stopping singleplayer server"
    WordServerLeave = 1u << 5,    // "lost connection", "disconnecting", "connection lost",
                                  // "starting integrated", "starting local server"
    // Hints for the case-sensitive tests, which need only run when these are present.
    WordExceptionHint = 1u << 6,  // "exception in thread"
    WordConnectingHint = 1u << 7, // "connecting to "
};

// Which of the words the text holds, letter case ignored as by
// util::toLowerUtf8 (ASCII and Russian capitals). One pass over the text.
unsigned scanWords(std::string_view text);

} // namespace mc::detect
