// The hand-written matchers against the patterns they stand for.

#include <gtest/gtest.h>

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

} // namespace
} // namespace mc::detect
