#pragma once
// Linear-time matchers for the game's log messages, hand-written so that no
// line, however long, can make a backtracking engine stall or overflow.

#include <optional>
#include <string_view>

namespace mc::detect {

// First match of (?:started serving on|hosted on port|on port|порту|порт)\D{0,8}(\d{4,5})
// in lower-cased text; the group as a number. \D counts characters, not bytes.
std::optional<int> findLanPort(std::string_view lowered);

// The same after "started serving on" or "started on" only: the integrated
// server's own line ("Started serving on 54321", before 1.13 "Started on 54321").
std::optional<int> findStartedOnPort(std::string_view lowered);

// The thread of a plain log line: the first bracket holding a "/", as in
// "[12:00:00] [Render thread/INFO]: ..."; empty when there is none. What a
// message says later in the line cannot change it.
std::string_view lineThread(std::string_view line);
// The threads that log the integrated server's opening and stopping:
// "Server thread", "Render thread" or "Client thread" (older versions).
bool isGameThread(std::string_view thread);

// The chat text of a message: what follows its first "[CHAT]" (any letter
// case), leading spaces dropped; nullopt when the message is no chat line.
std::optional<std::string_view> chatText(std::string_view message);
// A player's chat: "<Name> ..." in the game, "[Name] ..." as servers send it.
bool fromPlayer(std::string_view chat);

// First match of "Connecting to ([A-Za-z0-9.\-_]+)[,:]": the host as written.
std::optional<std::string_view> findServerHost(std::string_view message);

// The words the detection looks for, as bits of one scan's result.
enum Word : unsigned {
    WordAuthlib = 1u << 0,        // "authlib-injector"
    WordChat = 1u << 1,           // "[chat]"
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
