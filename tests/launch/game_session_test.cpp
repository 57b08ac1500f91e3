// The game session: output handling, LAN and server detection, the session
// registry and a real process feeding a session.

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "launch/arg_file.h"
#include "launch/command_line.h"
#include "launch/game_record.h"
#include "launch/game_session.h"
#include "launch/session_registry.h"
#include "launch/stats_store.h"
#include "launch_test_util.h"

namespace mc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kToken = "9f8e7d6c5b4a39281706f5e4d3c2b1a0";

struct Recorded {
    std::vector<int> lanPorts;
    int lanClosed = 0;
    std::vector<int> exits;
    std::vector<CrashInfo> crashes;
};

std::shared_ptr<GameSession> makeSession(Recorded& rec) {
    auto s = std::make_shared<GameSession>();
    s->instanceId = "inst1";
    s->instanceName = "Survival";
    s->mcVersion = "1.20.1";
    s->profileId = "p";
    s->gameDir = paths::instanceDir("inst1");
    s->accessToken = kToken;
    s->onLanPort = [&rec](int p) { rec.lanPorts.push_back(p); };
    s->onLanClosed = [&rec] { ++rec.lanClosed; };
    s->onExit = [&rec](int c) { rec.exits.push_back(c); };
    s->onCrash = [&rec](const CrashInfo& i) { rec.crashes.push_back(i); };
    // lines fed by hand: the game they stand for listens wherever they say
    s->listensOn = [](int) { return true; };
    return s;
}

// The session's steady clock follows the fake wall clock's advances.
void steadyFromFakeClock(GameSession& s) {
    s.steadyNow = [] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(util::nowMs())); };
}

std::vector<std::string> texts(const GameSession& s) {
    std::vector<std::string> out;
    for (const auto& l : s.lines(0)) out.push_back(l.text);
    return out;
}

bool hasLine(const GameSession& s, const std::string& text) {
    for (const auto& l : s.lines(0))
        if (l.text == text) return true;
    return false;
}

std::vector<int> kinds(const GameSession& s) {
    std::vector<int> out;
    for (const auto& l : s.lines(0)) out.push_back(l.kind);
    return out;
}

class UtcZone {
public:
    UtcZone() {
        if (const char* tz = getenv("TZ")) old = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~UtcZone() {
        if (old.empty()) unsetenv("TZ");
        else setenv("TZ", old.c_str(), 1);
        tzset();
    }

private:
    std::string old;
};

const std::string kLongLine = [] {
    std::string s = "[12:00:05] [Render thread/INFO]: ";
    while (s.size() < 200000) s += "Connecting to Connecting to x ";
    return s;
}();

TEST(GameSessionTranscript, ReplayGivesLinesLanServerCrashAndStatistics) {
    Recorded rec;
    test::LaunchEnv env;
    UtcZone utc;
    test::FakeClock clock(1700000000000);
    auto s = makeSession(rec);
    steadyFromFakeClock(*s);
    s->stampStart();
    EXPECT_EQ(s->startMs, clock.now());

    std::ifstream in(test::launchTestData("launch/data/transcript.log"));
    ASSERT_TRUE(in);
    std::string line;
    while (std::getline(in, line)) {
        if (util::startsWith(line, "@WAIT ")) {
            clock.advance(std::stoll(line.substr(6)));
            continue;
        }
        if (line == "@LONG@") line = kLongLine;
        if (line == "@INVALID@") line = "[12:00:06] [Render thread/INFO]: \xcf\xf0\xe8\xe2\xe5\xf2";
        line = util::replaceAll(line, "@TOKEN@", kToken);
        const auto t0 = std::chrono::steady_clock::now();
        s->onOutput(line);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << line.substr(0, 80);
    }

    const std::vector<std::string> expected = {
        "[22:13:20] [Render thread/INFO]: Setting user: Steve (session ********)",
        "[12:00:01] [Render thread/INFO]: Backend library: LWJGL version 3.3.1 build 7",
        "[22:13:21] [Server thread/WARN]: Can't keep up! one",
        "two",
        "[22:13:22] [Server thread/INFO]: Started serving on 35413",
        "[22:13:23] [Render thread/INFO]: [CHAT] <Griefer> my world started serving on port 5432",
        "[12:00:04] [Render thread/INFO]: [CHAT] <Griefer> [Server thread/INFO]: Started serving on 5432",
        "[22:13:24] [Render thread/ERROR]: Failed to load <texture> & more",
        "java.lang.IllegalStateException: boom",
        "\tat a.b.C.d(C.java:1)",
        "[22:13:20] [Worker-1/debug]: lower-case level",
        "[12:00:05] [Render thread/INFO]: Connecting to Play.Example.ORG, 25565",
        kLongLine.substr(0, GameSession::kMaxLineBytes - 64) + " [cut: the line had " +
            std::to_string(kLongLine.size()) + " bytes]",
        "[12:00:06] [Render thread/INFO]: Привет",
        "[12:00:06] [Render thread/WARN]: Client lost connection: Disconnected",
        "[22:13:27] [Server thread/INFO]: Stopping server",
        "Exception in thread \"main\" java.lang.RuntimeException: crashed",
        "\tat net.minecraft.client.main.Main.main(Main.java:1)",
    };
    EXPECT_EQ(texts(*s), expected);
    EXPECT_EQ(kinds(*s), (std::vector<int>{0, 0, 1, 1, 0, 0, 0, 2, 2, 2, 0, 0, 0, 0, 1, 0, 2, 2}));
    EXPECT_EQ(s->revision.load(), static_cast<std::int64_t>(expected.size()));

    s->finished(1);
    ASSERT_TRUE(test::drainMainUntil([&] { return !rec.exits.empty(); }));

    // only the integrated server's own line opened a LAN world; the chat lines did not
    EXPECT_EQ(rec.lanPorts, std::vector<int>{35413});
    EXPECT_EQ(rec.lanClosed, 1);
    EXPECT_NE(env.readLog().find("LAN server detected on port 35413"), std::string::npos);
    EXPECT_EQ(env.readLog().find("5432"), std::string::npos);

    // 65 s on the server, then the whole session booked at the exit
    const json stats = StatsStore::instance().read();
    EXPECT_EQ(stats["servers"], (json{{"play.example.org", 65}}));
    EXPECT_EQ(stats["profiles"]["p"]["servers"], (json{{"play.example.org", 65}}));
    EXPECT_EQ(stats["totalPlaytime"], 65);
    EXPECT_EQ(stats["instances"]["inst1"]["name"], "Survival");

    ASSERT_EQ(rec.crashes.size(), 1u);
    const CrashInfo& crash = rec.crashes[0];
    EXPECT_EQ(crash.exitCode, 1);
    EXPECT_EQ(crash.instanceName, "Survival");
    EXPECT_EQ(crash.relativePath, "Survival/crash_" + std::to_string(clock.now()) + "_log.txt");
    const std::string file = util::readFile(crash.file).value_or("");
    EXPECT_EQ(file.rfind("Description: Exception in thread \"main\" java.lang.RuntimeException: crashed\n"
                         "Instance: Survival\nInstanceId: inst1\nExit Code: 1\n\n[22:13:20] [Render thread/INFO]: "
                         "Setting user: Steve (session ********)\n",
                         0),
              0u);
    EXPECT_EQ(file.find(kToken), std::string::npos);
    EXPECT_EQ(util::split(crash.logExcerpt, '\n', false).size(), 19u);  // 18 lines, each ended
    EXPECT_EQ(rec.exits, std::vector<int>{1});
    EXPECT_EQ(s->state.load(), GameSession::Exited);
    EXPECT_EQ(s->exitCode.load(), 1);
    EXPECT_FALSE(s->lanPort());
    EXPECT_EQ(s->serverAddress(), "");
}

TEST(GameSessionOutput, PlainLineKinds) {
    Recorded rec;  // outlives the queue drained by env
    test::LaunchEnv env;
    auto s = makeSession(rec);
    const std::pair<const char*, int> cases[] = {
        {"[x] [main/ERROR]: e", 2},      {"[x] [main/FATAL]: f", 2},   {"Exception: at start", 2},
        {"\tat a.b(C.java)", 2},         {"   Exception in thread \"x\"", 2},
        {"   Exception alone", 4},       {"[x] [main/WARN]: w", 1},    {"[x] [main/INFO]: i", 0},
        {"just text", 4},                {"[x] [main/info]: lower", 4}, {"", 4},
        // a marker in the message counts as well: such a line is shown as an error
        {"[x] [Render thread/INFO]: [CHAT] <G> [main/ERROR]: fake", 2},
        {"[x] [Worker/INFO]: mod said [Netty/FATAL]: gone", 2},
        {"[x] [main/INFO]: relayed [main/WARN]: w", 1},
        {"[x] [main/WARN]: relayed [main/INFO]: i", 1},
        {"[2026/12/16 12:00:00] [main/WARN]: dated", 1},
        {"\x1b[31m[12:00:00] [main/ERROR] [mod/]: coloured\x1b[m", 2},
        // a marker the colour codes split is one once they are gone
        {"\x1b[31m[12:00:00] [main/WA\x1b[0mRN]: split marker", 1},
        {"\x1b[31m[12:00:00] [main/INFO]: Exception in \x1b[0mthread \"x\"", 2},
        // other layouts: the markers anywhere
        {"2026-12-16 12:00:00 [main/ERROR] other layout", 2},
    };
    for (const auto& [line, kind] : cases) s->onOutput(line);
    const auto got = kinds(*s);
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].second) << cases[i].first;
}

TEST(GameSessionOutput, ColourCodesAreNotKept) {
    Recorded rec;  // outlives the queue drained by env
    test::LaunchEnv env;
    auto s = makeSession(rec);
    s->onOutput("\x1b[m\x1b[34m[12:00:00]\x1b[m \x1b[33m[Render thread/WARN]\x1b[m \x1b[36m(Minecraft)\x1b[m \x1b[0mw");
    s->onOutput("\x1b[m");  // the last line's reset alone
    s->onOutput("\x1b[32m[12:00:01] [Render thread/INFO] [minecraft/Minecraft]: token " + std::string(kToken) + "\x1b[m");
    EXPECT_EQ(texts(*s), (std::vector<std::string>{"[12:00:00] [Render thread/WARN] (Minecraft) w",
                                                   "[12:00:01] [Render thread/INFO] [minecraft/Minecraft]: token ********"}));
    EXPECT_EQ(kinds(*s), (std::vector<int>{1, 0}));
}

TEST(GameSessionOutput, EventAssemblyEdges) {
    Recorded rec;
    test::LaunchEnv env;
    UtcZone utc;
    auto s = makeSession(rec);
    // same-line CDATA; message and throwable joined by one line feed; an
    // unclosed event dropped when the next opens; text outside CDATA ignored
    for (const char* line : {
             "<log4j:Event logger=\"l\" timestamp=\"1000\" level=\"FATAL\" thread=\"t\">",
             "<log4j:Message><![CDATA[a]]></log4j:Message>",
             "<log4j:Throwable><![CDATA[b]]></log4j:Throwable>",
             "</log4j:Event>",
             "<log4j:Event timestamp=\"2000\" level=\"INFO\" thread=\"t\">",
             "<log4j:Message><![CDATA[never closed]]></log4j:Message>",
             "<log4j:Event timestamp=\"3000abc\" level=\"TRACE\" thread=\"t\">",
             "ignored tag text",
             "<log4j:Message><![CDATA[x &amp;lt; y &&quot;q&quot; &apos;&gt;&unknown; &]]></log4j:Message>",
             "</log4j:Event>",
             "<log4j:Event timestamp=\"4000\" level=\"INFO\" thread=\"t\">",
             "</log4j:Event>",
         })
        s->onOutput(line);
    EXPECT_EQ(texts(*s), (std::vector<std::string>{"[00:00:01] [t/FATAL]: a", "b", "[00:00:03] [t/TRACE]: x &lt; y &\"q\" '>&unknown; &",
                                                   "[00:00:04] [t/INFO]: "}));
    EXPECT_EQ(kinds(*s), (std::vector<int>{2, 2, 3, 0}));

    // the layout's own lines told by their start, and what else may share
    // them: the event's end after the message, blanks before its end, short
    // lines with colour codes or letters past ASCII inside the text
    auto t = makeSession(rec);
    for (const char* line : {
             "<log4j:Event timestamp=\"1000\" level=\"WARN\" thread=\"t\">",
             "<log4j:Message><![CDATA[one]]></log4j:Message></log4j:Event>",
             "<log4j:Event timestamp=\"2000\" level=\"INFO\" thread=\"t\">",
             " \t<log4j:Message><![CDATA[first",
             "\x1b[31mred\x1b[0m",
             "\xc3\xa9" "1234567",
             "]]></log4j:Message>",
             "\t </log4j:Event>",
             "[00:00:05] [t/INFO]: after",
         })
        t->onOutput(line);
    EXPECT_EQ(texts(*t), (std::vector<std::string>{"[00:00:01] [t/WARN]: one", "[00:00:02] [t/INFO]: first", "red",
                                                   "\xc3\xa9" "1234567", "[00:00:05] [t/INFO]: after"}));
}

TEST(GameSessionOutput, KeepsTheLast6000Lines) {
    Recorded rec;  // outlives the queue drained by env
    test::LaunchEnv env;
    auto s = makeSession(rec);
    s->onOutput("a");
    s->onOutput("b");
    s->onOutput("c");
    EXPECT_EQ(s->lines(5).size(), 3u);
    EXPECT_EQ(s->lines(2)[0].text, "b");
    for (int i = 3; i < 6001; ++i) s->appendLine({0, std::to_string(i)});
    EXPECT_EQ(s->revision.load(), 6001);
    const auto all = s->lines(0);
    ASSERT_EQ(all.size(), 6000u);
    EXPECT_EQ(all.front().text, "b");
    EXPECT_EQ(all.back().text, "6000");
}

// The reader stages each read's lines and stores them at once. Batches of
// every size, across the line cap, with lines of any length, tokens and
// invalid UTF-8, must come out exactly as one line at a time would store them,
// whatever buffers the stored lines reuse.
TEST(GameSessionOutput, StagedLinesAreStoredTogetherAtTheFlush) {
    Recorded rec;  // outlives the queue drained by env
    test::LaunchEnv env;
    auto staged = makeSession(rec);
    auto single = makeSession(rec);

    staged->stageOutput("[12:00:00] [Render thread/WARN]: first");
    staged->stageOutput(std::string("login ") + kToken);
    EXPECT_TRUE(staged->lines(0).empty()) << "nothing is stored before the flush";
    EXPECT_EQ(staged->revision.load(), 0);
    staged->flushOutput();
    ASSERT_EQ(staged->lines(0).size(), 2u);
    EXPECT_EQ(staged->lines(0)[0].kind, OutputWarning);
    EXPECT_EQ(staged->lines(0)[1].text.find(kToken), std::string::npos);
    staged->flushOutput();  // nothing staged: nothing changes
    EXPECT_EQ(staged->revision.load(), 2);
    single->onOutput("[12:00:00] [Render thread/WARN]: first");
    single->onOutput(std::string("login ") + kToken);

    std::mt19937 rng(7);
    const std::size_t batches[] = {1, 5, GameSession::kMaxLines + 500, 3, 2000, 1, 7000, 40, 4500, 2};
    std::uint64_t n = 0;
    for (const std::size_t batch : batches) {
        const std::uint64_t from = static_cast<std::uint64_t>(staged->revision.load());
        for (std::size_t i = 0; i < batch; ++i, ++n) {
            // mostly short lines, now and then a long one whose buffer a short one may get
            std::string line = std::to_string(n) + " ";
            const std::size_t size = rng() % 50 == 0 ? 900 + rng() % 3000 : rng() % 120;
            line.resize(line.size() + size, static_cast<char>('a' + n % 26));
            if (n % 997 == 0) line += kToken;
            if (n % 1409 == 0) line += "\xc0";
            staged->stageOutput(line);
            single->onOutput(line);
        }
        staged->flushOutput();
        ASSERT_EQ(staged->revision.load(), single->revision.load());
        const OutputDelta got = staged->linesFrom(from);
        const OutputDelta want = single->linesFrom(from);
        ASSERT_EQ(got.first, want.first) << "batch of " << batch;
        ASSERT_EQ(got.lines.size(), want.lines.size()) << "batch of " << batch;
        for (std::size_t i = 0; i < got.lines.size(); ++i) {
            ASSERT_EQ(got.lines[i].text, want.lines[i].text) << "batch of " << batch << ", line " << i;
            ASSERT_EQ(got.lines[i].kind, want.lines[i].kind) << "batch of " << batch << ", line " << i;
        }
    }
    EXPECT_EQ(staged->lines(0).size(), GameSession::kMaxLines);

    // long lines past the byte budget: the dropped lines' buffers go to the
    // next lines staged, which must come out whole all the same
    const std::size_t longBatches[] = {3, 40, 1, 200, 17, 120, 2, 300};
    for (const std::size_t batch : longBatches) {
        const std::uint64_t from = static_cast<std::uint64_t>(staged->revision.load());
        for (std::size_t i = 0; i < batch; ++i, ++n) {
            std::string line = std::to_string(n) + " ";
            const std::size_t size = rng() % 4 == 0 ? rng() % 100 : 20000 + rng() % 45000;
            line.resize(line.size() + size, static_cast<char>('a' + n % 26));
            if (n % 7 == 0) line += kToken;
            staged->stageOutput(line);
            single->onOutput(line);
        }
        staged->flushOutput();
        ASSERT_EQ(staged->revision.load(), single->revision.load());
        const OutputDelta got = staged->linesFrom(from);
        const OutputDelta want = single->linesFrom(from);
        ASSERT_EQ(got.first, want.first) << "long batch of " << batch;
        ASSERT_EQ(got.kept, want.kept) << "long batch of " << batch;
        ASSERT_EQ(got.lines.size(), want.lines.size()) << "long batch of " << batch;
        for (std::size_t i = 0; i < got.lines.size(); ++i)
            ASSERT_EQ(got.lines[i].text, want.lines[i].text) << "long batch of " << batch << ", line " << i;
    }
    std::size_t bytes = 0;
    for (const auto& l : staged->lines(0)) bytes += l.text.size();
    EXPECT_LE(bytes, GameSession::kMaxBytes);
}

// The token is found a block of positions at a time: at every place in lines
// of every length around the block sizes, in text full of its first and last
// bytes; a copy with one byte changed stays as it is.
TEST(GameSessionOutput, TokenIsMaskedAtEveryPlace) {
    Recorded rec;
    test::LaunchEnv env;
    auto s = makeSession(rec);
    const std::string token = kToken;
    std::string nearMiss = token;
    nearMiss[token.size() / 2] = 'x';
    std::vector<std::string> sent, want;
    for (std::size_t size = token.size(); size <= token.size() + 100; ++size) {
        for (std::size_t at = 0; at + token.size() <= size; ++at) {
            std::string line(size, ' ');
            for (std::size_t i = 0; i < size; ++i) line[i] = "90a-f"[(i * 7 + size) % 5];
            std::string missed = line;
            line.replace(at, token.size(), token);
            missed.replace(at, nearMiss.size(), nearMiss);
            sent.push_back(line);
            want.push_back(util::replaceAll(line, token, kMaskedToken));
            sent.push_back(missed);
            want.push_back(missed);
        }
    }
    std::size_t checked = 0;
    for (std::size_t from = 0; from < sent.size(); from += GameSession::kMaxLines) {
        const std::size_t to = std::min(sent.size(), from + GameSession::kMaxLines);
        for (std::size_t i = from; i < to; ++i) s->stageOutput(sent[i]);
        s->flushOutput();
        const auto kept = s->lines(to - from);
        ASSERT_EQ(kept.size(), to - from);
        for (std::size_t i = from; i < to; ++i, ++checked) ASSERT_EQ(kept[i - from].text, want[i]) << "line " << i;
    }
    EXPECT_EQ(checked, sent.size());
}

// Long lines are kept within a byte budget as well as the line count; the
// newest line always stays, and a reader asking from an old number gets what
// is still kept.
TEST(GameSessionOutput, KeepsWithinAByteBudget) {
    Recorded rec;  // outlives the queue drained by env
    test::LaunchEnv env;
    auto s = makeSession(rec);
    const std::size_t lineSize = 60000;
    const int count = static_cast<int>(GameSession::kMaxBytes / lineSize) * 2;
    for (int i = 0; i < count; ++i) {
        std::string line = std::to_string(i) + " ";
        line.resize(lineSize, 'j');
        s->onOutput(line);
    }
    const auto all = s->lines(0);
    std::size_t bytes = 0;
    for (const auto& l : all) bytes += l.text.size();
    EXPECT_LE(bytes, GameSession::kMaxBytes);
    EXPECT_EQ(all.size(), GameSession::kMaxBytes / lineSize);
    EXPECT_TRUE(all.back().text.starts_with(std::to_string(count - 1) + " "));

    const OutputDelta d = s->linesFrom(0);
    EXPECT_EQ(d.end, static_cast<std::uint64_t>(count));
    EXPECT_EQ(d.kept, d.end - all.size());
    EXPECT_EQ(d.first, d.kept);
    ASSERT_EQ(d.lines.size(), all.size());
    EXPECT_TRUE(d.lines.front().text.starts_with(std::to_string(d.first) + " "));
    const OutputDelta tail = s->linesFrom(d.end - 2);
    ASSERT_EQ(tail.lines.size(), 2u);
    EXPECT_EQ(tail.first, d.end - 2);
    EXPECT_TRUE(s->linesFrom(d.end).lines.empty());

    // short lines take little room; a line at the cap pushes the oldest long one out
    for (int i = 0; i < 10; ++i) s->onOutput("short");
    EXPECT_EQ(s->lines(0).size(), all.size() + 10);
    s->appendLine({OutputInfo, std::string(GameSession::kMaxLineBytes, 'z')});
    bytes = 0;
    for (const auto& l : s->lines(0)) bytes += l.text.size();
    EXPECT_LE(bytes, GameSession::kMaxBytes);
    EXPECT_EQ(s->lines(0).size(), all.size() + 10);
    EXPECT_EQ(s->lines(1).at(0).text.size(), GameSession::kMaxLineBytes);
}

// A line over the cap is cut at a character boundary with a mark that tells
// its length; a line at the cap is kept whole.
TEST(GameSessionOutput, LineOverTheCapIsCutWithAMark) {
    Recorded rec;  // outlives the queue drained by env
    test::LaunchEnv env;
    auto s = makeSession(rec);
    const std::size_t cap = GameSession::kMaxLineBytes;
    std::string cyrillic;
    while (cyrillic.size() < cap + 1001) cyrillic += "ж";
    const struct {
        const char* name;
        std::string line;
        std::string kept;  // the start kept
        bool cut;
    } cases[] = {
        {"at the cap", std::string(cap, 'a'), std::string(cap, 'a'), false},
        {"one byte over", std::string(cap + 1, 'b'), std::string(cap - 64, 'b'), true},
        {"two-byte characters", cyrillic, cyrillic.substr(0, cap - 64), true},
        {"invalid UTF-8", std::string(cap + 5000, '\xc0'), "", true},
    };
    for (const auto& c : cases) {
        s->onOutput(c.line);
        const std::string got = s->lines(1).at(0).text;
        EXPECT_LE(got.size(), cap) << c.name;
        EXPECT_EQ(toValidUtf8(got), got) << c.name;
        const std::string mark = " [cut: the line had " + std::to_string(c.line.size()) + " bytes]";
        EXPECT_EQ(got.ends_with(mark), c.cut) << c.name;
        if (!c.kept.empty()) {
            EXPECT_TRUE(got.starts_with(c.kept)) << c.name;
        }
        if (!c.cut) {
            EXPECT_EQ(got, c.line) << c.name;
        }
    }
}

// A line in a legacy code page grows as it becomes UTF-8; its mark still
// states the bytes the game wrote, whether the session or the output reader
// (past its own cap) cut it first.
TEST(GameSessionProcess, ACodePageLineIsCutWithItsOwnLength) {
    Recorded rec;  // outlives the queue drained by env
    test::LaunchEnv env;
    auto s = makeSession(rec);
    const std::size_t lengths[] = {40000, 100000};
    std::string script;
    for (std::size_t n : lengths)
        script += "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' '\\346'; printf '\\n'; ";
    Process::Options opt;
    opt.exe = "/bin/sh";
    opt.args = {"-c", script + "exit 0"};
    std::string error;
    ASSERT_TRUE(s->start(opt, &error)) << error;
    ASSERT_TRUE(test::drainMainUntil([&] { return !rec.exits.empty(); }, std::chrono::seconds(60)));
    const auto got = texts(*s);
    ASSERT_EQ(got.size(), std::size(lengths));
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(lengths[i]);
        const std::string mark = " [cut: the line had " + std::to_string(lengths[i]) + " bytes]";
        EXPECT_TRUE(got[i].ends_with(mark)) << got[i].substr(got[i].size() - 80);
        EXPECT_LE(got[i].size(), GameSession::kMaxLineBytes);
        EXPECT_TRUE(util::isValidUtf8(got[i]));
        // the kept text is the letters alone, the reader's mark not among them
        const std::string kept = got[i].substr(0, got[i].size() - mark.size());
        EXPECT_EQ(kept.find('['), std::string::npos);
        EXPECT_TRUE(kept.starts_with("жжж"));
    }
}

TEST(GameSessionOutput, UnclosedCdataIsBounded) {
    Recorded rec;  // outlives the queue drained by env
    test::LaunchEnv env;
    auto s = makeSession(rec);
    s->onOutput("<log4j:Event timestamp=\"1\" level=\"INFO\" thread=\"t\">");
    s->onOutput("<log4j:Message><![CDATA[start");
    const std::string chunk(60000, 'z');
    for (int i = 0; i < 100; ++i) s->onOutput(chunk);  // 6 MB without "]]>"
    s->onOutput("end]]></log4j:Message>");
    s->onOutput("</log4j:Event>");
    std::size_t bytes = 0;
    for (const auto& l : s->lines(0)) bytes += l.text.size();
    EXPECT_LE(bytes, GameSession::kMaxEventBytes + 100);
    EXPECT_GT(s->revision.load(), 10);
}

struct DetectCase {
    const char* name;
    std::vector<std::string> lines;  // plain lines "[time] [thread/LEVEL]: message" where possible
    std::vector<int> ports;          // announced, in order
    int closed;
};

// The same line as the game's XML layout writes it; nullopt for a line that
// is not of the vanilla plain layout (a loader's own layout, a bare text).
std::optional<std::vector<std::string>> asXmlEvent(const std::string& line) {
    static const std::regex layout(R"(^\[[^\]]*\] \[([^/\]]+)/([A-Z]+)\]: (.*)$)");
    std::smatch m;
    if (!std::regex_match(line, m, layout)) return std::nullopt;
    return std::vector<std::string>{
        "<log4j:Event logger=\"net.minecraft.x\" timestamp=\"1700000000000\" level=\"" + m[2].str() +
            "\" thread=\"" + m[1].str() + "\">",
        "  <log4j:Message><![CDATA[" + m[3].str() + "]]></log4j:Message>", "</log4j:Event>"};
}

TEST(GameSessionDetection, LanLinesOfRealGames) {
    const DetectCase cases[] = {
        // 1.7 to 1.12: the client thread logs "Started on", the chat has the bare port
        {"1.7.10", {"[21:04:11] [Client thread/INFO]: Started on 54321",
                    "[21:04:11] [Client thread/INFO]: [CHAT] Local game hosted on port 54321"}, {54321}, 0},
        {"1.12.2 logger line alone", {"[21:04:11] [Client thread/INFO]: Started on 41023"}, {41023}, 0},
        {"1.12.2 chat alone", {"[21:04:11] [Client thread/INFO]: [CHAT] Local game hosted on port 41023"}, {41023}, 0},
        {"1.12.2 Forge layout", {"[21:04:11] [Client thread/INFO] [minecraft/IntegratedServer]: Started on 41023"},
         {41023}, 0},
        // 1.13 to 1.18: "Started serving on", render thread
        {"1.16.5", {"[10:00:00] [Render thread/INFO]: Started serving on 38745",
                    "[10:00:00] [Render thread/INFO]: [CHAT] Local game hosted on port 38745"}, {38745}, 0},
        {"1.16.5 Fabric layout", {"[10:00:00] [Render thread/INFO] (Minecraft) Started serving on 38745"}, {38745}, 0},
        // 1.19 to 1.21: system chat with the port in brackets
        {"1.21 screen", {"[10:00:00] [Render thread/INFO]: Started serving on 49910",
                         "[10:00:00] [Render thread/INFO]: [System] [CHAT] Local game hosted on port [49910]"}, {49910}, 0},
        {"1.21 bracketed chat alone", {"[10:00:00] [Render thread/INFO]: [System] [CHAT] Local game hosted on port [49910]"},
         {49910}, 0},
        {"1.20 /publish", {"[10:00:00] [Server thread/INFO]: Started serving on 25565",
                           "[10:00:00] [Render thread/INFO]: [System] [CHAT] Local game hosted on port [25565]"}, {25565}, 0},
        // translated chat: the English logger line is enough
        {"German game", {"[10:00:00] [Render thread/INFO]: Started serving on 49910",
                         "[10:00:00] [Render thread/INFO]: [System] [CHAT] Lokales Spiel auf Port [49910] gehostet"},
         {49910}, 0},
        {"German chat alone", {"[10:00:00] [Render thread/INFO]: [System] [CHAT] Lokales Spiel auf Port [49910] gehostet"},
         {}, 0},
        {"Russian chat", {"[10:00:00] [Render thread/INFO]: [System] [CHAT] Локальная игра запущена на порту [49910]"},
         {49910}, 0},
        // loaders' console layouts in colour, NeoForge's dates, dates written with "/"
        {"1.20.1 Fabric in colour",
         {"\x1b[m\x1b[34m[22:13:22]\x1b[m \x1b[32m[Server thread/INFO]\x1b[m \x1b[36m(Minecraft)\x1b[m "
          "\x1b[0mStarted serving on 35413"}, {35413}, 0},
        {"1.20.1 Fabric chat in colour",
         {"\x1b[m\x1b[34m[22:13:22]\x1b[m \x1b[32m[Render thread/INFO]\x1b[m \x1b[36m(Minecraft)\x1b[m "
          "\x1b[0m[System] [CHAT] Local game hosted on port [35413]\x1b[m"}, {35413}, 0},
        {"1.20.1 Forge in colour",
         {"\x1b[32m[22:13:22] [Server thread/INFO] [minecraft/IntegratedServer]: Started serving on 35413\x1b[m"},
         {35413}, 0},
        {"1.12.2 Forge in colour",
         {"\x1b[32m[21:04:11] [Client thread/INFO] [minecraft/IntegratedServer]: Started on 41023"}, {41023}, 0},
        {"1.21 NeoForge file layout",
         {"[16Dec2026 22:13:22.123] [Server thread/INFO] [net.minecraft.client.server.IntegratedServer/]: "
          "Started serving on 35413"}, {35413}, 0},
        {"1.21 NeoForge console in colour",
         {"\x1b[32m[22:13:22] [Server thread/INFO] [minecraft/IntegratedServer/]: Started serving on 35413\x1b[m",
          "\x1b[32m[22:13:40] [Server thread/INFO] [minecraft/MinecraftServer/]: Stopping server\x1b[m"}, {35413}, 1},
        {"date with slashes", {"[2026/12/16 22:13:22] [Server thread/INFO]: Started serving on 35413"}, {35413}, 0},
        {"day first with slashes",
         {"[16/12/2026 22:13:22] [Render thread/INFO]: [System] [CHAT] Local game hosted on port [35413]"}, {35413}, 0},
        {"slashed date stop",
         {"[2026/12/16 22:13:22] [Server thread/INFO]: Started serving on 35413",
          "[2026/12/16 22:13:40] [Server thread/INFO]: Stopping server"}, {35413}, 1},
        // guests whose names imitate the announcement: the server's lines about them go on after the number
        {"guest named \"Started on 5432\" joins",
         {"[22:13:22] [Server thread/INFO]: Started serving on 35413",
          "[22:13:30] [Server thread/INFO]: Started on 5432[/127.0.0.1:51234] logged in with entity id 187 at (1.5, 64.0, 2.5)",
          "[22:13:30] [Server thread/INFO]: Started on 5432 joined the game",
          "[22:13:30] [Render thread/INFO]: [System] [CHAT] Started on 5432 joined the game",
          "[22:13:50] [Server thread/INFO]: Started on 5432 lost connection: Disconnected"}, {35413}, 0},
        {"guest named after the chat form",
         {"[22:13:30] [Render thread/INFO]: [System] [CHAT] Local game hosted on port 5432 joined the game",
          "[22:13:30] [Server thread/INFO]: Local game hosted on port 5432 joined the game"}, {}, 0},
        {"guest in colour",
         {"\x1b[32m[22:13:30] [Server thread/INFO] [minecraft/MinecraftServer]: Started on 5432 joined the game\x1b[m"},
         {}, 0},
        {"guest in the Fabric layout",
         {"[22:13:30] [Server thread/INFO] (Minecraft) Started serving on 5432 left the game"}, {}, 0},
        {"the port then more on one line", {"[1] [Server thread/INFO]: Started serving on 25565 (LAN)"}, {}, 0},
        // players' chat never opens a world, whatever it quotes
        {"player chat", {"[10:00:00] [Render thread/INFO]: [CHAT] <Griefer> Local game hosted on port 5432"}, {}, 0},
        {"unsigned player chat",
         {"[10:00:00] [Render thread/INFO]: [Not Secure] [CHAT] <Griefer> Local game hosted on port [5432]"}, {}, 0},
        {"server chat with a rank", {"[10:00:00] [Render thread/INFO]: [CHAT] [Admin] Local game hosted on port 5432"},
         {}, 0},
        {"quoted logger line", {"[10:00:00] [Render thread/INFO]: [CHAT] <Griefer> [Server thread/INFO]: Started serving on 5432"},
         {}, 0},
        {"another thread", {"[10:00:00] [Worker-Main-2/INFO]: Started serving on 5432"}, {}, 0},
        {"another thread quoting the server", {"[10:00:00] [Worker-Main-2/INFO]: [Server thread/INFO]: Started on 5432"},
         {}, 0},
        // what a server thread echoes of its players' chat, and chat forms
        // that start with the sender's name: none of them is the game's own
        {"server echoes a player's chat", {"[10:00:00] [Server thread/INFO]: <Guest> Started serving on 5432"}, {}, 0},
        {"server echoes an emote", {"[10:00:00] [Server thread/INFO]: * Guest Started on 5432"}, {}, 0},
        {"server echoes unsigned chat", {"[10:00:00] [Server thread/INFO]: [Not Secure] <Guest> Started serving on 5432"},
         {}, 0},
        {"unsigned chat on the client",
         {"[10:00:00] [Render thread/INFO]: [Not Secure] [CHAT] <Guest> Local game hosted on port 5432"}, {}, 0},
        {"whisper", {"[10:00:00] [Render thread/INFO]: [CHAT] Guest whispers to you: Local game hosted on port 5432"},
         {}, 0},
        {"name and colon in chat", {"[10:00:00] [Render thread/INFO]: [CHAT] Guest: Local game hosted on port 5432"}, {}, 0},
        {"name and colon on the server", {"[10:00:00] [Server thread/INFO]: Guest: Started on 5432"}, {}, 0},
        {"system chat quoting a player",
         {"[10:00:00] [Render thread/INFO]: [System] [CHAT] <Guest> Local game hosted on port [5432]"}, {}, 0},
        {"Russian whisper",
         {"[10:00:00] [Render thread/INFO]: [CHAT] Guest шепчет вам: Локальная игра запущена на порту 5432"}, {}, 0},
        {"Forge layout echo", {"[10:00:00] [Server thread/INFO] [minecraft/DedicatedServer]: <Guest> Started on 5432"},
         {}, 0},
        {"Fabric layout echo", {"[10:00:00] [Server thread/INFO] (Minecraft) <Guest> Started serving on 5432"}, {}, 0},
        {"no prefix at all", {"Started serving on 5432"}, {}, 0},
        {"prefix later in the line", {"Guest said [10:00:00] [Server thread/INFO]: Started serving on 5432"}, {}, 0},
        {"player's port then the real one",
         {"[10:00:00] [Render thread/INFO]: [CHAT] <Griefer> Local game hosted on port 5432",
          "[10:00:00] [Render thread/INFO]: Started serving on 49910"}, {49910}, 0},
        // stopping
        {"stopping server", {"[1] [Render thread/INFO]: Started serving on 25565", "[1] [Server thread/INFO]: Stopping server"},
         {25565}, 1},
        {"stopping as the player left",
         {"[1] [Render thread/INFO]: Started serving on 25565",
          "[1] [Server thread/INFO]: Stopping singleplayer server as player logged out"}, {25565}, 1},
        {"a player cannot stop it",
         {"[1] [Render thread/INFO]: Started serving on 25565", "[1] [Render thread/INFO]: [CHAT] <Griefer> Stopping server"},
         {25565}, 0},
        {"nor through the server's echo",
         {"[1] [Render thread/INFO]: Started serving on 25565", "[1] [Server thread/INFO]: <Guest> stopping server"},
         {25565}, 0},
        {"nor in a longer message",
         {"[1] [Render thread/INFO]: Started serving on 25565", "[1] [Server thread/INFO]: * Guest Stopping server"},
         {25565}, 0},
        {"Forge layout stop",
         {"[1] [Client thread/INFO] [minecraft/IntegratedServer]: Started on 41023",
          "[1] [Server thread/INFO] [minecraft/MinecraftServer]: Stopping server"},
         {41023}, 1},
        {"stop without open port", {"[1] [Server thread/INFO]: Stopping server"}, {}, 0},
        {"announcement and stop are whole messages",
         {"[1] [Server thread/INFO]: Started serving on 25565, stopping server"}, {}, 0},
        // the port itself
        {"same port twice announces once",
         {"[1] [Server thread/INFO]: Started serving on 25565", "[1] [Server thread/INFO]: Started serving on 25565"}, {25565}, 0},
        // the open world's port stays; a new world after a stop has its own
        {"another port while open changes nothing",
         {"[1] [Server thread/INFO]: Started serving on 25565", "[1] [Server thread/INFO]: Started serving on 25566",
          "[1] [Render thread/INFO]: [System] [CHAT] Local game hosted on port [25567]"},
         {25565}, 0},
        {"a new world after a stop",
         {"[1] [Server thread/INFO]: Started serving on 25565", "[1] [Server thread/INFO]: Stopping server",
          "[1] [Server thread/INFO]: Started serving on 25566"},
         {25565, 25566}, 1},
        {"leading zeros", {"[1] [Render thread/INFO]: [System] [CHAT] Local game hosted on port [0022]",
                           "[1] [Server thread/INFO]: Started serving on 06379",
                           "[1] [Render thread/INFO]: [CHAT] Local game hosted on port 01234"}, {}, 0},
        {"authlib-injector line", {"[1] [Server thread/INFO]: [authlib-injector] started serving on port 8080"}, {}, 0},
        {"three digits", {"[1] [Server thread/INFO]: Started serving on 808"}, {}, 0},
        {"six digits", {"[1] [Server thread/INFO]: Started serving on 123456"}, {}, 0},
        {"above 65535", {"[1] [Server thread/INFO]: Started serving on 99999"}, {}, 0},
        {"zero port", {"[1] [Server thread/INFO]: Started serving on 0000"}, {}, 0},
        {"more than 8 between", {"[1] [Server thread/INFO]: Started serving on (address below) 25565"}, {}, 0},
    };
    for (const auto& c : cases) {
        for (const bool xml : {false, true}) {
            std::vector<std::string> lines;
            for (const auto& l : c.lines) {
                if (!xml) {
                    lines.push_back(l);
                } else if (auto event = asXmlEvent(l)) {
                    lines.insert(lines.end(), event->begin(), event->end());
                } else {
                    lines.clear();  // a loader's plain layout: no XML form
                    break;
                }
            }
            if (lines.empty()) continue;
            Recorded rec;
            test::LaunchEnv env;
            auto s = makeSession(rec);
            for (const auto& l : lines) s->onOutput(l);
            drainMainThread();
            EXPECT_EQ(rec.lanPorts, c.ports) << c.name << (xml ? " (XML)" : "");
            EXPECT_EQ(rec.lanClosed, c.closed) << c.name << (xml ? " (XML)" : "");
        }
    }
}

// A port named in the game's own shape counts only where the game listens:
// a server's chat naming a local service is never taken, before or after the
// world's own announcement.
TEST(GameSessionDetection, PortsTheGameDoesNotListenOnAreIgnored) {
    Recorded rec;  // outlives the queue drained by env
    test::LaunchEnv env;
    auto s = makeSession(rec);
    std::vector<int> asked;
    s->listensOn = [&asked](int port) {
        asked.push_back(port);
        return port == 49910;
    };
    for (const char* line : {"[1] [Render thread/INFO]: [System] [CHAT] Local game hosted on port [6379]",
                             "[1] [Render thread/INFO]: Started serving on 49910",
                             "[1] [Render thread/INFO]: [System] [CHAT] Local game hosted on port [49910]",
                             "[1] [Render thread/INFO]: [System] [CHAT] Local game hosted on port [6379]"})
        s->onOutput(line);
    drainMainThread();
    EXPECT_EQ(rec.lanPorts, std::vector<int>{49910});
    EXPECT_EQ(s->lanPort(), 49910);
    // the open world's port is not looked up again, nor is a later one
    EXPECT_EQ(asked, (std::vector<int>{6379, 49910}));
    EXPECT_NE(env.readLog().find("LAN port 6379 named in the output is not one the game listens on"), std::string::npos);
    EXPECT_NE(env.readLog().find("LAN port 6379 named while the world on 49910 is open"), std::string::npos);

    // a session without a process has nothing that listens
    Recorded none;
    auto bare = makeSession(none);
    bare->listensOn = nullptr;
    bare->onOutput("[1] [Render thread/INFO]: Started serving on 49910");
    drainMainThread();
    EXPECT_TRUE(none.lanPorts.empty());
    EXPECT_FALSE(bare->lanPort());
}

TEST(GameSessionDetection, MultiLineEventMessageIsOneText) {
    Recorded rec;  // outlives the queue drained by env
    test::LaunchEnv env;
    auto s = makeSession(rec);
    for (const char* line : {"<log4j:Event timestamp=\"1\" level=\"INFO\" thread=\"Server thread\">",
                             "<log4j:Message><![CDATA[Started serving on", "  25565]]></log4j:Message>",
                             "</log4j:Event>"})
        s->onOutput(line);
    drainMainThread();
    EXPECT_EQ(rec.lanPorts, std::vector<int>{25565});
    EXPECT_EQ(s->lanPort(), 25565);
}

TEST(GameSessionDetection, ServerJoinLeaveAndBooking) {
    Recorded rec;
    test::LaunchEnv env;
    test::FakeClock clock;
    auto s = makeSession(rec);
    steadyFromFakeClock(*s);
    s->onOutput("[1] [Render thread/INFO]: Connecting to Mc.Example.NET, 25565");
    EXPECT_EQ(s->serverAddress(), "mc.example.net");
    clock.advance(30500);
    s->onOutput("[1] [Render thread/INFO]: Connecting to other.org:25570");  // books the first
    EXPECT_EQ(s->serverAddress(), "other.org");
    clock.advance(10000);
    s->onOutput("[1] [Render thread/INFO]: Connecting to third.org 25570");  // no [,:]: no match
    EXPECT_EQ(s->serverAddress(), "other.org");
    s->onOutput("[1] [Render thread/INFO]: Starting integrated minecraft server");
    EXPECT_EQ(s->serverAddress(), "");
    s->onOutput("[1] [Render thread/INFO]: lost connection");  // nothing current: nothing booked
    clock.advance(500);
    s->onOutput("[1] [Render thread/INFO]: Connecting to short.org, 1");
    s->onOutput("[1] [Render thread/INFO]: Disconnecting");  // under a second: ignored
    const json stats = StatsStore::instance().read();
    EXPECT_EQ(stats["servers"], (json{{"mc.example.net", 30}, {"other.org", 10}}));
}

// Play time is steady time: the wall clock jumping during a game (a time
// sync, a resume, the user setting it) only moves the time stamps.
TEST(GameSessionPlayTime, WallClockJumpsBookNothing) {
    const struct {
        const char* name;
        std::int64_t jumpMs;
    } cases[] = {{"three days ahead", 3LL * 24 * 3600 * 1000}, {"a day back", -24LL * 3600 * 1000}, {"none", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded rec;
        test::LaunchEnv env;
        test::FakeClock wall;
        auto steady = std::make_shared<std::chrono::steady_clock::time_point>();
        auto s = makeSession(rec);
        s->steadyNow = [steady] { return *steady; };
        s->stampStart();
        EXPECT_EQ(s->startMs, wall.now());
        *steady += std::chrono::milliseconds(400);
        s->onOutput("[1] [Render thread/INFO]: Connecting to mc.example.net, 25565");
        wall.advance(c.jumpMs);
        *steady += std::chrono::milliseconds(2700);
        s->onOutput("[1] [Render thread/INFO]: Disconnecting");
        *steady += std::chrono::milliseconds(1000);
        s->finished(0);
        ASSERT_TRUE(test::drainMainUntil([&] { return !rec.exits.empty(); }));
        const json stats = StatsStore::instance().read();
        EXPECT_EQ(stats["totalPlaytime"], 4);
        EXPECT_EQ(stats["instances"]["inst1"]["playtime"], 4);
        EXPECT_EQ(stats["servers"], (json{{"mc.example.net", 2}}));
        EXPECT_NE(env.readLog().find("Game exited with code 0 after 4s"), std::string::npos);
    }
}

TEST(GameSessionDetection, LongLinesStayLinear) {
    Recorded rec;  // outlives the queue drained by env
    test::LaunchEnv env;
    auto s = makeSession(rec);
    const auto t0 = std::chrono::steady_clock::now();
    std::string a = "[1] [Server thread/INFO]: Started serving on";
    while (a.size() < 200000) a += " on port on port порт";
    s->onOutput(a);
    s->onOutput("Connecting to " + std::string(200000, 'a'));
    s->onOutput(std::string(200000, '<'));
    std::string b = "Connecting to ";
    while (b.size() < 200000) b += "Connecting to a";
    s->onOutput(b + ",1");
    // an event of many lines full of entities
    s->onOutput("<log4j:Event timestamp=\"1000\" level=\"INFO\" thread=\"Render thread\">");
    std::string entities;
    for (int i = 0; i < 15000; ++i) entities += "&lt;";
    s->onOutput("<log4j:Message><![CDATA[" + entities);
    for (int i = 0; i < 12; ++i) s->onOutput(entities);
    s->onOutput(entities + "]]></log4j:Message>");
    s->onOutput("</log4j:Event>");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(s->lines(1).at(0).text, std::string(15000, '<'));
    EXPECT_EQ(s->serverAddress(), "a");
    for (const auto& l : s->lines(0)) EXPECT_LE(l.text.size(), GameSession::kMaxLineBytes);
}

TEST(GameSessionOutput, InvalidUtf8IsStoredValid) {
    Recorded rec;  // outlives the queue drained by env
    test::LaunchEnv env;
    auto s = makeSession(rec);
    s->onOutput("ok \xe2\x82");              // cut sequence
    s->onOutput(std::string(70000, '\xc0'));  // long and invalid
    for (const auto& l : s->lines(0)) {
        EXPECT_EQ(toValidUtf8(l.text), l.text);
        EXPECT_LE(l.text.size(), GameSession::kMaxLineBytes);
    }
}

TEST(SessionRegistry, KeepsTheEightNewest) {
    test::LaunchEnv env;
    auto& reg = SessionRegistry::instance();
    EXPECT_EQ(reg.latest(), nullptr);
    std::vector<std::shared_ptr<GameSession>> all;
    for (int i = 0; i < 9; ++i) {
        all.push_back(std::make_shared<GameSession>());
        all.back()->markRunning();
        reg.add(all.back());
    }
    const auto list = reg.list();
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list.front(), all[1]);
    EXPECT_EQ(reg.latest(), all[8]);
    EXPECT_TRUE(reg.anyRunning());
    for (auto& s : all) s->finished(0);
    EXPECT_FALSE(reg.anyRunning());
}

TEST(GameSessionProcess, RealProcessFeedsTheSessionUntilItsEnd) {
    Recorded rec;  // outlives the queue drained by env
    test::LaunchEnv env;
    std::weak_ptr<GameSession> weak;
    const fs::path argFile = paths::tempDir() / "launch-1.args";
    test::writeTextFile(argFile, "\"secret\"\n");
    {
        auto s = makeSession(rec);
        s->listensOn = nullptr;  // the real lookup: the shell listens nowhere
        s->argFile = argFile;
        s->startMs = util::nowMs();
        s->appendLine({0, "[Olvane] Java 17 (mojang): /usr/bin/java"});
        Process::Options opt;
        opt.exe = "/bin/sh";
        opt.args = {"-c", "echo '[1] [Server thread/INFO]: Started serving on 25565'; sleep 0.3; echo bye; exit 3"};
        std::string error;
        ASSERT_TRUE(s->start(opt, &error)) << error;
        EXPECT_EQ(s->state.load(), GameSession::Running);
        EXPECT_EQ(SessionRegistry::instance().latest(), s);
        weak = s;
    }
    // nobody but the running game holds the session now
    SessionRegistry::instance().clear();
    ASSERT_TRUE(test::drainMainUntil([&] { return !rec.exits.empty(); }));
    EXPECT_EQ(rec.exits, std::vector<int>{3});
    EXPECT_TRUE(rec.lanPorts.empty());
    EXPECT_FALSE(fs::exists(argFile));
    EXPECT_EQ(rec.crashes.size(), 1u);
    EXPECT_NE(rec.crashes[0].logExcerpt.find("bye"), std::string::npos);
    // the session lets go of itself once the exit is handled
    for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(weak.expired());
}

bool processGone(pid_t pid) {
    const auto stat = util::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const auto close = stat->rfind(')');
    return close != std::string::npos && stat->compare(close + 1, 3, " Z ") == 0;
}

// The pid the game's shell printed first: its background child's.
pid_t childOf(const GameSession& s) {
    const auto lines = s.lines(0);
    return lines.empty() ? 0 : std::atoi(lines.front().text.c_str());
}

TEST(GameSessionProcess, EndsWhenTheGameExitsThoughItsChildHoldsTheOutput) {
    Recorded rec;  // outlives the queue drained by env
    test::LaunchEnv env;
    auto s = makeSession(rec);
    s->stampStart();
    *s->startSteady -= std::chrono::seconds(5);
    Process::Options opt;
    opt.exe = "/bin/sh";
    // the child keeps the output pipe open for a minute after the game is gone
    opt.args = {"-c", "sleep 60 & echo $!; exit 0"};
    std::string error;
    ASSERT_TRUE(s->start(opt, &error)) << error;
    // waited for as an event; a session held by the pipe would take 60 s
    ASSERT_TRUE(test::drainMainUntil([&] { return !rec.exits.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(rec.exits, std::vector<int>{0});
    EXPECT_EQ(s->state.load(), GameSession::Exited);
    EXPECT_GE(StatsStore::instance().read()["totalPlaytime"].get<std::int64_t>(), 5);  // booked at the exit
    const pid_t child = childOf(*s);
    ASSERT_GT(child, 0);
    EXPECT_FALSE(processGone(child));
    ::kill(child, SIGKILL);
}

TEST(GameSessionProcess, ForceCloseEndsTheWholeProcessGroup) {
    Recorded rec;  // outlives the queue drained by env
    test::LaunchEnv env;
    auto s = makeSession(rec);
    s->startMs = util::nowMs();
    Process::Options opt;
    opt.exe = "/bin/sh";
    opt.args = {"-c", "sleep 60 & echo $!; sleep 60"};
    std::string error;
    ASSERT_TRUE(s->start(opt, &error)) << error;
    ASSERT_TRUE(test::drainMainUntil([&] { return childOf(*s) > 0; }));
    const pid_t child = childOf(*s);
    s->kill();
    ASSERT_TRUE(test::drainMainUntil([&] { return !rec.exits.empty(); }));
    EXPECT_EQ(rec.exits, std::vector<int>{1});
    EXPECT_TRUE(rec.crashes.empty());
    EXPECT_TRUE(test::drainMainUntil([&] { return processGone(child); }));
}

// A running game leaves a record a later start of the launcher can find and
// check against the process itself; the record goes when the game ends.
TEST(GameSessionProcess, LeavesItsRecordWhileItRuns) {
    Recorded rec;  // outlives the queue drained by env
    test::LaunchEnv env;
    auto s = makeSession(rec);
    s->startMs = util::nowMs();
    Process::Options opt;
    opt.exe = "/bin/sh";
    opt.args = {"-c", "sleep 60"};
    std::string error;
    ASSERT_TRUE(s->start(opt, &error)) << error;
    const auto found = gamerecord::surviving();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid, s->process->pid());
    EXPECT_EQ(found[0].instanceId, "inst1");
    EXPECT_EQ(found[0].instanceName, "Survival");
    EXPECT_TRUE(gamerecord::running(found[0]));
    s->kill();
    ASSERT_TRUE(test::drainMainUntil([&] { return !rec.exits.empty(); }));
    EXPECT_FALSE(fs::exists(found[0].file));
    EXPECT_TRUE(gamerecord::surviving().empty());
}

TEST(GameSessionProcess, ArgumentFileOutlivesTheJavaLaunchersNote) {
    Recorded rec;  // outlives the queue drained by env
    test::LaunchEnv env;
    auto run = [&](const std::string& name, const std::string& script) {
        const fs::path file = argfile::folder() / name;
        EXPECT_TRUE(argfile::write(file, "\"secret\"\n"));
        auto s = makeSession(rec);
        s->argFile = file;
        s->argFileKeep = std::chrono::seconds(1);
        s->startMs = util::nowMs();
        Process::Options opt;
        opt.exe = "/bin/sh";
        opt.args = {"-c", script, util::pathToUtf8(file)};
        std::string error;
        EXPECT_TRUE(s->start(opt, &error)) << error;
        return s;
    };
    // the "game" reports whether its file was still there after the lines
    // that come before the Java launcher reads it: the launcher's note, the
    // loader's complaint about an LD_PRELOAD it cannot load, a wrapper's
    // line; then it logs as the game does
    auto reads = run("launch-1-a.args",
                     "echo 'NOTE: Picked up JDK_JAVA_OPTIONS: -Dx=1'; "
                     "echo \"ERROR: ld.so: object '/no/such/gameoverlayrenderer.so' from LD_PRELOAD cannot be "
                     "preloaded (cannot open shared object file): ignored.\"; "
                     "echo 'Starting the game through a wrapper'; echo '[12:00:00] wrapper: [a/b]: x'; sleep 0.3; "
                     "if [ -f \"$0\" ]; then echo read; else echo gone; fi; "
                     "echo '[12:00:01] [main/INFO]: Setting user: Steve'; sleep 60");
    // this one prints the note alone: the file goes at the time limit
    auto quiet = run("launch-1-b.args", "echo 'NOTE: Picked up JDK_JAVA_OPTIONS: -Dx=1'; sleep 60");
    ASSERT_TRUE(test::drainMainUntil([&] { return hasLine(*reads, "read") || hasLine(*reads, "gone"); }));
    EXPECT_TRUE(hasLine(*reads, "read"));
    // the game's own first line removes it
    EXPECT_TRUE(test::drainMainUntil([&] { return !fs::exists(reads->argFile); }));
    EXPECT_TRUE(test::drainMainUntil([&] { return !fs::exists(quiet->argFile); },
                                     quiet->argFileKeep * 10));
    reads->kill();
    quiet->kill();
    ASSERT_TRUE(test::drainMainUntil([&] { return rec.exits.size() == 2; }));
}

TEST(GameSessionProcess, ExitBeforeRunningMarkStaysExited) {
    Recorded rec;  // outlives the queue drained by env
    test::LaunchEnv env;
    auto s = makeSession(rec);
    s->finished(0);
    EXPECT_FALSE(s->markRunning());
    EXPECT_EQ(s->state.load(), GameSession::Exited);
    s->kill();  // no process: only the mark
    EXPECT_TRUE(s->killed.load());
    EXPECT_EQ(s->exitCode.load(), 0);
}

TEST(GameSessionProcess, FailedStartRegistersNothing) {
    Recorded rec;  // outlives the queue drained by env
    test::LaunchEnv env;
    auto s = makeSession(rec);
    Process::Options opt;
    opt.exe = paths::dataDir() / "no-java";
    std::string error;
    EXPECT_FALSE(s->start(opt, &error));
    EXPECT_EQ(error, "Программа не найдена: «" + util::pathToUtf8(opt.exe) + "»");
    EXPECT_EQ(s->state.load(), GameSession::Preparing);
    EXPECT_EQ(SessionRegistry::instance().latest(), nullptr);
}

} // namespace
} // namespace mc
