// The end of a game: the crash decision, the crash file and its listing.

#include <chrono>

#include <gtest/gtest.h>

#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "launch/crash_reports.h"
#include "launch/game_session.h"
#include "launch/session_registry.h"
#include "launch_test_util.h"

namespace mc {
namespace {

namespace fs = std::filesystem;

// What one game's end delivered. Crashes and exits go to separate vectors, so order also notes a
// 'c' or an 'e' per callback, which lets a test check that the crash came before the exit. The
// callbacks hold a reference to this object, so it must stay in place and alive until they have
// run.
struct Exit {
    std::shared_ptr<GameSession> session;
    std::vector<CrashInfo> crashes;
    std::vector<int> exits;
    std::vector<char> order;
};

// A session that started a minute ago in a game folder of its own.
std::shared_ptr<GameSession> session(Exit& e, const std::string& name = "Survival", const std::string& id = "inst1") {
    auto s = std::make_shared<GameSession>();
    s->instanceId = id;
    s->instanceName = name;
    s->gameDir = paths::dataDir() / "game";
    // The wall clock start and the steady clock start are both put back by the same minute. A
    // session finished at once then reports 60 s, and a file dated 30 s ago falls within the run
    // while one dated 65 s ago falls before it.
    s->startMs = util::nowMs() - 60000;
    s->startSteady = std::chrono::steady_clock::now() - std::chrono::minutes(1);
    // The lambdas capture e and not the session, so the session does not hold a shared pointer to
    // itself.
    s->onCrash = [&e](const CrashInfo& i) { e.crashes.push_back(i); e.order.push_back('c'); };
    s->onExit = [&e](int c) { e.exits.push_back(c); e.order.push_back('e'); };
    e.session = s;
    return s;
}

// Ends the session and runs main thread work until the exit callback has come. Waiting for the
// exit is enough, because a crash is delivered ahead of it. It needs a fresh Exit: with an earlier
// code still in exits the condition would hold already. The ASSERT leaves only this helper, so on
// a timeout the calling test goes on.
void finish(Exit& e, int code) {
    e.session->finished(code);
    ASSERT_TRUE(test::drainMainUntil([&] { return !e.exits.empty(); }));
}

// Call it after the file's last write, since a write sets the time anew. It reads the file
// system's own clock, which a FakeClock does not move.
void setAge(const fs::path& p, std::chrono::milliseconds ago) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - ago);
}

// A file that can't be read gives an empty string, so the comparison in the test fails instead of
// this helper. The 200 are bytes, not characters.
std::string headerOf(const fs::path& p) { return util::readFile(p).value_or("").substr(0, 200); }

TEST(GameExit, NormalExitAndKillAreNoCrash) {
    test::LaunchEnv env;
    Exit a;
    session(a);
    finish(a, 0);
    EXPECT_TRUE(a.crashes.empty());
    EXPECT_EQ(a.exits, std::vector<int>{0});
    // The 60s is the minute that session() put between the start and now.
    EXPECT_NE(env.readLog().find("[INFO] [game] Game exited with code 0 after 60s"), std::string::npos);

    Exit b;
    // Exit code 1 is a crash in the tests below; the kill before it is what makes this end a
    // wanted one.
    session(b)->kill();
    finish(b, 1);
    EXPECT_TRUE(b.crashes.empty());
    // The folder named after the instance is made for a crash file, so its absence shows that
    // nothing was written either.
    EXPECT_FALSE(fs::exists(paths::logsDir() / "Survival"));
}

TEST(GameExit, EventsBeforeTheCallbacksAreSetAreReplayedInOrder) {
    // A game can end before its launcher takes the session over: the crash
    // and the exit wait for the callbacks instead of being lost.
    test::LaunchEnv env;
    Exit e;
    auto s = session(e);
    // Without callbacks the session stands for a game whose launcher has not taken it over yet.
    // onLanPort was not set by session() at all, so the port is held back as well.
    s->onCrash = nullptr;
    s->onExit = nullptr;
    // Answers for port 25565 without a real socket, so the port in the output line below counts as
    // open.
    s->listensOn = [](int port) { return port == 25565; };
    s->onOutput("[1] [Server thread/INFO]: Started serving on 25565");
    s->finished(3);
    // finish() can't be used here: it waits for an exit code, and no callback is there to record
    // one.
    drainMainThread();
    EXPECT_TRUE(e.order.empty());

    std::vector<int> ports;
    s->onLanPort = [&ports](int p) { ports.push_back(p); };
    s->onCrash = [&e](const CrashInfo& i) { e.crashes.push_back(i); e.order.push_back('c'); };
    s->onExit = [&e](int c) { e.exits.push_back(c); e.order.push_back('e'); };
    // The callbacks must be in place before this call, as it hands over the held port, crash and
    // exit and then forgets them.
    s->replayMissed();
    EXPECT_EQ(ports, std::vector<int>{25565});
    EXPECT_EQ(e.order, (std::vector<char>{'c', 'e'}));
    EXPECT_EQ(e.exits, std::vector<int>{3});
    ASSERT_EQ(e.crashes.size(), 1u);
    EXPECT_EQ(e.crashes[0].exitCode, 3);
    s->replayMissed();  // delivered once only
    EXPECT_EQ(e.exits.size(), 1u);
}

// A fresh report makes a crash of an exit with code 0. The start is 60 s ago and 2 s of grace are
// added, so the limit is 62 s: the report of 65 s is out, those of 30 s and 5 s are in, and the
// one of 5 s wins.
TEST(GameExit, NewestFreshGameReportIsUsedEvenAfterExitZero) {
    test::LaunchEnv env;
    Exit e;
    auto s = session(e);
    const fs::path reports = s->gameDir / "crash-reports";
    test::writeTextFile(reports / "crash-old.txt", "Description: old\n");
    setAge(reports / "crash-old.txt", std::chrono::seconds(65));  // before the start - 2 s
    test::writeTextFile(reports / "crash-a.txt", "Description: first\n");
    setAge(reports / "crash-a.txt", std::chrono::seconds(30));
    test::writeTextFile(reports / "crash-b.txt", "---- Minecraft Crash Report ----\nDescription:   Rendering overlay  \n"
                                                 "java.lang.Error: later line\n");
    setAge(reports / "crash-b.txt", std::chrono::seconds(5));
    // Written last, this file is the newest in the folder. By time alone it would win, so it is
    // its name that keeps it out.
    test::writeTextFile(reports / "notes.log", "Description: not a report\n");
    finish(e, 0);
    ASSERT_EQ(e.crashes.size(), 1u);
    EXPECT_EQ(e.order, (std::vector<char>{'c', 'e'}));
    const CrashInfo& c = e.crashes[0];
    EXPECT_TRUE(util::endsWith(c.relativePath, "_crash-b.txt")) << c.relativePath;
    // The crash file is a header, a blank line and the report byte for byte. The header's
    // description is trimmed, while the report's own line below keeps its spaces.
    EXPECT_EQ(util::readFile(c.file).value_or(""),
              "Description: Rendering overlay\nInstance: Survival\nInstanceId: inst1\nExit Code: 0\n\n"
              "---- Minecraft Crash Report ----\nDescription:   Rendering overlay  \njava.lang.Error: later line\n");
    // The excerpt comes from the report's text, without the header put before it in the crash
    // file.
    EXPECT_EQ(c.logExcerpt, "---- Minecraft Crash Report ----\nDescription:   Rendering overlay  \njava.lang.Error: later line\n");
}

TEST(GameExit, DescriptionFromLatestLogOrCode) {
    test::LaunchEnv env;
    {
        Exit e;
        auto s = session(e);
        // Trimmed, this line has 333 characters: 33 up to the x's and 300 of them. It stands
        // between two plain lines, so the description must be found by its content and not by its
        // place.
        const std::string longLine = "  java.lang.IllegalStateException: " + std::string(300, 'x') + "  ";
        test::writeTextFile(s->gameDir / "logs" / "latest.log", "first\n" + longLine + "\nlast line\n");
        finish(e, 1);
        ASSERT_EQ(e.crashes.size(), 1u);
        EXPECT_EQ(e.crashes[0].file.parent_path(), paths::logsDir() / "Survival");
        EXPECT_TRUE(util::endsWith(e.crashes[0].relativePath, "_log.txt"));
        // "Description: " takes 13 bytes and the text is cut at 160, so 33 characters of the
        // message and 127 x's remain.
        EXPECT_EQ(headerOf(e.crashes[0].file).substr(0, 13 + 160), "Description: " + util::trim(longLine).substr(0, 160));
        // Index 173 is 13 + 160: a line end there proves that nothing follows the cut.
        EXPECT_EQ(headerOf(e.crashes[0].file).substr(173, 1), "\n");
        // The cases below use the same game folder. With the log left in place they would take
        // their description from it and not from the exit code.
        fs::remove(s->gameDir / "logs" / "latest.log");
    }
    struct Case { int code; const char* description; };
    const Case cases[] = {
        {-1073741515, "Ошибка Java: отсутствует Visual C++ Runtime или не совпадает разрядность"},
        {-1073741701, "Ошибка Java: отсутствует Visual C++ Runtime или не совпадает разрядность"},
        {-1, "Игра завершилась с кодом -1"},
    };
    // No report, no log and no output: the exit code is the last source for the description. The
    // first two codes share one message, and -1 gets the general one with the number in it.
    for (const auto& c : cases) {
        Exit e;
        // With an empty name and an empty id, both header fields and the crash folder's name fall
        // back to Vanilla.
        session(e, "", "");
        finish(e, c.code);
        ASSERT_EQ(e.crashes.size(), 1u);
        EXPECT_EQ(e.crashes[0].instanceName, "Vanilla");
        // With no text to quote, the excerpt is the description itself, while the crash file ends
        // after the header's blank line.
        EXPECT_EQ(e.crashes[0].logExcerpt, c.description);
        EXPECT_EQ(util::readFile(e.crashes[0].file).value_or(""),
                  std::string("Description: ") + c.description + "\nInstance: Vanilla\nInstanceId: Vanilla\nExit Code: " +
                      std::to_string(c.code) + "\n\n");
    }
}

TEST(GameExit, ALogOlderThanTheStartIsNotThisRunsCrash) {
    test::LaunchEnv env;
    Exit e;
    auto s = session(e);
    const fs::path log = s->gameDir / "logs" / "latest.log";
    test::writeTextFile(log, "java.lang.IllegalStateException: yesterday's crash\n");
    // A day old against a start one minute ago, so the log is passed over although it holds an
    // exception line that would make a good description.
    setAge(log, std::chrono::hours(24));
    // These lines take the log's place as the crash text. The description comes from the second
    // one, which starts with "Error:", and the excerpt keeps both.
    s->onOutput("Unrecognized VM option 'NoSuchOption'");
    s->onOutput("Error: Could not create the Java Virtual Machine.");
    finish(e, 1);
    ASSERT_EQ(e.crashes.size(), 1u);
    EXPECT_EQ(e.crashes[0].logExcerpt,
              "Unrecognized VM option 'NoSuchOption'\nError: Could not create the Java Virtual Machine.\n");
    // rfind with position 0 looks at the very start alone, so a result of 0 means that the file
    // begins with this text.
    EXPECT_EQ(headerOf(e.crashes[0].file).rfind("Description: Error: Could not create the Java Virtual Machine.\n", 0), 0u);
}

// The log grows past 8 MiB and its telling line comes last, so a reader that kept the beginning
// would lose the error.
TEST(GameExit, ALargeLogGivesItsTailOnly) {
    test::LaunchEnv env;
    Exit e;
    auto s = session(e);
    std::string log;
    while (log.size() < (8u << 20)) log += "[12:00:00] [Render thread/INFO]: an ordinary line of a long session\n";
    log += "java.lang.OutOfMemoryError: the end of it\n";
    test::writeTextFile(s->gameDir / "logs" / "latest.log", log);
    finish(e, 1);
    ASSERT_EQ(e.crashes.size(), 1u);
    const std::string file = util::readFile(e.crashes[0].file).value_or("");
    // The limit is 1 MiB of log plus room for the header. The header here takes 106 bytes, well
    // within the 200.
    EXPECT_LE(file.size(), (1u << 20) + 200);
    EXPECT_TRUE(util::endsWith(file, "\n[12:00:00] [Render thread/INFO]: an ordinary line of a long session\n"
                                     "java.lang.OutOfMemoryError: the end of it\n"));
    // The header ends at the first blank line; the 2 steps over both line ends to the first byte
    // of the log's text.
    const std::size_t body = file.find("\n\n") + 2;
    EXPECT_EQ(file.compare(body, 11, "[12:00:00] "), 0);  // the tail starts at a line
    EXPECT_EQ(headerOf(e.crashes[0].file).rfind("Description: java.lang.OutOfMemoryError: the end of it\n", 0), 0u);
}

TEST(GameExit, ExcerptHoldsAtMost40Lines) {
    test::LaunchEnv env;
    // One count below the limit and one above it: 10 lines stay 10, and 100 are cut to 40.
    for (int count : {10, 100}) {
        Exit e;
        auto s = session(e);
        std::string log;
        for (int i = 0; i < count; ++i) log += "line " + std::to_string(i) + "\n";
        test::writeTextFile(s->gameDir / "logs" / "latest.log", log);
        finish(e, 2);
        ASSERT_EQ(e.crashes.size(), 1u);
        EXPECT_EQ(util::split(e.crashes[0].logExcerpt, '\n', true).size(), static_cast<std::size_t>(std::min(count, 40)));
    }
}

// The report the game's own output names is its crash, whichever is newest;
// a line naming any other file, or a chat line, names nothing.
TEST(GameExit, TheReportTheGameNamedIsItsOwn) {
    test::LaunchEnv env;
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // "@R/" stands for the crash-reports folder
        const char* used;                // the report's file name; "" : no report
    };
    // The lines go through onOutput one at a time, so the XML case also needs the session to keep
    // an event together over three calls. The relative path ends in a carriage return, which must
    // not become part of the file name.
    const Case cases[] = {
        {"the client's line", {"#@!@# Game crashed! Crash report saved to: #@!@# @R/crash-named.txt"}, "crash-named.txt"},
        {"a relative path", {"#@!@# Game crashed! Crash report saved to: #@!@# crash-reports/crash-named.txt\r"},
         "crash-named.txt"},
        {"the integrated server's message",
         {"[12:00:00] [Server thread/ERROR]: This crash report has been saved to: @R/crash-named.txt"},
         "crash-named.txt"},
        {"the same in an XML event",
         {"<log4j:Event logger=\"x\" timestamp=\"1\" level=\"ERROR\" thread=\"Server thread\">",
          "<log4j:Message><![CDATA[This crash report has been saved to: @R/crash-named.txt]]></log4j:Message>",
          "</log4j:Event>"},
         "crash-named.txt"},
        // the newest fresh report stands in for these: the game is alone in its folder
        {"a chat line", {"[12:00:00] [Render thread/INFO]: [CHAT] <G> This crash report has been saved to: @R/crash-named.txt"},
         "crash-newest.txt"},
        {"a file outside the folder", {"#@!@# Game crashed! Crash report saved to: #@!@# @R/../options.txt"}, "crash-newest.txt"},
        {"no .txt", {"#@!@# Game crashed! Crash report saved to: #@!@# @R/crash-named.log"}, "crash-newest.txt"},
        {"an old report", {"#@!@# Game crashed! Crash report saved to: #@!@# @R/crash-old.txt"}, "crash-newest.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exit e;
        auto s = session(e);
        const fs::path reports = s->gameDir / "crash-reports";
        // Crash files of the case before are removed, so the one checked below comes from this
        // case.
        fs::remove_all(paths::logsDir());
        test::writeTextFile(reports / "crash-named.txt", "Description: named\n");
        // 20 s against the 5 s of crash-newest.txt: by time the named report loses, so it can be
        // picked only because the output names it.
        setAge(reports / "crash-named.txt", std::chrono::seconds(20));
        // The files that must be refused do exist. This way a refusal comes from the rule on the
        // extension, age or folder and not from a missing file.
        test::writeTextFile(reports / "crash-named.log", "Description: named log\n");
        test::writeTextFile(reports / "crash-old.txt", "Description: old\n");
        setAge(reports / "crash-old.txt", std::chrono::seconds(65));
        test::writeTextFile(s->gameDir / "options.txt", "Description: options\n");
        test::writeTextFile(reports / "crash-newest.txt", "Description: newest\n");
        setAge(reports / "crash-newest.txt", std::chrono::seconds(5));
        // @R becomes the real folder, which differs from run to run. The relative path has no @R
        // and is passed on as it stands.
        for (const auto& line : c.lines) s->onOutput(util::replaceAll(line, "@R", util::pathToUtf8(reports)));
        // With code 0 the crash rests on the reports alone.
        finish(e, 0);
        ASSERT_EQ(e.crashes.size(), 1u);
        EXPECT_TRUE(util::endsWith(e.crashes[0].relativePath, std::string("_") + c.used)) << e.crashes[0].relativePath;
    }
}

// Two games of one folder: each one's crash comes from what it wrote. A game
// that ends well while the other crashed is shown nothing; the one that
// crashed gets its own report, or its own output, never the folder's
// latest.log that the other wrote.
TEST(GameExit, GamesSharingAFolderKeepToTheirOwn) {
    test::LaunchEnv env;
    for (bool report : {true, false}) {
        SCOPED_TRACE(report ? "with a report" : "without a report");
        fs::remove_all(paths::logsDir());
        Exit a, b;
        auto first = session(a);
        auto second = session(b);
        // Both games are registered before either of them ends, so the session can tell that its
        // folder is shared and that a file's time does not say whose it is.
        SessionRegistry::instance().enterFolder(first);
        SessionRegistry::instance().enterFolder(second);
        // The text marks the log as the first game's. If it turns up in the second game's crash
        // file, the shared log was used.
        test::writeTextFile(first->gameDir / "logs" / "latest.log", "java.lang.Error: the first game's own error\n");
        const fs::path reports = second->gameDir / "crash-reports";
        // The report is written in both rounds. In the second round no output line names it, and
        // though it is fresh the crash must then be built from the output, as the _log.txt ending
        // below shows.
        test::writeTextFile(reports / "crash-second.txt", "Description: the second's crash\n");
        if (report)
            second->onOutput("#@!@# Game crashed! Crash report saved to: #@!@# " +
                             util::pathToUtf8(reports / "crash-second.txt"));
        second->onOutput("Exception in thread \"main\" java.lang.Error: the second game's output");
        finish(b, report ? -1 : 3);
        ASSERT_EQ(b.crashes.size(), 1u);
        const std::string text = util::readFile(b.crashes[0].file).value_or("");
        EXPECT_EQ(text.find("the first game's"), std::string::npos) << text;
        if (report) {
            EXPECT_TRUE(util::endsWith(b.crashes[0].relativePath, "_crash-second.txt")) << b.crashes[0].relativePath;
            EXPECT_EQ(headerOf(b.crashes[0].file).rfind("Description: the second's crash\n", 0), 0u);
        } else {
            EXPECT_TRUE(util::endsWith(b.crashes[0].relativePath, "_log.txt")) << b.crashes[0].relativePath;
            EXPECT_NE(b.crashes[0].logExcerpt.find("the second game's output"), std::string::npos);
        }

        // The other game's fresh report still lies in the folder. A game alone there would be
        // given it even after code 0, but this one shared the folder and did not name it.
        finish(a, 0);
        EXPECT_TRUE(a.crashes.empty());
        EXPECT_EQ(a.exits, std::vector<int>{0});
        fs::remove_all(reports);
    }
}

// A report of the folder's previous game, written just before this one
// started, is that game's, though it lies within the start's grace time.
TEST(GameExit, TheGameBeforesReportIsNotThisOnes) {
    test::LaunchEnv env;
    // The launcher's time stands still unless the test moves it, so the distances between report,
    // end and next start are exact.
    test::FakeClock clock(util::nowMs());
    Exit before, after;
    auto earlier = session(before);
    // Replaces the start of a minute ago set by session() with the fake clock's present time.
    earlier->stampStart();
    SessionRegistry::instance().enterFolder(earlier);
    const fs::path report = earlier->gameDir / "crash-reports" / "crash-earlier.txt";
    test::writeTextFile(report, "Description: the earlier game's crash\n");
    // written half a second before the earlier game ended, whatever the machine's pace
    fs::last_write_time(report, std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
                                    std::chrono::milliseconds(clock.now() - 500))));
    earlier->onOutput("#@!@# Game crashed! Crash report saved to: #@!@# " + util::pathToUtf8(report));
    finish(before, -1);
    ASSERT_EQ(before.crashes.size(), 1u);

    // With T as the fake time at the beginning, the report is dated T - 500 and the later game
    // starts at T + 500. The gap of 1000 ms lies within the 2 s of grace, so the time alone would
    // give the report to the later game.
    clock.advance(500);
    auto later = session(after);
    later->stampStart();
    SessionRegistry::instance().enterFolder(later);
    finish(after, 0);
    EXPECT_TRUE(after.crashes.empty());
}

// The wall clock may move during a session (a dual boot's local-time clock
// moves hours, a time sync): the game's reports and log are told by what the
// folder held at the start, not by their times.
TEST(GameExit, TheClockMovingDoesNotHideTheGamesReport) {
    test::LaunchEnv env;
    // Three hours, or 10,800,000 ms, each way. A start moved ahead makes this run's files look too
    // old; a start moved back makes the files of before look fresh.
    for (const std::int64_t shift : {3 * 3600 * 1000LL, -3 * 3600 * 1000LL}) {
        SCOPED_TRACE(shift);
        for (const bool withReport : {true, false}) {
            SCOPED_TRACE(withReport);
            Exit e;
            auto s = session(e);
            const fs::path reports = s->gameDir / "crash-reports";
            const fs::path log = s->gameDir / "logs" / "latest.log";
            fs::remove_all(paths::logsDir());
            // The folder begins empty in each round, so what stampStart() finds there is just the
            // two files written next.
            fs::remove_all(s->gameDir);
            // These two files must be written before stampStart(), which takes note of what the
            // folder holds. Written after it, they would count as this run's.
            test::writeTextFile(reports / "crash-before.txt", "Description: a report of before\n");
            test::writeTextFile(log, "an earlier run's log\n");
            {
                // the launcher's clock says the start was hours away from the files' times
                test::FakeClock clock(util::nowMs() + shift);
                s->stampStart();
            }
            if (withReport) test::writeTextFile(reports / "crash-during.txt", "Description: this run's crash\n");
            // The same path as the earlier log with new content: the file was there at the start,
            // so it counts as this run's because it has changed since.
            test::writeTextFile(log, "this run's log\njava.lang.Error: this run\n");
            // the report of before, untouched, stays out whatever the clock says of its time
            finish(e, 1);
            ASSERT_EQ(e.crashes.size(), 1u);
            const CrashInfo& c = e.crashes[0];
            if (withReport) {
                EXPECT_TRUE(util::endsWith(c.relativePath, "_crash-during.txt")) << c.relativePath;
            } else {
                // no report: this run's log, never the launcher's lines nor the report of before
                EXPECT_TRUE(util::endsWith(c.relativePath, "_log.txt")) << c.relativePath;
                EXPECT_NE(c.logExcerpt.find("java.lang.Error: this run"), std::string::npos) << c.logExcerpt;
            }
        }
    }
}

TEST(CrashFolders, NamesNeverLeaveLogs) {
    // An empty name becomes Vanilla and a name of dots alone becomes unnamed. Separators and
    // characters such as the colon turn into underscores, after which the dots inside "a_.._b"
    // can't lead up a folder. Letters outside ASCII stay.
    const std::pair<const char*, const char*> cases[] = {
        {"", "Vanilla"}, {".", "unnamed"}, {"..", "unnamed"}, {"...", "unnamed"}, {"a/../b", "a_.._b"},
        {"Моя сборка", "Моя сборка"}, {"x:y?", "x_y_"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(crashFolderName(in), out) << in;

    test::LaunchEnv env;
    Exit e;
    // The same rule through a whole crash: used as it is, this name would put the file into the
    // parent of the logs folder.
    session(e, "..");
    finish(e, 1);
    ASSERT_EQ(e.crashes.size(), 1u);
    EXPECT_EQ(e.crashes[0].file.parent_path(), paths::logsDir() / "unnamed");
}

TEST(CrashList, ReadsHeadersNewestFirstAndClears) {
    test::LaunchEnv env;
    const fs::path logs = paths::logsDir();
    // The header names InstanceId twice, and the later line wins, so the entry's id is "two".
    test::writeTextFile(logs / "A" / "crash_1_log.txt",
                        "Description: boom\nInstance: A\nInstanceId: one\nInstanceId: two\n\nbody");
    setAge(logs / "A" / "crash_1_log.txt", std::chrono::seconds(100));
    test::writeTextFile(logs / "B" / "crash_2_log.txt", "no header\n");
    setAge(logs / "B" / "crash_2_log.txt", std::chrono::seconds(10));
    // Has a description line but not the name of a crash file, so the list below holds two entries
    // and not three.
    test::writeTextFile(logs / "B" / "other.log", "Description: x\n");
    const auto list = listCrashReports();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].relativePath, "B/crash_2_log.txt");
    EXPECT_EQ(list[0].description, "Неизвестная ошибка");
    EXPECT_EQ(list[0].instanceName, "Vanilla");
    EXPECT_EQ(list[0].size, 10);
    EXPECT_EQ(list[1].description, "boom");
    EXPECT_EQ(list[1].instanceName, "A");
    EXPECT_EQ(list[1].instanceId, "two");
    EXPECT_GT(list[0].modifiedMs, list[1].modifiedMs);

    clearCrashLogs();
    // Clearing empties the logs folder of crash files but leaves the folder itself in place.
    EXPECT_TRUE(fs::is_directory(logs));
    EXPECT_TRUE(listCrashReports().empty());
}

} // namespace
} // namespace mc
