#pragma once
// Linear-time matchers for the game's log messages, hand-written so that no
// line, however long, can make a backtracking engine stall or overflow.

#include <optional>
#include <string_view>

namespace mc::detect {

// First match of (?:started serving on|hosted on port|on port|порту|порт)\D{0,8}(\d{4,5})
// in lower-cased text; the group as a number. \D counts characters, not bytes.
std::optional<int> findLanPort(std::string_view lowered);

// A plain log line split into the thread that logged it and the message:
// "[12:00:00] [Render thread/INFO]: message", with Forge's
// "[...] [Client thread/INFO] [minecraft/IntegratedServer]: message" and
// Fabric's "[...] [Render thread/INFO] (Minecraft) message". The prefix is
// read from the start of the line: what a message says cannot change it.
struct LogLine {
    std::string_view thread;
    std::string_view message;
};
std::optional<LogLine> splitLogLine(std::string_view line);
// The threads that log the integrated server's opening and stopping:
// "Server thread", "Render thread" or "Client thread" (older versions).
bool isGameThread(std::string_view thread);

// The integrated server's own announcement: a message that starts with
// "Started serving on" (before 1.13 "Started on") and the port. A player's
// chat echoed by the server ("<Guest> Started serving on 5432") starts with
// the player's name and does not count.
std::optional<int> startedServingPort(std::string_view message);
// The port of the game's system chat announcing the LAN world: a message
// "[CHAT] Local game hosted on port N" or "[System] [CHAT] ... [N]" (in
// Russian "Локальная игра запущена на порту [N]"). Players' chat, whispers
// and servers' "Name: ..." forms start otherwise and do not count.
std::optional<int> announcedLanPort(std::string_view message);
// The integrated server's own stop: the whole message "Stopping server" or
// "Stopping singleplayer server as player logged out".
bool isLanStop(std::string_view message);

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
