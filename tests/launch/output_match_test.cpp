// The hand-written matchers against the patterns they stand for.

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "core/text.h"
#include "launch/output_match.h"

namespace mc::detect {
namespace {

TEST(OutputMatch, ScanWordsIgnoresCaseLikeToLowerUtf8) {
    struct Case { std::string text; unsigned words; };
    const Case cases[] = {
        {"[chat]", WordChat},
        {"x[CHAT]", WordChat},
        {"[cha", 0},
        {"", 0},
        {"Started Serving On 1", WordLanTrigger},
        {"ЛОКАЛЬНАЯ игра", WordLanTrigger},
        {"Остановка СЕРВЕРА", WordLanStop},
        {"остановка сервер", 0},
        {"[Server thread/INFO]: Stopping Singleplayer Server", WordLanStop},
        {"AUTHLIB-INJECTOR and lost connection", WordAuthlib | WordServerLeave},
        {"Exception in thread x; Connecting to a:1", WordExceptionHint | WordConnectingHint},
        {"disconnectin", 0},
        {std::string(1000, 'z') + "disconnecting", WordServerLeave},
    };
    for (const auto& c : cases) EXPECT_EQ(scanWords(c.text), c.words) << c.text;

    // the same answers as plain substring tests on the lowered text, on mixed input
    const char* words[] = {"[chat]", "disconnecting", "локальн", "hosted on port"};
    const std::string pieces[] = {"x", "[CHAT]", "Disconnecting", "ЛОКАЛЬН", "Hosted On Port", "[cha", "dis", "ло", " ", "ё"};
    std::uint32_t seed = 1;
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        for (int k = 0; k < 6; ++k) {
            seed = seed * 1103515245 + 12345;
            text += pieces[(seed >> 16) % std::size(pieces)];
        }
        const std::string lowered = util::toLowerUtf8(text);
        const unsigned got = scanWords(text);
        EXPECT_EQ(bool(got & WordChat), lowered.find(words[0]) != std::string::npos) << text;
        EXPECT_EQ(bool(got & WordServerLeave), lowered.find(words[1]) != std::string::npos) << text;
        EXPECT_EQ(bool(got & WordLanTrigger), lowered.find(words[2]) != std::string::npos ||
                                                  lowered.find(words[3]) != std::string::npos)
            << text;
    }
}

TEST(OutputMatch, LanPortAndServerHost) {
    EXPECT_EQ(findLanPort("started serving on 25565"), 25565);
    EXPECT_EQ(findLanPort("hosted on port 123456"), 12345);
    EXPECT_EQ(findLanPort("on port 808"), std::nullopt);
    EXPECT_EQ(findLanPort("on port 808 and порту 4444"), 4444);
    EXPECT_EQ(findLanPort("порт:абвгде 2000"), 2000);   // eight characters, sixteen bytes
    EXPECT_EQ(findLanPort("порт:абвгдеж 2000"), std::nullopt);
    EXPECT_EQ(findServerHost("Connecting to Mc.Host-1_x, 25565"), "Mc.Host-1_x");
    EXPECT_EQ(findServerHost("Connecting to h:25565"), "h");
    EXPECT_EQ(findServerHost("Connecting to h 25565"), std::nullopt);
    EXPECT_EQ(findServerHost("Connecting to , 1"), std::nullopt);
    EXPECT_EQ(findServerHost("connecting to h, 1"), std::nullopt);
    EXPECT_EQ(findServerHost("Connecting to Connecting to b,1"), "b");
}

TEST(OutputMatch, LogLinePrefixIsReadFromTheStart) {
    struct Case {
        std::string line;
        std::optional<std::pair<std::string, std::string>> parts;  // thread, message
    };
    const Case cases[] = {
        {"[21:04:11] [Client thread/INFO]: Started on 54321", {{"Client thread", "Started on 54321"}}},
        {"[1] [Server thread/INFO]: <Guest> hi", {{"Server thread", "<Guest> hi"}}},
        {"[Render thread/INFO]: x", {{"Render thread", "x"}}},
        {"[21:04:11] [Client thread/INFO] [minecraft/IntegratedServer]: Started on 1",
         {{"Client thread", "Started on 1"}}},
        {"[10:00:00] [Render thread/INFO] (Minecraft) Started serving on 2", {{"Render thread", "Started serving on 2"}}},
        {"[10:00:00] [Render thread/INFO]: [CHAT] <G> [Server thread/INFO]: x",
         {{"Render thread", "[CHAT] <G> [Server thread/INFO]: x"}}},
        {"Guest [10:00:00] [Server thread/INFO]: x", std::nullopt},
        {"[10:00:00] Server thread/INFO: x", std::nullopt},
        {"[10:00:00] [Server thread INFO]: x", std::nullopt},
        {"[10:00:00] [Server thread/INFO]x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = splitLogLine(c.line);
        ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.line;
        if (!got) continue;
        EXPECT_EQ(got->thread, c.parts->first) << c.line;
        EXPECT_EQ(got->message, c.parts->second) << c.line;
    }
}

TEST(OutputMatch, OnlyTheAnnouncementItselfGivesAPort) {
    EXPECT_EQ(startedServingPort("Started serving on 38745"), 38745);
    EXPECT_EQ(startedServingPort("Started on 41023"), 41023);
    EXPECT_EQ(startedServingPort("Started serving on\n  25565"), 25565);
    EXPECT_EQ(startedServingPort("<Guest> Started serving on 5432"), std::nullopt);
    EXPECT_EQ(startedServingPort(" Started on 5432"), std::nullopt);
    EXPECT_EQ(announcedLanPort("[CHAT] Local game hosted on port 54321"), 54321);
    EXPECT_EQ(announcedLanPort("[System] [CHAT] Local game hosted on port [49910]"), 49910);
    EXPECT_EQ(announcedLanPort("[System] [CHAT] Локальная игра запущена на порту [49910]"), 49910);
    EXPECT_EQ(announcedLanPort("[CHAT] Guest whispers to you: Local game hosted on port 5432"), std::nullopt);
    EXPECT_EQ(announcedLanPort("[Not Secure] [CHAT] <Guest> Local game hosted on port 5432"), std::nullopt);
    EXPECT_EQ(announcedLanPort("Local game hosted on port 5432"), std::nullopt);
    EXPECT_TRUE(isLanStop("Stopping server"));
    EXPECT_TRUE(isLanStop("Stopping server\r"));
    EXPECT_TRUE(isLanStop("Stopping singleplayer server as player logged out"));
    EXPECT_FALSE(isLanStop("<Guest> stopping server"));
    EXPECT_FALSE(isLanStop("Stopping server now"));
}

} // namespace
} // namespace mc::detect
