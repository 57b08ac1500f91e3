#pragma once
// Linear-time matchers for the game's log messages, hand-written so that no
// line, however long, can make a backtracking engine stall or overflow.

#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mc::detect {

// Like std::string_view::find, for a byte expected within a few dozen bytes
// (a bracket's or an attribute's end), where memchr's call costs more than
// its search. Inline: it runs for every bracket of every line.
inline std::size_t findNear(std::string_view s, char c, std::size_t from = 0) {
    std::size_t i = from;
#if defined(__SSE2__)
    // the first 64 bytes 16 at a time inline, memchr past them
    const __m128i needle = _mm_set1_epi8(c);
    for (int block = 0; block < 4 && i + 16 <= s.size(); ++block, i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        if (const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, needle))))
            return i + static_cast<std::size_t>(__builtin_ctz(m));
    }
    if (i + 16 <= s.size()) return s.find(c, i);
#endif
    for (; i < s.size(); ++i)
        if (s[i] == c) return i;
    return std::string_view::npos;
}

// The line without the terminal's colour codes that loaders' console layouts
// write (Fabric's and Forge's highlighting: ESC [ ... m, and any other
// ESC sequence): the line itself when it has none, else its text copied into
// buffer, which keeps its capacity from line to line.
std::string_view withoutAnsi(std::string_view line, std::string& buffer);

// A plain log line split into the thread that logged it, the level and the
// message: "[12:00:00] [Render thread/INFO]: message", with Forge's
// "[...] [Client thread/INFO] [minecraft/IntegratedServer]: message" and
// Fabric's "[...] [Render thread/INFO] (Minecraft) message". The time bracket
// is optional and of any form ("[16Dec2026 12:00:00.123]", "[2026/12/16
// 12:00:00]"); the thread's bracket is the one that ends in "/" and the
// level's letters. The prefix is read from the start of the line: what a
// message says cannot change it.
struct LogLine {
    std::string_view thread;
    std::string_view level;
    std::string_view message;
};
std::optional<LogLine> splitLogLine(std::string_view line);
// The threads that log the integrated server's opening and stopping:
// "Server thread", "Render thread" or "Client thread" (older versions).
bool isGameThread(std::string_view thread);

// The integrated server's own announcement, the whole message: "Started
// serving on N" (before 1.13 "Started on N"), the port of 4 or 5 digits at
// its end, the first not a zero. A player's chat echoed by the server ("<Guest> Started serving on
// 5432") starts with the player's name, and what the server says of a player
// named so ("Started on 5432 joined the game") goes on after the number:
// neither counts.
std::optional<int> startedServingPort(std::string_view message);
// The port of the game's system chat announcing the LAN world, the whole
// message: "[CHAT] Local game hosted on port N", from 1.19 "[System] [CHAT]
// Local game hosted on port [N]", in Russian games "Локальная игра запущена
// на порту [N]". Players' chat, whispers and servers' "Name: ..." forms
// start otherwise, and anything after the port refuses it.
std::optional<int> announcedLanPort(std::string_view message);
// The integrated server's own stop: the whole message "Stopping server" or
// "Stopping singleplayer server as player logged out".
bool isLanStop(std::string_view message);

// First match of "Connecting to ([A-Za-z0-9.\-_]+)[,:]": the host as written.
std::optional<std::string_view> findServerHost(std::string_view message);

// Whether the text holds "authlib-injector", letter case ignored.
bool mentionsAuthlib(std::string_view text);

// The words looked for anywhere in a line, as bits of one scan's result. The
// LAN announcement and stop are whole messages and need no scan.
enum Word : unsigned {
    WordServerLeave = 1u << 0,    // "lost connection", "disconnecting", "connection lost",
                                  // "starting integrated", "starting local server"
    // Hints for the case-sensitive tests, which need only run when these are present.
    WordExceptionHint = 1u << 1,  // "exception in thread"
    WordConnectingHint = 1u << 2, // "connecting to "
    // The logger's level markers, letter case kept: "/ERROR]" or "/FATAL]",
    // "/WARN]", "/INFO]".
    WordErrorMark = 1u << 3,
    WordWarnMark = 1u << 4,
    WordInfoMark = 1u << 5,
    // Not a word: the text holds a byte past ASCII or an ESC, so it may need
    // its colour codes removed and its UTF-8 checked.
    WordNotPlain = 1u << 6,
    // The text may hold the two bytes given to the scan one after the other
    // (never unset where it does): a text without them cannot hold a word
    // they start, so a search for it can be spared.
    WordPairHint = 1u << 7,
};

// Which of the words and markers the text holds, the words' ASCII letter case
// ignored, and whether it is plain; with pair (two bytes), whether it may hold
// them. One pass over the text.
unsigned scanWords(std::string_view text, std::string_view pair = {});

} // namespace mc::detect
