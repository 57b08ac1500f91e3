// The whole launch against the fixture publisher, a fixture Java runtime that
// hands over to the machine's JDK, the fake backend and the stand-in game.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include "accounts/accounts_test_util.h"
#include "accounts/profile_store.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/offline_uuid.h"
#include "core/files/paths.h"
#include "core/files/process.h"
#include "core/files/settings.h"
#include "install/manifest.h"
#include "install/version_files.h"
#include "instances/instance_store.h"
#include "launch/arg_file.h"
#include "launch/command_line.h"
#include "launch/game_session.h"
#include "launch/launch_game.h"
#include "launch/prepare.h"
#include "launch/session_registry.h"
#include "launch/stats_store.h"
#include "online/backend_skins.h"
#include "launch_fixture.h"
#include "launch_test_util.h"
#include "support/closed_port.h"
#include "support/fake_backend.h"
#include "support/fixture_publisher.h"
#include "support/full_disk.h"
#include "support/java_fixtures.h"
#include "support/scoped_env.h"
#include "support/skin_images.h"
#include "support/stand_in_game.h"

using mc::test::ScopedEnv;

namespace mc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPng = test::encodePng(test::syntheticSkin());

// A variable of the environment the games inherit, while alive.
// What the application hears of one session, on the drained main queue.
struct Heard {
    std::vector<int> exits;
    std::vector<int> lanPorts;
    int lanClosed = 0;
    std::vector<CrashInfo> crashes;

    void attach(GameSession& s) {
        s.onExit = [this](int code) { exits.push_back(code); };
        s.onLanPort = [this](int port) { lanPorts.push_back(port); };
        s.onLanClosed = [this] { ++lanClosed; };
        s.onCrash = [this](const CrashInfo& c) { crashes.push_back(c); };
    }
};

std::vector<std::string> texts(const GameSession& s) {
    std::vector<std::string> out;
    for (const auto& line : s.lines(0)) out.push_back(line.text);
    return out;
}

bool hasLine(const GameSession& s, const std::string& part) {
    for (const auto& t : texts(s))
        if (t.find(part) != std::string::npos) return true;
    return false;
}

std::vector<fs::path> crashFiles() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(paths::logsDir(), ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out.push_back(it->path());
    return out;
}

class LaunchGame : public test::LaunchFixture {
protected:
    std::shared_ptr<GameSession> start(const LaunchRequest& r, Heard& heard) {
        Job job("launch");
        auto s = launchGame(r, job);
        EXPECT_EQ(job.status(), "Запуск игры…");
        EXPECT_EQ(job.progress(), 1.0f);
        heard.attach(*s);
        return s;
    }

    static bool waitExit(Heard& heard, std::size_t count = 1) {
        return test::drainMainUntil([&] { return heard.exits.size() >= count; }, 60s);
    }
};

#define NEED_GAME()                                          \
    do {                                                     \
        if (!needGame()) GTEST_SKIP() << "no JDK on PATH";   \
    } while (0)

TEST_F(LaunchGame, NormalStartGivesTheGameItsIdentityFolderAndClassPath) {
    NEED_GAME();
    accounts_test::EnvOverride classpath("CLASSPATH", "/launcher/own/classpath.jar");
    const Instance inst = standInInstance("normal");
    Heard heard;
    auto s = start(requestFor(inst), heard);
    ASSERT_TRUE(waitExit(heard));
    EXPECT_EQ(heard.exits, std::vector<int>{0});
    EXPECT_TRUE(heard.crashes.empty());
    EXPECT_TRUE(crashFiles().empty());

    const fs::path gameDir = paths::instanceDir(inst.id);
    auto rec = test::readStandInRecord(gameDir);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->after("--username"), "Steve");
    EXPECT_EQ(rec->after("--uuid"), util::offlineUuid("Steve", false));
    EXPECT_EQ(rec->after("--gameDir"), util::pathToUtf8(gameDir));
    EXPECT_EQ(rec->after("--version"), test::StandInVersion::kVersion);
    EXPECT_EQ(rec->values["cwd"], util::pathToUtf8(gameDir));
    EXPECT_EQ(rec->values["env.CLASSPATH"], "null");  // not inherited
    EXPECT_EQ(rec->values["mode"], "normal");
    EXPECT_EQ(rec->values["rule.linux"], "true");
    EXPECT_EQ(rec->values["rule.windows"], "null");
    const auto cp = util::split(rec->values["classpath"], ':', false);
    ASSERT_FALSE(cp.empty());
    EXPECT_EQ(cp.back(), util::pathToUtf8(versions::versionJarPath(test::StandInVersion::kVersion)));
    EXPECT_NE(rec->values["classpath"].find(game->libraryPath), std::string::npos);
    const fs::path natives = util::utf8ToPath(rec->values["library.path"]);
    EXPECT_EQ(util::readFile(natives / test::StandInVersion::kNativeName), game->nativeBytes);
    EXPECT_EQ(util::readFile(util::utf8ToPath(rec->values["log.config"])), pub.loggingXml);

    // the game got the real token; everything shown or stored has it masked
    const std::string token = rec->after("--accessToken");
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(s->commandLine.find(token), std::string::npos);
    EXPECT_NE(s->commandLine.find("--accessToken ********"), std::string::npos);
    EXPECT_EQ(util::readFile(paths::dataDir() / "last_launch_args.txt"), s->commandLine);
    for (const auto& t : texts(*s)) EXPECT_EQ(t.find(token), std::string::npos) << t;

    // session record and output, launcher lines first
    EXPECT_EQ(s->instanceId, inst.id);
    EXPECT_EQ(s->instanceName, "Stand-in");  // the request left it empty
    EXPECT_EQ(s->versionId, test::StandInVersion::kVersion);
    EXPECT_EQ(s->playerName, "Steve");
    EXPECT_EQ(s->state.load(), GameSession::Exited);
    const auto lines = s->lines(0);
    ASSERT_GE(lines.size(), 4u);
    const fs::path javaExe = paths::runtimeDir() / test::StandInVersion::kJavaComponent / "bin" / "java";
    EXPECT_EQ(lines[0].text, "[Olvane] Java " + std::to_string(test::machineJava()->major) +
                                 " (mojang): " + util::pathToUtf8(javaExe));
    EXPECT_EQ(lines[1].text, "[Olvane] Запуск fx-standin в " + util::pathToUtf8(gameDir));
    EXPECT_TRUE(hasLine(*s, "[main/INFO]: Setting user: Steve"));
    bool warning = false;
    for (const auto& l : lines)
        if (l.text.find("Stand-in warning on stderr") != std::string::npos) warning = l.kind == OutputWarning;
    EXPECT_TRUE(warning);

    // the private argument file is gone, the instance was played, the session registered
    std::error_code ec;
    for (fs::directory_iterator it(paths::tempDir(), ec), end; !ec && it != end; it.increment(ec))
        EXPECT_NE(it->path().extension(), ".args") << it->path();
    EXPECT_GT(InstanceStore::instance().get(inst.id)->lastPlayed, 0);
    EXPECT_EQ(SessionRegistry::instance().latest(), s);

    // everything came from the loopback fixtures
    EXPECT_EQ(pub.server().hits(test::StandInVersion::kClientJarPath), 1u);
    EXPECT_EQ(pub.server().hits("/mc/game/version_manifest_v2.json"), 1u);
    EXPECT_GE(java.indexHits(), 1u);
    EXPECT_GE(backend.hits("/api/skin/info") + backend.hits("/api/skin/raw/Steve"), 1u);
    const std::string log = env.readLog();
    for (auto at = log.find("://"); at != std::string::npos; at = log.find("://", at + 3))
        EXPECT_EQ(log.compare(at + 3, 9, "127.0.0.1"), 0) << log.substr(at, 60);
}

TEST_F(LaunchGame, MicrosoftPlayerSkipsSkinAndAgent) {
    NEED_GAME();
    Profile ms;
    ms.name = "Old Name";
    ms.type = "microsoft";
    ms.uuid = "00000000000000000000000000000001";
    const std::string token = "ms-access-token-0123456789abcdef";
    ms.authData = {{"name", "MsPlayer"},
                   {"uuid", "0123456789abcdef0123456789abcdef"},
                   {"access_token", token},
                   {"meta", {{"exp", util::nowMs() + 86400000}, {"xuid", "2535"}}}};
    ms = ProfileStore::instance().upsert(ms);
    const Instance inst = standInInstance("normal");
    const fs::path pack = paths::instanceDir(inst.id) / "resourcepacks" / "Olvane_Skins" / "pack.mcmeta";
    test::writeTextFile(pack, "{}");
    LaunchRequest r = requestFor(inst);
    r.profileId = ms.id;
    Heard heard;
    auto s = start(r, heard);
    ASSERT_TRUE(waitExit(heard));
    auto rec = test::readStandInRecord(paths::instanceDir(inst.id));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->after("--username"), "MsPlayer");
    EXPECT_EQ(rec->after("--uuid"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(rec->after("--accessToken"), token);
    EXPECT_EQ(rec->after("--userType"), "msa");
    EXPECT_EQ(s->commandLine.find(token), std::string::npos);
    EXPECT_TRUE(fs::exists(pack));               // an earlier pack stays
    EXPECT_TRUE(backend.requests().empty());     // no skin sync, no agent probe
    EXPECT_EQ(s->playerName, "MsPlayer");
}

TEST_F(LaunchGame, OutputModesReachTheSession) {
    NEED_GAME();
    struct Case {
        std::string mode;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"xml", {"[Render thread/INFO]: Backend library: stand-in", "[Server thread/WARN]: first part", "second part"}},
        {"text", {"Привет, мир", "Привет"}},
        {"longline", {"After the long line"}},
    };
    for (const auto& c : cases) {
        const Instance inst = standInInstance(c.mode, "Mode " + c.mode);
        Heard heard;
        auto s = start(requestFor(inst), heard);
        ASSERT_TRUE(waitExit(heard)) << c.mode;
        EXPECT_EQ(heard.exits, std::vector<int>{0}) << c.mode;
        for (const auto& e : c.expected) EXPECT_TRUE(hasLine(*s, e)) << c.mode << ": " << e;
        if (c.mode == "text") {
            // the CP1251 line is read as such, not shown as broken bytes
            bool exact = false;
            for (const auto& t : texts(*s)) exact = exact || t == "Привет";
            EXPECT_TRUE(exact);
        }
        if (c.mode == "longline") {
            bool cut = false;
            for (const auto& t : texts(*s))
                cut = cut || (t[0] == 'a' && t.size() <= GameSession::kMaxLineBytes + 64 &&
                              t.find("[cut: the line had") != std::string::npos);
            EXPECT_TRUE(cut);
        }
    }
}

TEST_F(LaunchGame, LanWorldPortIsThePrintedOne) {
    NEED_GAME();
    // the stand-in prints, after the real announcement, what guests can make
    // a game print: a chat echo, an emote, unsigned chat, a whisper naming
    // another port, and a chat echo saying "stopping server". Around them a
    // port this test listens on, named as the game names its own, the
    // game's port with a leading zero, and a second socket of the game's
    // announced while the world is open: only the world's port counts.
    const int foreignFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in foreignAddr{};
    foreignAddr.sin_family = AF_INET;
    foreignAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t foreignLen = sizeof foreignAddr;
    ASSERT_EQ(::bind(foreignFd, reinterpret_cast<sockaddr*>(&foreignAddr), sizeof foreignAddr), 0);
    ASSERT_EQ(::listen(foreignFd, 4), 0);
    ASSERT_EQ(::getsockname(foreignFd, reinterpret_cast<sockaddr*>(&foreignAddr), &foreignLen), 0);
    const int foreign = ntohs(foreignAddr.sin_port);
    for (const std::string layout : {"plain", "xml"}) {
        Instance inst = standInInstance("lan", "LAN " + layout);
        inst.jvmArgs += " -Dstandin.foreign=" + std::to_string(foreign);
        if (layout == "xml") inst.jvmArgs += " -Dstandin.log=xml";
        InstanceStore::instance().update(inst);
        Heard heard;
        auto s = start(requestFor(inst), heard);
        ASSERT_TRUE(test::drainMainUntil([&] { return hasLine(*s, "Guest messages done"); }, 60s)) << layout;
        drainMainThread();
        std::vector<int> printedPorts;
        for (const auto& t : texts(*s))
            if (auto at = t.find("]: Started serving on "); at != std::string::npos)
                printedPorts.push_back(std::stoi(t.substr(at + 22)));
        // the foreign port, the world's, the game's second socket
        ASSERT_EQ(printedPorts.size(), 3u) << layout;
        EXPECT_EQ(printedPorts[0], foreign) << layout;
        const int printed = printedPorts[1];
        EXPECT_NE(printedPorts[2], printed) << layout;
        EXPECT_EQ(heard.lanPorts, std::vector<int>{printed}) << layout;
        EXPECT_EQ(s->lanPort(), printed) << layout;
        EXPECT_EQ(heard.lanClosed, 0) << layout;

        // a real listening socket
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(printed));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);

        test::writeTextFile(paths::instanceDir(inst.id) / "standin-stop", "");
        ASSERT_TRUE(waitExit(heard)) << layout;
        EXPECT_EQ(heard.exits, std::vector<int>{0});
        EXPECT_EQ(heard.lanClosed, 1) << layout;
        EXPECT_EQ(heard.lanPorts, std::vector<int>{printed}) << layout;
    }
    ::close(foreignFd);
}

TEST_F(LaunchGame, ServerTimeIsBooked) {
    NEED_GAME();
    const Instance inst = standInInstance("server");
    Heard heard;
    auto s = start(requestFor(inst), heard);
    ASSERT_TRUE(waitExit(heard));
    EXPECT_EQ(heard.exits, std::vector<int>{0});
    const auto stats = StatsStore::instance().read();
    ASSERT_TRUE(stats["servers"].contains("127.0.0.1")) << stats.dump();
    EXPECT_GE(stats["servers"]["127.0.0.1"].get<std::int64_t>(), 1);
    EXPECT_GE(stats["profiles"][steve.id]["servers"]["127.0.0.1"].get<std::int64_t>(), 1);
}

TEST_F(LaunchGame, CrashesLeaveACrashFileAndInformation) {
    NEED_GAME();
    struct Case {
        std::string mode;
        int code;
        std::string inExcerpt;
        std::string description;
    };
    for (const Case& c : {Case{"crash", 255, "---- Minecraft Crash Report ----", "Stand-in crash"},
                          Case{"exit3", 3, "stand-in latest.log", ""}}) {
        const Instance inst = standInInstance(c.mode, "Crash " + c.mode);
        Heard heard;
        auto s = start(requestFor(inst), heard);
        ASSERT_TRUE(waitExit(heard)) << c.mode;
        EXPECT_EQ(heard.exits, std::vector<int>{c.code}) << c.mode;
        ASSERT_EQ(heard.crashes.size(), 1u) << c.mode;
        const CrashInfo& info = heard.crashes[0];
        EXPECT_EQ(info.exitCode, c.code);
        EXPECT_EQ(info.instanceName, "Crash " + c.mode);
        EXPECT_NE(info.logExcerpt.find(c.inExcerpt), std::string::npos) << info.logExcerpt;
        const auto file = util::readFile(info.file);
        ASSERT_TRUE(file) << info.file;
        if (!c.description.empty()) {
            EXPECT_TRUE(util::startsWith(*file, "Description: " + c.description + "\n")) << *file;
        }
        EXPECT_NE(file->find("Exit Code: " + std::to_string(c.code) + "\n"), std::string::npos);
    }
}

TEST_F(LaunchGame, AGameFailingBeforeItsLogShowsItsOwnOutput) {
    // yesterday's log of the same instance is not this run's crash text
    NEED_GAME();
    const Instance inst = standInInstance("normal", "Bad option");
    Instance changed = inst;
    changed.jvmArgs = "-XX:+NoSuchOptionAnywhere";
    InstanceStore::instance().update(changed);
    const fs::path log = paths::instanceDir(inst.id) / "logs" / "latest.log";
    test::writeTextFile(log, "[00:00:00] [main/ERROR]: java.lang.Error: yesterday's crash\n");
    fs::last_write_time(log, fs::file_time_type::clock::now() - 24h);
    Heard heard;
    auto s = start(requestFor(inst), heard);
    ASSERT_TRUE(waitExit(heard));
    EXPECT_NE(heard.exits, std::vector<int>{0});
    ASSERT_EQ(heard.crashes.size(), 1u);
    const std::string text = util::readFile(heard.crashes[0].file).value_or("");
    EXPECT_NE(heard.crashes[0].logExcerpt.find("NoSuchOptionAnywhere"), std::string::npos) << heard.crashes[0].logExcerpt;
    EXPECT_EQ(text.find("yesterday"), std::string::npos) << text;
}

TEST_F(LaunchGame, WithJdkJavaOptionsFiftyLaunchesInARowAllStart) {
    // The Java launcher prints its note on the variable before it reads the
    // argument file: the file must outlive that line.
    NEED_GAME();
    ScopedEnv options("JDK_JAVA_OPTIONS", "-Dstandin.jdk.options=1");
    const Instance inst = standInInstance("normal");
    for (int i = 0; i < 50; ++i) {
        Heard heard;
        auto s = start(requestFor(inst), heard);
        ASSERT_TRUE(waitExit(heard)) << i;
        std::string output;
        for (const auto& t : texts(*s)) output += t + "\n";
        ASSERT_EQ(heard.exits, std::vector<int>{0}) << "launch " << i << ":\n" << output;
        EXPECT_TRUE(hasLine(*s, "NOTE: Picked up JDK_JAVA_OPTIONS")) << output;
        EXPECT_TRUE(hasLine(*s, "Setting user: Steve")) << output;
        EXPECT_FALSE(fs::exists(s->argFile)) << i;
    }
}

TEST_F(LaunchGame, TheArgumentFileOutlivesTheLoaderAndAWrapper) {
    // Steam starts every program with an LD_PRELOAD the loader may not be able
    // to load: it complains before anything else runs. A custom Java may be a
    // script that prints a line and runs Java as its child. Neither line means
    // the Java launcher has read its argument file.
    NEED_GAME();
    const auto jdk = test::machineJava();
    const std::string java = util::pathToUtf8(jdk->home / "bin" / "java");
    const fs::path wrapper = env.data() / "wrapper" / "java";
    test::writeTextFile(wrapper, "#!/bin/sh\necho 'Starting the game through a wrapper'\n'" + java + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    // launch scripts often ask Java for its version before they start the game
    const fs::path asking = env.data() / "asking" / "java";
    test::writeTextFile(asking, "#!/bin/sh\n'" + java + "' -version 2>&1 | sed 's/^/Wrapper found: /'\nexec '" + java +
                                    "' \"$@\"\n");
    fs::permissions(asking, fs::perms::owner_all);
    struct Case {
        const char* name;
        bool preload;
        fs::path customJava;
        const char* firstLine;
    };
    for (const Case& c : {Case{"LD_PRELOAD", true, {}, "cannot be preloaded"},
                          Case{"wrapper", false, wrapper, "Starting the game through a wrapper"},
                          Case{"java -version first", false, asking, "Wrapper found: "}}) {
        Instance inst = standInInstance("normal", c.name);
        if (!c.customJava.empty()) {
            inst.javaPath = util::pathToUtf8(c.customJava);
            InstanceStore::instance().update(inst);
        }
        std::optional<ScopedEnv> preload;
        if (c.preload) preload.emplace("LD_PRELOAD", "/no/such/steam/ubuntu12_64/gameoverlayrenderer.so");
        int started = 0;
        for (int i = 0; i < 10; ++i) {
            Heard heard;
            auto s = start(requestFor(inst), heard);
            EXPECT_FALSE(s->argFile.empty());
            ASSERT_TRUE(waitExit(heard)) << c.name << " " << i;
            std::string output;
            for (const auto& t : texts(*s)) output += t + "\n";
            EXPECT_EQ(heard.exits, std::vector<int>{0}) << c.name << " launch " << i << ":\n" << output;
            EXPECT_TRUE(hasLine(*s, c.firstLine)) << output;
            started += hasLine(*s, "Setting user: Steve");
            EXPECT_FALSE(fs::exists(s->argFile)) << i;
        }
        EXPECT_EQ(started, 10) << c.name;
    }
}

// Only a JVM given the argument file counts, wherever it runs in the game's
// process tree; a JVM the tree runs without it does not.
TEST(ArgFileJvm, OnlyAJvmGivenTheFileCounts) {
    auto jdk = test::machineJava();
    if (!jdk) GTEST_SKIP() << "no JDK on PATH";
    test::TempDir dir;
    const std::string java = util::pathToUtf8(jdk->home / "bin" / "java");
    const fs::path jar = dir / "standin.jar";
    test::writeTextFile(jar, test::standInJar(*jdk));
    const std::vector<std::string> game = {"-Dstandin.mode=hang", "-cp", util::pathToUtf8(jar),
                                           test::StandInVersion::kMainClass, "--gameDir", util::pathToUtf8(dir.path())};
    const fs::path file = argfile::folder() / ("launch-jvm-" + argfile::uniqueTag() + ".args");
    std::string text;
    for (const auto& a : game) text += argFileLine(a, false);
    ASSERT_TRUE(argfile::write(file, text));
    std::string direct;
    for (const auto& a : game) direct += " '" + a + "'";
    const std::string given = " '@" + util::pathToUtf8(file) + "'";
    struct Case {
        const char* name;
        std::string script;
        bool jvm;
    };
    const Case cases[] = {
        {"java given the file", "exec '" + java + "'" + given, true},
        {"java given the file as a wrapper's child", "echo wrapper; '" + java + "'" + given + "; exit 0", true},
        {"a child in a session of its own",
         "setsid sh -c \"exec '" + java + "'" + given + "\" & echo child $!; wait; exit 0", true},
        {"a JVM without the file", "exec '" + java + "'" + direct, false},
        {"no java", "echo wrapper; sleep 60", false},
    };
    for (const auto& c : cases) {
        Process p;
        std::atomic<bool> hanging{false};
        std::atomic<int> child{0};
        p.onLine = [&](std::string_view line) {
            if (line.find("Hanging") != std::string_view::npos) hanging = true;
            if (line.starts_with("child ")) child = std::atoi(std::string(line.substr(6)).c_str());
        };
        std::string error;
        Process::Options opt;
        opt.exe = "/bin/sh";
        opt.args = {"-c", c.script};
        ASSERT_TRUE(p.start(opt, &error)) << error;
        const int pid = static_cast<int>(p.pid());
        if (c.name != std::string("no java")) {
            // the stand-in's log line comes once the JVM runs its code
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (!hanging && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(hanging) << c.name;
        } else {
            std::this_thread::sleep_for(200ms);
            ASSERT_TRUE(p.running());
        }
        EXPECT_EQ(argfile::jvmLoaded(pid, file), c.jvm) << c.name;
        // a child in a session of its own is out of the group the kill reaches
        if (child > 0) ::kill(child, SIGKILL);
        p.kill();
        p.wait();
    }
    fs::remove(file);
}

// While no JVM comes, the tree is looked at ever less often: a wrapper that
// waits costs next to nothing, and the file stays for the JVM that comes late.
TEST(ArgFileJvm, TheTreeIsLookedAtLessAndLessOften) {
    const fs::path file = argfile::folder() / ("launch-rate-" + argfile::uniqueTag() + ".args");
    ASSERT_TRUE(argfile::write(file, "\"x\"\n"));
    Process p;
    std::string error;
    Process::Options opt;
    opt.exe = "/bin/sh";
    opt.args = {"-c", "sleep 60"};
    ASSERT_TRUE(p.start(opt, &error)) << error;
    {
        argfile::PendingRemoval removal(file, 60s);
        removal.watch(static_cast<int>(p.pid()));
        std::this_thread::sleep_for(3s);
        // 25, 50, 100 ... 1000 ms: about 7 looks in 3 s; every 25 ms would be 120
        EXPECT_LE(removal.looks(), 10);
        EXPECT_TRUE(fs::exists(file));
    }
    EXPECT_FALSE(fs::exists(file));  // removed at the latest with its owner
    p.kill();
    p.wait();
}

// A boot-class launch names no process to watch: the removal sleeps until the
// game's first line or its end (remove()), never waking on a timer meanwhile.
TEST(ArgFileJvm, WithoutAWatchedProcessNothingWakesUntilTheEnd) {
    const fs::path file = argfile::folder() / ("launch-boot-" + argfile::uniqueTag() + ".args");
    ASSERT_TRUE(argfile::write(file, "\"x\"\n"));
    argfile::PendingRemoval removal(file, 300s);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(removal.wakes(), 0);  // every 25 ms would be 40
    EXPECT_EQ(removal.looks(), 0);
    EXPECT_TRUE(fs::exists(file));
    removal.remove();
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(LaunchGame, TwoGamesRunAtOnceAndAKillEndsOnlyOne) {
    NEED_GAME();
    const Instance a = standInInstance("hang", "Hang A");
    const Instance b = standInInstance("hang", "Hang B");
    Heard heardA, heardB;
    auto sa = start(requestFor(a), heardA);
    auto sb = start(requestFor(b), heardB);
    ASSERT_TRUE(test::drainMainUntil([&] { return hasLine(*sa, "Hanging") && hasLine(*sb, "Hanging"); }, 60s));

    // the token never shows in the running game's command line
    auto rec = test::readStandInRecord(paths::instanceDir(a.id));
    ASSERT_TRUE(rec);
    const std::string token = rec->after("--accessToken");
    ASSERT_FALSE(token.empty());
    auto cmdline = util::readFile("/proc/" + std::to_string(sa->process->pid()) + "/cmdline");
    ASSERT_TRUE(cmdline);
    EXPECT_EQ(cmdline->find(token), std::string::npos);
    EXPECT_NE(cmdline->find(std::string("\0@", 2)), std::string::npos);  // an argument file was used

    sa->kill();
    ASSERT_TRUE(waitExit(heardA));
    EXPECT_EQ(heardA.exits, std::vector<int>{1});
    EXPECT_TRUE(heardA.crashes.empty());
    EXPECT_TRUE(crashFiles().empty());
    EXPECT_TRUE(heardB.exits.empty());
    EXPECT_EQ(sb->state.load(), GameSession::Running);

    sb->kill();
    ASSERT_TRUE(waitExit(heardB));
    EXPECT_EQ(heardB.exits, std::vector<int>{1});
    EXPECT_TRUE(crashFiles().empty());
}

// Two games of one instance: the one that crashed gets its own report or its
// own output; the one that ends with 0 meanwhile is shown nothing, and the
// folder's latest.log (the other game's) is nobody's crash text.
TEST_F(LaunchGame, TwoGamesOfOneInstanceEachGetOnlyTheirOwnCrash) {
    NEED_GAME();
    for (const std::string second : {"crash", "exit3"}) {
        SCOPED_TRACE(second);
        const Instance inst = standInInstance("pair -Dstandin.second=" + second, "Pair " + second);
        Heard heardA, heardB;
        auto a = start(requestFor(inst), heardA);
        ASSERT_TRUE(test::drainMainUntil([&] { return hasLine(*a, "First of the pair"); }, 60s));
        auto b = start(requestFor(inst), heardB);
        ASSERT_TRUE(waitExit(heardB));
        EXPECT_TRUE(hasLine(*b, "Second of the pair"));
        test::writeTextFile(paths::instanceDir(inst.id) / "standin-stop", "");
        ASSERT_TRUE(waitExit(heardA));

        EXPECT_EQ(heardA.exits, std::vector<int>{0});
        EXPECT_TRUE(heardA.crashes.empty());
        ASSERT_EQ(heardB.crashes.size(), 1u);
        const CrashInfo& crash = heardB.crashes[0];
        const std::string text = util::readFile(crash.file).value_or("");
        EXPECT_EQ(text.find("the first game's"), std::string::npos) << text;
        EXPECT_EQ(crash.logExcerpt.find("the first game's"), std::string::npos) << crash.logExcerpt;
        if (second == "crash") {
            EXPECT_TRUE(util::endsWith(crash.relativePath, "-client.txt")) << crash.relativePath;
            EXPECT_TRUE(util::startsWith(text, "Description: Stand-in crash\n")) << text;
        } else {
            EXPECT_NE(crash.logExcerpt.find("Stopping with code 3"), std::string::npos) << crash.logExcerpt;
        }
        std::size_t files = 0;
        for (const auto& f : crashFiles()) files += f.parent_path().filename() == "Pair " + second;
        EXPECT_EQ(files, 1u);
    }
}

// A custom Java whose version stays unknown gets the argument file: one that
// does not answer the probes, one that sleeps longer than the probe waits.
// The token never shows on a command line, and the late JVM still finds its
// file. Java 8, known from its runtime's release file, gets no file.
// A Java of unknown version may read no argument files: it starts the boot
// class, which reads the game's part from the private file.
TEST_F(LaunchGame, AJavaOfUnknownVersionStartsTheBootClass) {
    NEED_GAME();
    const auto jdk = test::machineJava();
    const std::string java = util::pathToUtf8(jdk->home / "bin" / "java");
    auto wrapperAt = [&](const std::string& name, const std::string& body) {
        const fs::path path = env.data() / name / "bin" / "java";
        const fs::path args = env.data() / name / "args.txt";
        test::writeTextFile(path, "#!/bin/sh\n" + body + "printf '%s\\n' \"$@\" > '" + util::pathToUtf8(args) +
                                      "'\nexec '" + java + "' \"$@\"\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    };
    struct Case {
        const char* name;
        fs::path java;
    };
    const Case cases[] = {
        {"mute", wrapperAt("mute", "case \"$1\" in -version|-XshowSettings*) exit 0;; esac\n")},
        {"slow", wrapperAt("slow", "sleep 17\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Instance inst = standInInstance("normal", c.name);
        inst.javaPath = util::pathToUtf8(c.java);
        InstanceStore::instance().update(inst);
        Heard heard;
        auto s = start(requestFor(inst), heard);
        EXPECT_FALSE(s->argFile.empty());
        ASSERT_TRUE(waitExit(heard));
        EXPECT_EQ(heard.exits, std::vector<int>{0});
        EXPECT_TRUE(hasLine(*s, "Setting user: Steve"));
        EXPECT_FALSE(fs::exists(s->argFile));
        const auto rec = test::readStandInRecord(paths::instanceDir(inst.id));
        ASSERT_TRUE(rec);
        const std::string token = rec->after("--accessToken");
        ASSERT_FALSE(token.empty());
        const std::string given = util::readFile(c.java.parent_path().parent_path() / "args.txt").value_or("");
        EXPECT_TRUE(util::endsWith(given, std::string(kBootMainClass) + "\n" + util::pathToUtf8(s->argFile) + "\n"))
            << given;
        EXPECT_EQ(given.find(token), std::string::npos);
    }

    // a Java 8 runtime: its release file tells, without running it
    const fs::path eight = env.data() / "jre8";
    test::writeTextFile(eight / "release", "IMPLEMENTOR=\"Fixture\"\nJAVA_VERSION=\"1.8.0_392\"\n");
    test::writeTextFile(eight / "bin" / "java", "#!/bin/sh\nexit 1\n");
    fs::permissions(eight / "bin" / "java", fs::perms::owner_all);
    Instance old = standInInstance("normal", "eight");
    old.javaPath = util::pathToUtf8(eight / "bin" / "java");
    EXPECT_EQ(customJava(old)->major, 8);
}

// Every command line and environment another local user can read, while the
// game runs: the output of a shell run as "nobody".
std::string readableByAnotherUser() {
    const CaptureResult r = runCapture(
        "setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh", "-c",
                    "for p in /proc/[0-9]*; do cat \"$p/cmdline\" \"$p/environ\"; echo; done 2>/dev/null | tr '\\0' '\\n'"},
        {}, 60);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
}

// A Java 8 (its release file says so) reads no argument files: it starts our
// boot class. The token is on no process's command line nor in its
// environment, read as another local user would (and as we can, for the
// game's own processes); the game gets it all the same.
TEST_F(LaunchGame, AJavaEightShowsTheTokenToNoOtherUser) {
    NEED_GAME();
    const auto jdk = test::machineJava();
    const fs::path home = env.data() / "jre8";
    test::writeTextFile(home / "release", "JAVA_VERSION=\"1.8\"\n");
    const fs::path java = home / "bin" / "java";
    const fs::path given = home / "args.txt";
    test::writeTextFile(java, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + util::pathToUtf8(given) + "'\nexec '" +
                                  util::pathToUtf8(jdk->home / "bin" / "java") + "' \"$@\"\n");
    fs::permissions(java, fs::perms::owner_all);
    Instance inst = standInInstance("hang", "Eight");
    inst.javaPath = util::pathToUtf8(java);
    InstanceStore::instance().update(inst);
    ASSERT_EQ(customJava(inst)->major, 8);

    Heard heard;
    auto s = start(requestFor(inst), heard);
    ASSERT_TRUE(test::drainMainUntil([&] { return hasLine(*s, "Hanging") || !heard.exits.empty(); }, 60s));
    ASSERT_TRUE(heard.exits.empty()) << util::join(texts(*s), "\n");
    const auto rec = test::readStandInRecord(paths::instanceDir(inst.id));
    ASSERT_TRUE(rec);
    const std::string token = rec->after("--accessToken");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(token, s->accessToken);
    EXPECT_EQ(rec->values.at("mode"), "hang");

    // started through the boot class, which took the file away once read
    const std::string args = util::readFile(given).value_or("");
    EXPECT_NE(args.find(std::string("\n") + kBootMainClass + "\n"), std::string::npos) << args;
    EXPECT_EQ(args.find(token), std::string::npos);
    EXPECT_FALSE(fs::exists(s->argFile));

    const std::string seen = readableByAnotherUser();
    EXPECT_NE(seen.find(kBootMainClass), std::string::npos);  // the game's own line was read
    EXPECT_EQ(seen.find(token), std::string::npos);
    for (long pid : argfile::processTree(static_cast<long>(s->process->pid())))
        for (const char* what : {"cmdline", "environ"})
            EXPECT_EQ(util::readFile("/proc/" + std::to_string(pid) + "/" + what).value_or("").find(token),
                      std::string::npos)
                << pid << " " << what;

    s->kill();
    ASSERT_TRUE(waitExit(heard));
}

TEST_F(LaunchGame, RepairFetchesACorruptedClientJarAgain) {
    NEED_GAME();
    const Instance inst = standInInstance("normal");
    LaunchRequest r = requestFor(inst);
    {
        Job job("prepare");
        EXPECT_EQ(prepareGame(r, job), test::StandInVersion::kVersion);
    }
    const fs::path jar = versions::versionJarPath(test::StandInVersion::kVersion);
    std::string broken = game->clientJar;
    broken[broken.size() / 2] = static_cast<char>(broken[broken.size() / 2] ^ 0x55);
    test::writeTextFile(jar, broken);

    {
        Job job("prepare");
        prepareGame(r, job);  // same size: not looked at without verification
    }
    EXPECT_EQ(util::readFile(jar), broken);
    r.verifyFiles = true;
    {
        Job job("repair");
        prepareGame(r, job);
    }
    EXPECT_EQ(util::readFile(jar), game->clientJar);
    EXPECT_EQ(pub.server().hits(test::StandInVersion::kClientJarPath), 2u);
}

// ---- preparation and start failures (no JDK needed)

TEST_F(LaunchGame, RefusalsBeforeAnyDownload) {
    LaunchRequest r;
    r.mcVersion = test::FixturePublisher::kBase;
    r.profileId = "no-such-profile";
    Job job("launch");
    EXPECT_EQ(test::errorOf([&] { launchGame(r, job); }), "Выберите или создайте профиль игрока");
    r.profileId = steve.id;
    r.instanceId = "missing";
    EXPECT_EQ(test::errorOf([&] { launchGame(r, job); }), "Сборка не найдена");
    EXPECT_TRUE(pub.server().requests().empty());
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_EQ(SessionRegistry::instance().latest(), nullptr);
}

TEST_F(LaunchGame, CancelledPreparationStopsAtTheNextCheckpoint) {
    LaunchRequest r;
    r.mcVersion = test::FixturePublisher::kBase;
    r.profileId = steve.id;
    Job job("launch");
    job.cancel();
    EXPECT_EQ(test::errorOf([&] { launchGame(r, job); }), "Операция отменена");
    EXPECT_EQ(pub.server().hits("/mc/game/version_manifest_v2.json"), 1u);  // the refresh ran
    EXPECT_EQ(pub.server().hits("/files/client.jar"), 0u);
}

TEST_F(LaunchGame, DownloadThreadsAreClamped) {
    struct Case {
        nlohmann::json stored;
        int threads;
    };
    for (const Case& c : {Case{nullptr, 48}, Case{1, 4}, Case{1000, 128}, Case{64, 64}, Case{"64", 48},
                          Case{1e12, 128}, Case{-5, 4}}) {
        Settings::instance().set("download_threads", c.stored);
        EXPECT_EQ(downloadThreads(), c.threads) << c.stored.dump();
    }
}

TEST_F(LaunchGame, CustomJavaPath) {
    Instance inst = standInInstance("normal");
    const fs::path fake = env.data() / "myjava" / "bin" / "java";
    test::writeFakeJava(fake, "11.0.2");
    struct Case {
        std::string path;
        std::string error;  // "" : accepted
        bool custom;
    };
    test::writeTextFile(env.data() / "notexec", "#!/bin/sh\n");
    // runnable, but not a Java launcher
    test::writeFakeJava(env.data() / "myjava" / "bin" / "sh", "11.0.2");
    for (const Case& c : {Case{"", "", false}, Case{util::pathToUtf8(env.data() / "nowhere" / "java"), "", false},
                          Case{util::pathToUtf8(fake), "", true},
                          Case{util::pathToUtf8(env.data() / "myjava"), "Путь к Java указывает на папку", false},
                          Case{util::pathToUtf8(env.data() / "notexec"), "Файл Java нельзя запустить", false},
                          Case{util::pathToUtf8(env.data() / "myjava" / "bin" / "sh"), "полным путём к файлу java", false}}) {
        inst.javaPath = c.path;
        const std::string err = test::errorOf([&] {
            auto java = customJava(inst);
            EXPECT_EQ(java.has_value(), c.custom) << c.path;
            if (java) {
                EXPECT_EQ(java->source, "custom");
                EXPECT_EQ(java->major, 11);
                EXPECT_EQ(java->java, fake);
            }
        });
        if (c.error.empty()) EXPECT_EQ(err, "(no error)") << c.path;
        else EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
}

TEST_F(LaunchGame, JavaThatCannotStartFailsWithoutASession) {
    // a custom Java that exists but cannot be executed by the system
    Instance inst = standInInstance("normal");
    const fs::path broken = env.data() / "broken" / "bin" / "java";
    fs::create_directories(broken.parent_path());
    test::writeTextFile(broken, "#!/no/such/interpreter\n");
    fs::permissions(broken, fs::perms::owner_all);
    inst.javaPath = util::pathToUtf8(broken);
    inst.mcVersion = test::FixturePublisher::kBase;
    InstanceStore::instance().update(inst);
    LaunchRequest r = requestFor(inst);
    Job job("launch");
    const std::string err = test::errorOf([&] { launchGame(r, job); });
    EXPECT_TRUE(util::startsWith(err, "Не удалось запустить Java: Не найден интерпретатор, который называет файл «")) << err;
    EXPECT_EQ(SessionRegistry::instance().latest(), nullptr);
    EXPECT_EQ(InstanceStore::instance().get(inst.id)->lastPlayed, 0);
    EXPECT_EQ(java.indexHits(), 0u);  // a custom Java: no runtime was looked up
}

// ---- the offline skin step

class SkinStep : public LaunchGame {
protected:
    fs::path gameDir;
    fs::path pack;
    void SetUp() override {
        LaunchGame::SetUp();
        gameDir = env.data() / "game";
        pack = gameDir / "resourcepacks" / "Olvane_Skins";
    }
    void stalePack() { test::writeTextFile(pack / "pack.mcmeta", "{}"); }
};

TEST_F(SkinStep, UploadedSkinRemovesThePack) {
    auto account = backend.addAccount("steve-login", "pw", "Steve");
    test::writeTextFile(env.data() / "skin.png", kPng);
    steve.skin = util::pathToUtf8(env.data() / "skin.png");
    steve.lanAccount = {account.token, account.login, account.nickname};
    steve = ProfileStore::instance().upsert(steve);
    stalePack();
    syncOfflineSkin(steve, "Steve", gameDir, {});
    EXPECT_EQ(backend.uploads(), 1u);
    EXPECT_FALSE(fs::exists(pack));
}

TEST_F(SkinStep, UnreachableBackendGivesThePackFromTheLocalFile) {
    test::writeTextFile(env.data() / "skin.png", kPng);
    steve.skin = util::pathToUtf8(env.data() / "skin.png");
    steve = ProfileStore::instance().upsert(steve);
    Settings::instance().set<std::string>("server_url", test::closedUrl());
    syncOfflineSkin(steve, "Steve", gameDir, {});
    EXPECT_TRUE(fs::exists(pack));
    EXPECT_NE(util::readFile(gameDir / "options.txt").value_or("").find("Olvane_Skins"), std::string::npos);
}

TEST_F(SkinStep, WithoutTheAgentTheFetchedSkinGoesIntoThePack) {
    auto account = backend.addAccount("steve-login", "pw", "Steve");
    steve.lanAccount = {account.token, account.login, account.nickname};
    test::writeTextFile(env.data() / "skin.png", kPng);
    steve.skin = util::pathToUtf8(env.data() / "skin.png");
    steve = ProfileStore::instance().upsert(steve);
    ASSERT_TRUE(backend::uploadSkin(steve.id, true).ok);  // the backend holds a skin for Steve
    steve.skin.clear();
    Settings::instance().set<bool>("authlib_injector_enabled", false);
    backend.clearLog();
    syncOfflineSkin(steve, "Steve", gameDir, {});
    EXPECT_TRUE(fs::exists(pack));
    EXPECT_EQ(backend.hits("/api/skin/info"), 0u);  // no sync asked without the agent
    EXPECT_GE(backend.hits("/api/skin/raw/Steve"), 1u);
}

TEST_F(SkinStep, BackendHoldingTheNameRemovesThePack) {
    auto account = backend.addAccount("steve-login", "pw", "Steve");
    test::writeTextFile(env.data() / "skin.png", kPng);
    steve.skin = util::pathToUtf8(env.data() / "skin.png");
    steve.lanAccount = {account.token, account.login, account.nickname};
    steve = ProfileStore::instance().upsert(steve);
    ASSERT_TRUE(backend::uploadSkin(steve.id, true).ok);
    steve.skin.clear();
    stalePack();
    syncOfflineSkin(steve, "Steve", gameDir, {});
    EXPECT_FALSE(fs::exists(pack));
    EXPECT_EQ(backend.hits("/api/skin/info"), 1u);
}

// A game started without its native libraries fails far from the cause: a
// launch whose natives do not extract fails, naming the file, and starts nothing.
TEST_F(LaunchGame, NativesThatDoNotExtractFailTheLaunch) {
    NEED_GAME();
    const Instance inst = standInInstance("normal");
    const LaunchRequest r = requestFor(inst);
    {
        Job job("prepare");
        prepareGame(r, job);
    }
    const fs::path natives = paths::versionsDir() / test::StandInVersion::kVersion / "natives";
    fs::remove(natives / ".olvane_natives");  // the next launch extracts them again
    std::string err;
    {
        // every file is there already; the natives find no room
        test::FileSizeLimit limit(4);
        Job job("launch");
        err = test::errorOf([&] { launchGame(r, job); });
    }
    EXPECT_NE(err.find("Не удалось распаковать «" + std::string(test::StandInVersion::kNativeName) + "» из "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Недостаточно места на диске"), std::string::npos) << err;
    EXPECT_EQ(SessionRegistry::instance().latest(), nullptr);
    EXPECT_FALSE(fs::exists(natives / ".olvane_natives"));
}

} // namespace
} // namespace mc
