#include <gtest/gtest.h>

#include <cstdlib>

#include "core/base/user_message.h"

#include "online/ai_crash.h"
#include "online/backend.h"
#include "platform/platform.h"
#include "ai_test_util.h"
#include "support/closed_port.h"

using namespace online_test;
using mc::test::FakeLlm;

namespace {

struct CrashTest : AiTest {
    void SetUp() override {
        AiTest::SetUp();
        usePaid("sk-crash-key-0001", true);  // one request per call, no retries
    }
    std::filesystem::path writeLog(const std::string& text) {
        auto p = data / "crash-reports" / "crash-2025.txt";
        mc::test::writeTextFile(p, text);
        return p;
    }
    // The user message of the last request.
    std::string lastPrompt() const {
        auto reqs = llm.requests(FakeLlm::kDeepSeekPath);
        EXPECT_FALSE(reqs.empty());
        if (reqs.empty()) return {};
        json body = json::parse(reqs.back().body);
        EXPECT_EQ(body["messages"][0]["role"], "system");
        EXPECT_EQ(body["messages"][1]["role"], "user");
        return body["messages"][1]["content"];
    }
    static std::string after(const std::string& text, const std::string& marker) {
        std::size_t at = text.find(marker);
        return at == std::string::npos ? std::string() : text.substr(at + marker.size());
    }
};

std::string pattern(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

} // namespace

TEST_F(CrashTest, PromptHoldsHeadTailAndMods) {
    const std::string log = pattern(20000);
    mc::ai::analyzeCrash(writeLog(log), {"sodium-fabric-0.5.8.jar", "lithium.jar"}, "");
    const std::string prompt = lastPrompt();
    EXPECT_TRUE(prompt.starts_with("Проанализируй краш-лог Minecraft. Ответь СВЕРХКРАТКО"));
    EXPECT_NE(prompt.find("Установленные файлы модов:\nsodium-fabric-0.5.8.jar\nlithium.jar\nЕсли виновен"),
              std::string::npos);
    EXPECT_NE(prompt.find("Удалить файл: <имя.jar или Нет>\n\nНачало лога:\n" + log.substr(0, 1500) +
                          "\n...\nКонец лога:\n" + log.substr(13000)),
              std::string::npos);
    EXPECT_TRUE(prompt.ends_with(log.substr(13000)));
    EXPECT_EQ(after(prompt, "Конец лога:\n").size(), 7000u);

    // A short log is sent twice in full; no mods, no mod heading or sentence.
    const std::string small = pattern(1000);
    mc::ai::analyzeCrash(writeLog(small), {}, "");
    const std::string p2 = lastPrompt();
    EXPECT_NE(p2.find("Начало лога:\n" + small + "\n...\nКонец лога:\n" + small), std::string::npos);
    EXPECT_EQ(p2.find("Установленные файлы модов"), std::string::npos);
    EXPECT_EQ(p2.find("Удалить файл»"), std::string::npos);

    const std::string log2 = mc::util::readFile(mc::ai::errorLogPath()).value_or("");
    EXPECT_NE(log2.find("] Запуск анализа crash-2025.txt\n"), std::string::npos);
    EXPECT_NE(log2.find("] Анализ завершён\n"), std::string::npos);
}

TEST_F(CrashTest, CutsKeepWholeCharacters) {
    // Byte 1500 (index 1499) starts "Ж"; the tail's first byte falls inside one.
    std::string log = std::string(1499, 'a') + "Ж" + std::string(10000, 'b') + "Ж" + std::string(6999, 'c');
    mc::ai::analyzeCrash(writeLog(log), {}, "");
    const std::string prompt = lastPrompt();  // the server got valid JSON
    EXPECT_EQ(after(prompt, "Начало лога:\n").substr(0, 1499 + 4), std::string(1499, 'a') + "\n...");
    EXPECT_EQ(after(prompt, "Конец лога:\n"), std::string(6999, 'c'));

    // A log in the legacy Cyrillic code page is sent as UTF-8.
    mc::ai::analyzeCrash(writeLog("\xCE\xF8\xE8\xE1\xEA\xE0"), {}, "");  // "Ошибка" in CP1251
    EXPECT_NE(lastPrompt().find("Начало лога:\nОшибка\n"), std::string::npos);
}

TEST_F(CrashTest, KnownTokensAreMaskedBeforeSending) {
    mc::backend::setStoredToken("lan-token-launcher-wide");
    mc::Profile p = addProfile("Steve", "microsoft");
    p.lanAccount.token = "lan-token-of-steve";
    p.authData = {{"access_token", "ms-access-eyJ0eXAi"}, {"meta", {{"refresh", "M.R3_refresh-token"}}}};
    store.upsert(p);
    const std::string log = "line --accessToken ABCDEFGH12 --version 1.20\n"
                            "key sk-crash-key-0001 lan lan-token-launcher-wide / lan-token-of-steve\n"
                            "ms ms-access-eyJ0eXAi refresh M.R3_refresh-token end\n";
    mc::ai::analyzeCrash(writeLog(log), {}, "");
    const std::string body = llm.requests(FakeLlm::kDeepSeekPath).back().body;
    for (const char* secret : {"ABCDEFGH12", "sk-crash-key-0001", "lan-token-launcher-wide", "lan-token-of-steve",
                               "ms-access-eyJ0eXAi", "M.R3_refresh-token"})
        EXPECT_EQ(body.find(secret), std::string::npos) << secret;
    EXPECT_NE(lastPrompt().find("line --accessToken *** --version 1.20\nkey *** lan *** / ***\nms *** refresh *** end"),
              std::string::npos);
}

// What leaves for the assistant (a third-party service by default) is masked
// by shape too: a token replaced after a refresh, one the launcher never held,
// the home folder and who the user is.
TEST_F(CrashTest, TokenShapesHomeAndUserAreMaskedBeforeSending) {
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", "/home/alice", 1);
    addProfile("Steve_2010", "offline");
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJ4dWlkIjoiMjUzNTQ0In0.c2lnbmF0dXJlX2hlcmU";
    const std::string log = "[main/INFO]: Setting user: Steve_2010\n"
                            "Loading /home/alice/.olvanelauncher/mods/sodium.jar\n"
                            "{\"accessToken\":\"replaced-after-refresh-77\",\"uuid\":\"x\"}\n"
                            "Authorization: Bearer never-held-by-us-1234\n"
                            "session " + jwt + "\n"
                            "at net.minecraft.client.Minecraft.run(Minecraft.java:42)\n";
    mc::ai::analyzeCrash(writeLog(log), {}, "");
    if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
    else ::unsetenv("HOME");
    const std::string body = llm.requests(FakeLlm::kDeepSeekPath).back().body;
    for (const std::string& secret : {std::string("Steve_2010"), std::string("/home/alice"),
                                     std::string("replaced-after-refresh-77"), std::string("never-held-by-us-1234"), jwt})
        EXPECT_EQ(body.find(secret), std::string::npos) << secret;
    const std::string prompt = lastPrompt();
    for (const char* line : {"Setting user: <user>\n", "Loading <home>/.olvanelauncher/mods/sodium.jar\n",
                             "{\"accessToken\":\"***\",\"uuid\":\"x\"}\n", "Authorization: Bearer ***\n",
                             "session ***\n", "at net.minecraft.client.Minecraft.run(Minecraft.java:42)\n"})
        EXPECT_NE(prompt.find(line), std::string::npos) << line;
}

// Who the user is, by shape, in the log and in the mod list the prompt
// carries: the file the reply names is still the list's own.
TEST_F(CrashTest, AddressesIdsAndTheUserInFileNamesAreMaskedBeforeSending) {
    addProfile("Steve_2010", "offline");
    const std::string osUser = mc::platform::userName();
    const bool osUserMasked = osUser.size() >= 3;
    const std::string log = "Could not create /tmp/hsperfdata_" + osUser + "/4242\n"
                            "Signed in as steve.smith@example.com\n"
                            "UUID of player Steve_2010 is 069a79f4-44e9-4726-a5be-fca90e38aaf5\n"
                            "--uuid 069a79f444e94726a5befca90e38aaf5 --clientId 0123456789abcdef\n";
    const std::vector<std::string> mods = {"steve_2010-tools-1.0.jar", "sodium-fabric-0.5.8.jar",
                                           "pack-of-" + osUser + "-1.2.jar"};
    llm.scriptDeepSeek({FakeLlm::chat("Причина: x\nРешение: y\nУдалить файл: <user>-tools-1.0.jar")});
    const mc::ai::CrashAnalysis a = mc::ai::analyzeCrash(writeLog(log), mods, "");
    EXPECT_EQ(a.fileToDelete, "steve_2010-tools-1.0.jar");
    const std::string body = llm.requests(FakeLlm::kDeepSeekPath).back().body;
    for (const std::string& secret : {std::string("Steve_2010"), std::string("steve_2010"),
                                      std::string("steve.smith@example.com"), std::string("069a79f4"),
                                      std::string("069a79f444e94726a5befca90e38aaf5"), std::string("0123456789abcdef")})
        EXPECT_EQ(body.find(secret), std::string::npos) << secret;
    if (osUserMasked) EXPECT_EQ(body.find("hsperfdata_" + osUser), std::string::npos);
    const std::string prompt = lastPrompt();
    std::vector<std::string> lines = {"Signed in as ***\n", "UUID of player <user> is ***\n",
                                      "--uuid *** --clientId ***\n",
                                      "Установленные файлы модов:\n<user>-tools-1.0.jar\nsodium-fabric-0.5.8.jar\n"};
    if (osUserMasked) {
        lines.push_back("Could not create <path>/4242\n");
        lines.push_back("\npack-of-<user>-1.2.jar\n");
    }
    for (const std::string& line : lines) EXPECT_NE(prompt.find(line), std::string::npos) << line;
}

// The default profile name is a word of game code too: the log's classes,
// seeds and object texts and the mod files' names reach the assistant whole,
// so the file it names is found in the list as written.
TEST_F(CrashTest, ANameInsideLongerWordsLeavesLogAndModNamesWhole) {
    addProfile("Player", "offline");
    const std::string log = "at net.minecraft.server.level.ServerPlayer.tick(ServerPlayer.java:42)\n"
                            "Level seed: -4172144997902289642\n"
                            "Ticking entity net.minecraft.world.entity.player.Player@6d06d69c.tick\n"
                            "refresh M.C540_BL2.0.U.-CgvJa1TmQ7!Xz*abc$defGHI end\n";
    const std::vector<std::string> mods = {"playeranimator-1.2.8.jar", "sodium-fabric-0.5.8.jar"};
    llm.scriptDeepSeek({FakeLlm::chat("Причина: x\nРешение: y\nУдалить файл: playeranimator-1.2.8.jar")});
    const mc::ai::CrashAnalysis a = mc::ai::analyzeCrash(writeLog(log), mods, "");
    EXPECT_EQ(a.fileToDelete, "playeranimator-1.2.8.jar");
    const std::string prompt = lastPrompt();
    for (const char* line : {"Установленные файлы модов:\nplayeranimator-1.2.8.jar\nsodium-fabric-0.5.8.jar\n",
                             "ServerPlayer.tick(ServerPlayer.java:42)\n", "Level seed: -4172144997902289642\n",
                             "player.Player@6d06d69c.tick\n", "refresh *** end\n"})
        EXPECT_NE(prompt.find(line), std::string::npos) << line;
    EXPECT_EQ(prompt.find("M.C540"), std::string::npos);
}

// Where the player plays and who they are on Xbox leave masked too: the
// server's address and host, folders outside home, the Xbox user id; a
// known secret of any length. Code names reach the assistant whole.
TEST_F(CrashTest, PlacesAndTheXboxIdAreMaskedBeforeSending) {
    mc::Profile p = addProfile("Alex_77", "microsoft");
    p.lanAccount.token = "q7Zk2";
    p.authData = {{"access_token", "ms-access-value-1"}, {"meta", {{"xuid", "2535416409286475"}}}};
    store.upsert(p);
    const std::string log = "Connecting to mc.example.net, 25565\n"
                            "lost /192.168.1.20:25565 and [2001:db8::7]:25565\n"
                            "Loading /srv/games/mods/x.jar\n"
                            "args --xuid, 2535416409286475, --userType, msa\n"
                            "xbox 2535416409286475 lan q7Zk2 end\n"
                            "at knot//net.minecraft.server.MinecraftServer.run(MinecraftServer.java:42)\n";
    mc::ai::analyzeCrash(writeLog(log), {}, "");
    const std::string body = llm.requests(FakeLlm::kDeepSeekPath).back().body;
    for (const char* secret : {"mc.example.net", "192.168.1.20", "2001:db8::7", "/srv/games", "2535416409286475", "q7Zk2"})
        EXPECT_EQ(body.find(secret), std::string::npos) << secret;
    const std::string prompt = lastPrompt();
    for (const char* line : {"Connecting to <host>, 25565\n", "lost /<ip>:25565 and [<ip>]:25565\n",
                             "Loading <path>/x.jar\n", "args --xuid, ***, --userType, msa\n", "xbox *** lan *** end\n",
                             "at knot//net.minecraft.server.MinecraftServer.run(MinecraftServer.java:42)\n"})
        EXPECT_NE(prompt.find(line), std::string::npos) << line;
}

// Real-shaped lines of crash logs as they are sent: the server's name and
// address, a password in a URL or a setting and an international address
// are masked; versions of four numbers, a Forge mod table, a mixin error
// with its hash, the game's text keys and a mod page's address stay whole.
TEST_F(CrashTest, CrashLogLinesAreMaskedOrKeptAsTheyAre) {
    const std::pair<std::string, std::string> cases[] = {
        {"[Render thread/INFO]: Connecting to play.example.LOCAL, 25565",
         "[Render thread/INFO]: Connecting to <host>, 25565"},
        {"[Server Connector #1/ERROR]: Couldn't connect to lan-box.local/192.168.1.20:25565",
         "[Server Connector #1/ERROR]: Couldn't connect to <host>/<ip>:25565"},
        {"Disconnected from MC.HYPIXEL.NET", "Disconnected from <host>"},
        {"Downloading https://bob:hunter2@files.example.net/pack.zip",
         "Downloading https://***@<host>/pack.zip"},
        {"server.properties: server-ip=10.0.0.5, rcon.pass=hunter2", "server.properties: server-ip=<ip>, rcon.pass=***"},
        {"Login failed for пользователь@пример.рф", "Login failed for ***"},
        {"Login failed for пользователь@xn--e1afmkfd.xn--p1ai", "Login failed for ***"},
        {"Mod page: https://modrinth.com/mod/sodium", "Mod page: https://modrinth.com/mod/sodium"},
        {"Missing translation key menu.online", "Missing translation key menu.online"},
        {"\tUCHIJAAAA\tmobmod{2.1.0.12} [Mob Mod] (mobmod-2.1.0.12.jar)",
         "\tUCHIJAAAA\tmobmod{2.1.0.12} [Mob Mod] (mobmod-2.1.0.12.jar)"},
        {"\t\tmobmod-3.0.1.4.jar |Mob Mod |mobmod |3.0.1.4 |DONE |Manifest: NOSIGNATURE",
         "\t\tmobmod-3.0.1.4.jar |Mob Mod |mobmod |3.0.1.4 |DONE |Manifest: NOSIGNATURE"},
        {"\t\tjei-1.20.1-forge-15.3.0.4.jar |Just Enough Items |jei |15.3.0.4 |DONE |Manifest: "
         "eb:c4:b1:67:8b:f9:0c:db:dc:4f:01:b1:8e:61:64:39:4c:10:85:0b:a6:c4:c7:48:f7:9f:ad:e7:be:8d:b3:31",
         "\t\tjei-1.20.1-forge-15.3.0.4.jar |Just Enough Items |jei |15.3.0.4 |DONE |Manifest: "
         "eb:c4:b1:67:8b:f9:0c:db:dc:4f:01:b1:8e:61:64:39:4c:10:85:0b:a6:c4:c7:48:f7:9f:ad:e7:be:8d:b3:31"},
        {"[main/INFO]: SpongePowered MIXIN Subsystem Version=0.8.5+Jenkins-b310.git-155314e6e91465dad727e621a569906a410cd6f4",
         "[main/INFO]: SpongePowered MIXIN Subsystem Version=0.8.5+Jenkins-b310.git-155314e6e91465dad727e621a569906a410cd6f4"},
        {"Mixin [mobmod.mixins.json:MixinLevel] from phase [DEFAULT] in config [mobmod.mixins.json] FAILED during APPLY",
         "Mixin [mobmod.mixins.json:MixinLevel] from phase [DEFAULT] in config [mobmod.mixins.json] FAILED during APPLY"},
        {"\tat TRANSFORMER/mobmod@3.0.1.4/com.example.mobmod.MobMod.handler$zce000$onTick(MobMod.java:42)",
         "\tat TRANSFORMER/mobmod@3.0.1.4/com.example.mobmod.MobMod.handler$zce000$onTick(MobMod.java:42)"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(mc::ai::maskKnownSecrets(in), out) << in;
}

TEST_F(CrashTest, ReadsTheThreeLines) {
    const std::vector<std::string> mods = {"fabric-api.jar", "sodium-fabric-0.5.8.jar", "sodium-extra.jar"};
    struct Case { std::string reply; std::string cause, solution, file; };
    const Case cases[] = {
        {"Причина: A\nРешение: B\nУдалить файл: Нет", "A", "B", ""},
        {"Причина: A\r\nУдалить файл: нет\r\n", "A", "", ""},
        {"Удалить файл: NO", "", "", ""},
        {"Удалить файл: no", "", "", ""},
        {"Удалить файл: sodium-fabric-0.5.8.jar", "", "", "sodium-fabric-0.5.8.jar"},
        {"Удалить файл: Sodium", "", "", "sodium-fabric-0.5.8.jar"},  // the first listed match wins
        {"Удалить файл: mods/fabric-api.jar (старый)", "", "", "fabric-api.jar"},
        {"Удалить файл: optifine.jar", "", "", ""},
        {"- **Причина:** сбой\n* Решение: **обновить**", "сбой", "обновить", ""},
        {"**Причина**: нет\n1. Решение: x\nтекст Причина: y", "", "", ""},
    };
    const auto log = writeLog("crash");
    for (const Case& c : cases) {
        llm.scriptDeepSeek({FakeLlm::chat(c.reply)});
        mc::ai::CrashAnalysis a = mc::ai::analyzeCrash(log, mods, "");
        EXPECT_EQ(a.reply, c.reply);
        EXPECT_EQ(a.cause, c.cause) << c.reply;
        EXPECT_EQ(a.solution, c.solution) << c.reply;
        EXPECT_EQ(a.fileToDelete, c.file) << c.reply;
    }
    EXPECT_EQ(mc::ai::parseReplyLines("x\n  -*- Метка:  v1 \nМетка: v2", "Метка:"), "v1");
}

TEST_F(CrashTest, CustomPromptMissingLogAndServiceFailure) {
    const auto log = writeLog("secret-free log text");
    mc::ai::analyzeCrash(log, {"a.jar"}, "Мой вопрос");
    EXPECT_EQ(lastPrompt(), "Мой вопрос");

    const std::size_t before = llm.requests().size();
    EXPECT_EQ(mc::test::errorOf([&] { mc::ai::analyzeCrash(data / "none.txt", {}, "Мой вопрос"); }),
              "Лог-файл не найден");
    EXPECT_EQ(llm.requests().size(), before);

    llm.scriptDeepSeek({FakeLlm::status(500, "down")});
    EXPECT_EQ(mc::test::errorOf([&] { mc::ai::analyzeCrash(log, {}, ""); }), mc::httpStatusMessage(500) + ": down");
}

TEST_F(CrashTest, SkinSuggestions) {
    const auto& fallback = mc::ai::fallbackSkinNicks();
    ASSERT_EQ(fallback.size(), 6u);
    EXPECT_EQ(fallback.back(), "MHF_Steve");
    using Names = std::vector<std::string>;
    struct Case { std::string reply; Names names; };
    const Case cases[] = {
        {"```json\n[\"Knight\", \"Pirate\"]\n```", {"Knight", "Pirate"}},
        {"Вот: [\"A\", 5, \"B\", null] — подойдут", {"A", "B"}},
        {R"(["1","2","3","4","5","6","7","8"])", {"1", "2", "3", "4", "5", "6"}},
        {R"(["", "x", "x"])", {"", "x", "x"}},
        {"[1, 2, 3]", fallback},
        {"no array here", fallback},
        {"[not json]", fallback},
    };
    for (const Case& c : cases) {
        llm.scriptDeepSeek({FakeLlm::chat(c.reply)});
        const mc::ai::SkinSuggestions got = mc::ai::suggestSkinNicks("рыцарь в доспехах");
        EXPECT_EQ(got.names, c.names) << c.reply;
        // the fixed names are marked as such, the model's never
        const bool fixed = c.names == fallback;
        EXPECT_EQ(got.fallback, fixed) << c.reply;
        EXPECT_EQ(got.reason, fixed ? "Нейросеть не назвала игроков" : "") << c.reply;
    }
    json body = json::parse(llm.requests(FakeLlm::kDeepSeekPath).back().body);
    EXPECT_EQ(body["messages"][1]["content"], "Description: \"рыцарь в доспехах\"");
    EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with("You are a Minecraft skin"));

    llm.scriptDeepSeek({FakeLlm::status(502, "gateway")});
    const mc::ai::SkinSuggestions failed = mc::ai::suggestSkinNicks("x");
    EXPECT_EQ(failed.names, fallback);
    EXPECT_TRUE(failed.fallback);
    EXPECT_EQ(failed.reason, "Нейросеть недоступна: " + mc::httpStatusMessage(502) + ": gateway");
    EXPECT_NE(aiLog().find("[WARN] Подбор скинов: Ошибка на стороне сервера, попробуйте позже (HTTP 502): gateway\n"), std::string::npos);
}

// Nothing listens where the assistant should be: the fixed names come back
// marked as the fallback, with the network's reason.
TEST_F(CrashTest, UnreachableAssistantGivesTheMarkedFallback) {
    settings.set(mc::ai::kDeepSeekUrlSetting, mc::test::closedUrl() + "/chat/completions");
    const mc::ai::SkinSuggestions got = mc::ai::suggestSkinNicks("пират");
    EXPECT_EQ(got.names, mc::ai::fallbackSkinNicks());
    EXPECT_TRUE(got.fallback);
    EXPECT_EQ(got.reason, "Нейросеть недоступна: " + mc::netFailureText(mc::NetFailure::Refused));
}
