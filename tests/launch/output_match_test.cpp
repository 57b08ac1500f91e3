// The hand-written matchers against the patterns they stand for.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/base/text.h"
#include "launch/output_match.h"

namespace mc::detect {
namespace {

// The result is a set of bits, one for each group of words. Several groups can be set by one text,
// and several words can share a bit.
TEST(OutputMatch, ScanWordsFindsWordsInAnyCaseAndMarkersAsWritten) {
    struct Case { std::string text; unsigned words; };
    // "connecting to" counts only with the blank after it, so the bare words give 0 while
    // "Connecting to a:1" sets the hint. ERROR and FATAL share one bit, and a level counts only
    // with both its slash and its closing bracket.
    const Case cases[] = {
        {"", 0},
        {"Disconnecting", WordServerLeave},
        {"disconnectin", 0},
        {"x LOST CONNECTION: y", WordServerLeave},
        {"Client Connection Lost", WordServerLeave},
        {"Starting integrated minecraft server version 1.20.1", WordServerLeave},
        {"Starting local server", WordServerLeave},
        {"Exception in thread x; Connecting to a:1", WordExceptionHint | WordConnectingHint},
        {"connecting to", 0},
        {std::string(1000, 'z') + "disconnecting", WordServerLeave},
        {"[CHAT] Local game hosted on port 5432", 0},  // whole messages, not words
        // the level markers keep their case
        {"[12:00:00] [Render thread/INFO]: x", WordInfoMark},
        {"a/error] b/FATAL]", WordErrorMark},
        {"/WARN]/INFO]/ERROR]", WordWarnMark | WordInfoMark | WordErrorMark},
        {"/WARN /INFO", 0},
        {"\x0fWARN] \x0fERROR]", 0},  // bytes that fold onto the slash
    };
    // (plainness is checked below)
    for (const auto& c : cases) EXPECT_EQ(scanWords(c.text) & ~WordNotPlain, c.words) << c.text;

    // the same answers as plain substring tests on the lowered text, on mixed
    // input of every length, so words fall across and at the ends of the blocks
    // the scan reads
    const std::string pieces[] = {"x", "Disconnecting", "LOST", " connection", "Connecting To ", "dis", "Exception",
                                  " in thread", " ", "ё", "lost", "STARTING", " integrated", " local server", "nnec",
                                  "xcep", "star", "0123456", "/ERROR]", "/FATAL]", "/WARN]", "/INFO]", "/info]",
                                  "/", "]", "WARN", "\x1b[0m", "\x1b", "ne{C", "stone{Count:64b},", "sTaR", "\xd0\x9b",
                                  "0123456789abcdef0123456789abcdef", "9", "a", "]"};
    // A fixed seed gives the same texts in every run, so a failure can be repeated.
    std::uint32_t seed = 1;
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        // The unsigned product wraps around without harm. The number is taken from the upper 16
        // bits because the low bits of such a generator repeat after few steps. Every fourth round
        // joins 1 to 40 pieces, the others 1 to 10.
        seed = seed * 1103515245 + 12345;
        // up to a few hundred bytes: the short path, the 16-byte and the 32-byte blocks
        for (unsigned k = 0, n = 1 + (seed >> 16) % (round % 4 == 0 ? 40 : 10); k < n; ++k) {
            seed = seed * 1103515245 + 12345;
            // Words also arise where pieces meet: "dis" followed by "Connecting To " holds both
            // "disconnecting" and "connecting to ", so two bits must be set.
            text += pieces[(seed >> 16) % std::size(pieces)];
        }
        // Words are looked up in the lowered copy, but level markers in the text as written, so
        // "/info]" must not set the info bit.
        const std::string lowered = util::toLower(text);
        const auto has = [&](const char* word) { return lowered.find(word) != std::string::npos; };
        const unsigned got = scanWords(text);
        EXPECT_EQ(bool(got & WordServerLeave), has("disconnecting") || has("lost connection") ||
                                                   has("connection lost") || has("starting integrated") ||
                                                   has("starting local server"))
            << text;
        EXPECT_EQ(bool(got & WordConnectingHint), has("connecting to ")) << text;
        EXPECT_EQ(bool(got & WordExceptionHint), has("exception in thread")) << text;
        const auto holds = [&](const char* mark) { return text.find(mark) != std::string::npos; };
        EXPECT_EQ(bool(got & WordErrorMark), holds("/ERROR]") || holds("/FATAL]")) << text;
        EXPECT_EQ(bool(got & WordWarnMark), holds("/WARN]")) << text;
        EXPECT_EQ(bool(got & WordInfoMark), holds("/INFO]")) << text;
        // Plain means ASCII without the escape byte. The cast matters where char is signed: 0xd0
        // would be negative there and pass the test for being below 0x80.
        const bool plain = std::all_of(text.begin(), text.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\x1b'; });
        EXPECT_EQ(bool(got & WordNotPlain), !plain) << text;
        // the pair hint (a token's first bytes) is never missing where the pair stands, at the ends too
        EXPECT_FALSE(got & WordPairHint) << text;
        // Asking for a pair may change no other bit. The pair itself is matched as written, and
        // "]0" can only arise where two pieces meet, which tests pairs that no single piece holds.
        for (const std::string_view pair : {"9a", "ng", "x\x1b", "]0", "Co"}) {
            const unsigned withPair = scanWords(text, pair);
            EXPECT_EQ(withPair & ~WordPairHint, got) << text;
            EXPECT_EQ(bool(withPair & WordPairHint), text.find(pair) != std::string::npos) << pair << " in " << text;
        }
    }
}

// The standard find is the measure here, for every start position and for a character that is not
// in the text.
TEST(OutputMatch, FindNearFindsWhatFindFinds) {
    // near, past the blocks read inline, in the tail shorter than a block, absent
    std::string text = "[12:00:00] [Render thread/INFO]: " + std::string(100, 'x') + "]" + std::string(7, 'y') + "]";
    // The text is 142 bytes long with brackets at 133 and 141, so the last start, 143, lies past
    // the end and must give npos instead of reading there.
    for (std::size_t from = 0; from <= text.size() + 1; ++from)
        for (char c : {']', '[', '/', 'y', 'z'}) EXPECT_EQ(findNear(text, c, from), text.find(c, from)) << c << from;
    EXPECT_EQ(findNear("", ']'), std::string_view::npos);
}

// The phrase is matched with its capital letter, and the host must be followed at once by a comma
// or a colon. A blank after the host or an empty host gives nothing.
TEST(OutputMatch, ServerHost) {
    EXPECT_EQ(findServerHost("Connecting to Mc.Host-1_x, 25565"), "Mc.Host-1_x");
    EXPECT_EQ(findServerHost("Connecting to h:25565"), "h");
    EXPECT_EQ(findServerHost("Connecting to h 25565"), std::nullopt);
    EXPECT_EQ(findServerHost("Connecting to , 1"), std::nullopt);
    EXPECT_EQ(findServerHost("connecting to h, 1"), std::nullopt);
    // After the first phrase the host would be "Connecting", but a blank follows it, so the search
    // goes on to the second phrase and finds "b".
    EXPECT_EQ(findServerHost("Connecting to Connecting to b,1"), "b");
}

// Whole escape sequences go and the text around them stays. A sequence cut off by the end of the
// line goes up to that end.
TEST(OutputMatch, ColourCodesAreRemoved) {
    // In the two-byte row the escape and the "7" go, leaving "ab"; its literal is split so that
    // the "7b" is not read as part of the hex escape. Before a Cyrillic letter only the escape
    // goes, since taking 0xd0 as well would leave a lone 0x9f.
    const std::pair<std::string, std::string> cases[] = {
        {"plain [12:00:00] line", "plain [12:00:00] line"},
        {"", ""},
        // Fabric: each part coloured, the reset of the last line first
        {"\x1b[m\x1b[34m[12:00:00]\x1b[m \x1b[32m[Server thread/INFO]\x1b[m \x1b[36m(Minecraft)\x1b[m "
         "\x1b[0mStarted serving on 35413",
         "[12:00:00] [Server thread/INFO] (Minecraft) Started serving on 35413"},
        // Forge: the whole line in the level's colour
        {"\x1b[32m[12:00:00] [Server thread/INFO] [minecraft/IntegratedServer]: Started serving on 35413\x1b[m",
         "[12:00:00] [Server thread/INFO] [minecraft/IntegratedServer]: Started serving on 35413"},
        {"\x1b[1;31;40mred\x1b[0m", "red"},
        {"\x1b[m", ""},
        {"a\x1b", "a"},           // cut at the end
        {"a\x1b[", "a"},
        {"a\x1b[12", "a"},
        {"a\x1b" "7b", "ab"},      // a two-byte sequence
        {"a\x1b\xd0\x9f", "a\xd0\x9f"},  // never half a character
    };
    // The buffer starts with other text and is used again for each row, so a result that was
    // appended to old content would show.
    std::string buffer = "old text";
    for (const auto& [line, plain] : cases) EXPECT_EQ(withoutAnsi(line, buffer), plain) << line;
    // a line without codes is the line itself, not a copy
    const std::string line = "[12:00:00] [Render thread/INFO]: x";
    // Both sides are character pointers, so this compares addresses and not text.
    EXPECT_EQ(withoutAnsi(line, buffer).data(), line.data());
}

// The thread and level must stand in the first bracket or right after one leading bracket. A
// logger name in brackets or parentheses may follow and is left out of the message.
TEST(OutputMatch, LogLinePrefixIsReadFromTheStart) {
    struct Parts { std::string thread, level, message; };
    struct Case {
        std::string line;
        std::optional<Parts> parts;
    };
    // The level follows the last slash in its bracket, so "Worker/1/DEBUG" gives the thread
    // "Worker/1" and the level "DEBUG". A date with slashes must not pass for that pair:
    // "[2026/12/16 22:13:22]: x" has no parts. A second prefix inside the message stays message
    // text.
    const Case cases[] = {
        {"[21:04:11] [Client thread/INFO]: Started on 54321", Parts{"Client thread", "INFO", "Started on 54321"}},
        {"[1] [Server thread/WARN]: <Guest> hi", Parts{"Server thread", "WARN", "<Guest> hi"}},
        {"[Render thread/INFO]: x", Parts{"Render thread", "INFO", "x"}},
        {"[21:04:11] [Client thread/INFO] [minecraft/IntegratedServer]: Started on 1",
         Parts{"Client thread", "INFO", "Started on 1"}},
        {"[10:00:00] [Render thread/INFO] (Minecraft) Started serving on 2",
         Parts{"Render thread", "INFO", "Started serving on 2"}},
        // NeoForge's file layout, its logger with an empty marker
        {"[16Dec2026 22:13:22.123] [Server thread/INFO] [net.minecraft.client.server.IntegratedServer/]: Started serving "
         "on 3",
         Parts{"Server thread", "INFO", "Started serving on 3"}},
        // dates written with "/", in either order
        {"[2026/12/16 22:13:22] [Server thread/ERROR]: x", Parts{"Server thread", "ERROR", "x"}},
        {"[16/12/2026 22:13:22] [Render thread/INFO]: [CHAT] y", Parts{"Render thread", "INFO", "[CHAT] y"}},
        {"[12/16/2026 10:13:22 PM] [Worker/1/DEBUG]: z", Parts{"Worker/1", "DEBUG", "z"}},
        {"[10:00:00] [Render thread/INFO]: [CHAT] <G> [Server thread/INFO]: x",
         Parts{"Render thread", "INFO", "[CHAT] <G> [Server thread/INFO]: x"}},
        {"Guest [10:00:00] [Server thread/INFO]: x", std::nullopt},
        {"[10:00:00] Server thread/INFO: x", std::nullopt},
        {"[10:00:00] [Server thread INFO]: x", std::nullopt},
        {"[10:00:00] [Server thread/INFO]x", std::nullopt},
        {"[2026/12/16 22:13:22]: x", std::nullopt},
        {"[10:00:00] [Server thread/]: x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = splitLogLine(c.line);
        // This has to stop the test on a mismatch, because both optionals are read below.
        ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.line;
        if (!got) continue;
        EXPECT_EQ(got->thread, c.parts->thread) << c.line;
        EXPECT_EQ(got->level, c.parts->level) << c.line;
        EXPECT_EQ(got->message, c.parts->message) << c.line;
    }
}

// Players choose their names and chat text, so a port counts only when the announcement fills the
// message from its first byte to its last.
TEST(OutputMatch, OnlyTheAnnouncementItselfGivesAPort) {
    // The accepted ports have four or five digits: 1000 passes, while 808 and 123456 give nothing.
    // Blank space before the number may include a line break, but it must be there and nine blanks
    // are too many.
    const std::pair<const char*, std::optional<int>> started[] = {
        {"Started serving on 38745", 38745},
        {"Started on 41023", 41023},
        {"Started serving on\n  25565", 25565},  // an XML event's message over two lines
        {"Started serving on 1000", 1000},
        {"Started serving on 808", std::nullopt},
        {"Started serving on 123456", std::nullopt},
        {"Started serving on25565", std::nullopt},
        {"Started serving on         25565", std::nullopt},  // nine blanks
        {"Started serving on [25565]", std::nullopt},
        {"<Guest> Started serving on 5432", std::nullopt},
        {" Started on 5432", std::nullopt},
        // what a server says of a guest named "Started on 5432": never the end of the message
        {"Started on 5432 joined the game", std::nullopt},
        {"Started on 5432[/127.0.0.1:51234] logged in with entity id 187 at (1.5, 64.0, 2.5)", std::nullopt},
        {"Started on 5432 lost connection: Disconnected", std::nullopt},
        {"Started on 5432 ", std::nullopt},
        {"Started on 5432.", std::nullopt},
        // a plain decimal only: leading zeros would reach low ports
        {"Started serving on 06379", std::nullopt},
        {"Started on 0022", std::nullopt},
        {"Started serving on 10022", 10022},
    };
    for (const auto& [message, port] : started) EXPECT_EQ(startedServingPort(message), port) << message;

    // The chat form needs the [CHAT] mark, with at most [System] before it. Brackets around the
    // port come as a pair or not at all, so "[49910" and "49910]" both fail. Leading zeros are
    // refused here as well.
    const std::pair<const char*, std::optional<int>> chat[] = {
        {"[CHAT] Local game hosted on port 54321", 54321},
        {"[System] [CHAT] Local game hosted on port [49910]", 49910},
        {"[System] [CHAT] Локальная игра запущена на порту [49910]", 49910},
        {"[CHAT] Локальный сервер запущен на порту 49910", 49910},
        {"[System] [CHAT] Local game hosted on port [49910", std::nullopt},
        {"[System] [CHAT] Local game hosted on port 49910]", std::nullopt},
        {"[CHAT] Local game hosted on port 5432 joined the game", std::nullopt},
        {"[System] [CHAT] Local game hosted on port [5432] joined the game", std::nullopt},
        {"[CHAT] Локальная игра запущена на порту 5432 joined the game", std::nullopt},
        {"[CHAT] Локальная игра: <Guest> на порту 5432", std::nullopt},
        {"[CHAT] Guest whispers to you: Local game hosted on port 5432", std::nullopt},
        {"[Not Secure] [CHAT] <Guest> Local game hosted on port 5432", std::nullopt},
        {"Local game hosted on port 5432", std::nullopt},
        {"[System] [CHAT] Local game hosted on port [0022]", std::nullopt},
        {"[CHAT] Local game hosted on port 06379", std::nullopt},
        {"[System] [CHAT] Локальная игра запущена на порту [06379]", std::nullopt},
    };
    // The file names' own encoding plays no part here: the Russian rows are compared as the bytes
    // of this source.
    for (const auto& [message, port] : chat) EXPECT_EQ(announcedLanPort(message), port) << message;

    // One carriage return at the end is allowed, but other text before or after the message is
    // not.
    EXPECT_TRUE(isLanStop("Stopping server"));
    EXPECT_TRUE(isLanStop("Stopping server\r"));
    EXPECT_TRUE(isLanStop("Stopping singleplayer server as player logged out"));
    EXPECT_FALSE(isLanStop("<Guest> stopping server"));
    EXPECT_FALSE(isLanStop("Stopping server now"));
    // The name is found in any letter case and anywhere in the line, but it must be complete: one
    // missing letter is enough to fail.
    EXPECT_TRUE(mentionsAuthlib("[Authlib-Injector] x"));
    EXPECT_FALSE(mentionsAuthlib("authlib-injecto"));
}

} // namespace
} // namespace mc::detect
