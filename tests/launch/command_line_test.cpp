// The game's command line from real version descriptions (golden files), and
// the heap, option, argument-file and masking rules.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "accounts/profile.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/held.h"
#include "core/files/paths.h"
#include "core/files/process.h"
#include "install/install_test_util.h"
#include "launch/arg_file.h"
#include "launch/command_line.h"
#include "launch/prepare.h"
#include "support/java_fixtures.h"
#include "support/stand_in_game.h"
#include "launch_test_util.h"

namespace mc {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
const versions::OsFacts kLinux{"linux", "x64", ""};

class CommandLine : public ::testing::Test {
protected:
    test::NestedDataDir dir;

    std::string data() const { return util::pathToUtf8(paths::dataDir()); }

    LaunchInputs inputsFor(const std::string& id, int javaMajor) {
        test::installDescription(id, test::readTestData("versions/" + id + ".json"));
        LaunchInputs in;
        in.version = resolveVersion(id, false, kLinux);
        in.files.nativesDir = paths::versionsDir() / id / "natives";
        in.files.assetsDir = paths::assetsDir();
        in.files.assetIndexName = in.version.assets;
        in.files.logConfigFile = paths::assetsDir() / "log_configs" / "client-1.12.xml";
        in.files.logConfigArgument = "-Dlog4j.configurationFile=${path}";
        in.java.java = "/opt/java/bin/java";
        in.java.major = javaMajor;
        in.gameDir = paths::instancesDir() / "golden";
        Profile steve;
        steve.name = "Steve";
        in.identity = identityFor(steve, kToken);
        in.os = kLinux;
        in.totalMemoryMb = 16384;
        in.tempDir = argfile::folder();
        in.nowMs = 1700000000000;
        return in;
    }

    // The argument list as text, one per line, the data folder written $DATA.
    std::string render(const std::vector<std::string>& args) const {
        std::string text;
        for (const auto& a : args) text += util::replaceAll(a, data(), "$DATA") + "\n";
        return text;
    }

    void expectGolden(const std::vector<std::string>& args, const std::string& name) {
        const fs::path file = test::launchTestData("launch/golden/" + name);
        const std::string actual = render(args);
        if (std::getenv("OLVANE_UPDATE_GOLDEN")) test::writeTextFile(file, actual);
        EXPECT_EQ(actual, util::readFile(file).value_or("(missing " + name + ")"));
    }
};

TEST_F(CommandLine, ModernVersionMatchesGolden) {
    LaunchInputs in = inputsFor("1.20.1", 17);
    const LaunchCommand cmd = buildCommandLine(in);
    expectGolden(cmd.fullArgs, "1.20.1.txt");

    // Java 17 on Linux: everything goes through a private argument file
    const fs::path argFile = argfile::folder() / "launch-1700000000000.args";
    EXPECT_EQ(cmd.argFile, argFile);
    EXPECT_EQ(cmd.args, std::vector<std::string>{"@" + util::pathToUtf8(argFile)});
    std::string expectedFile;
    for (const auto& a : cmd.fullArgs) expectedFile += argFileLine(a, false);
    EXPECT_EQ(cmd.argFileText, expectedFile);

    // the shown form lists what the file holds, token masked
    EXPECT_EQ(cmd.masked.find(kToken), std::string::npos);
    EXPECT_NE(cmd.masked.find("--accessToken ******** "), std::string::npos);
    EXPECT_EQ(cmd.masked.rfind("/opt/java/bin/java -Xmx2048M -Xms1024M -XX:+UseG1GC ", 0), 0u);
    EXPECT_EQ(cmd.masked.back(), ' ');

    // the private file: mode 0600 in a folder only we enter, holds the token;
    // last_launch_args.txt does not
    ASSERT_TRUE(writeLaunchFiles(cmd));
    EXPECT_EQ(fs::status(argFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(argFile.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_NE(util::readFile(argFile).value_or("").find(kToken), std::string::npos);
    EXPECT_EQ(util::readFile(paths::dataDir() / "last_launch_args.txt"), cmd.masked);
    // the natives folder is the preparation's: the launch files never make it
    EXPECT_FALSE(fs::exists(in.files.nativesDir));
}

TEST_F(CommandLine, LaunchesInOneMillisecondNeverShareAnArgumentFile) {
    // the folder may have been made open by anyone before: it is closed again
    util::ensureDir(argfile::folder());
    fs::permissions(argfile::folder(), fs::perms::all);
    LaunchInputs in = inputsFor("1.20.1", 17);
    in.argFileTag = argfile::uniqueTag();
    const LaunchCommand first = buildCommandLine(in);
    in.argFileTag = argfile::uniqueTag();
    in.identity.accessToken = "second-token";
    const LaunchCommand second = buildCommandLine(in);
    ASSERT_NE(first.argFile, second.argFile);
    ASSERT_TRUE(writeLaunchFiles(first));
    ASSERT_TRUE(writeLaunchFiles(second));
    EXPECT_EQ(fs::status(argfile::folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_NE(util::readFile(first.argFile).value_or("").find(kToken), std::string::npos);
    EXPECT_NE(util::readFile(second.argFile).value_or("").find("second-token"), std::string::npos);
    // a name that is taken is never written over
    EXPECT_FALSE(writeLaunchFiles(second));
    EXPECT_NE(util::readFile(second.argFile).value_or("").find("second-token"), std::string::npos);
}

// Argument files hold access tokens: at start-up every one that no living
// process holds goes, whatever its age; one a living launcher holds stays.
TEST(ArgumentFiles, EveryFileNoLivingProcessHoldsGoesAtStartUp) {
    test::LaunchEnv env;
    const fs::path killed = argfile::folder() / "launch-1-2-3.args";
    const pid_t child = ::fork();
    if (child == 0) ::_exit(argfile::write(killed, "token") ? 0 : 1);  // no destructor runs, as with a kill
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const fs::path legacy = paths::tempDir() / "launch-1700000000000.args";  // an older version's, no record
    const fs::path fresh = argfile::folder() / "launch-4-5-6.args";          // a minute old, no record
    const fs::path other = paths::tempDir() / "installer.log";
    for (const auto& p : {legacy, fresh, other}) test::writeTextFile(p, "x");
    const fs::path living = argfile::folder() / "launch-7-8-9.args";
    ASSERT_TRUE(argfile::write(living, "token"));  // this process holds it
    argfile::removeStale();
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(living));
    argfile::removeFile(living);
    EXPECT_FALSE(fs::exists(living));
    EXPECT_TRUE(util::heldTemporaries().empty());
}

// The JVM is handed the argument file and the boot class folder by path, so
// no folder on their way may be one another user can rename in (a sticky
// folder of theirs, where they may move our folder aside and put their own
// in its place): the launch files then go to the private runtime folder, and
// the user is told why once. A $TMPDIR there is refused the same way.
TEST(ArgumentFiles, NeverUnderAFolderAnotherUserMayRenameIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to build another user's folder";
    constexpr uid_t kOther = 65534;
    test::LaunchEnv env;
    test::TempDir tmp;
    const fs::path temp = paths::tempDir();
    const fs::path runtime = tmp / "runtime";
    const fs::path hostile = tmp / "shared";  // another user's, open to all, sticky
    const std::string leaf = "olvane-launch-" + std::to_string(::geteuid());
    fs::create_directories(runtime);
    fs::create_directories(hostile);
    ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::chown(hostile.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(hostile.c_str(), 01777), 0);
    argfile::forgetFallbackNotice();

    // a temp of the data folder's own: as before, nothing told
    EXPECT_EQ(argfile::privateFolderIn(argfile::folder(), runtime.c_str(), hostile), argfile::folder());
    EXPECT_EQ(argfile::takeFallbackNotice(), "");

    struct Row {
        const char* what;
        std::function<void()> make;
    };
    const Row rows[] = {
        {"temp a link into the other user's sticky folder",
         [&] {
             fs::create_directories(hostile / "t");
             ASSERT_EQ(::chmod((hostile / "t").c_str(), 0700), 0);
             fs::create_directory_symlink(hostile / "t", temp);
         }},
        {"temp itself the other user's sticky folder",
         [&] {
             fs::create_directories(temp);
             ASSERT_EQ(::chown(temp.c_str(), kOther, kOther), 0);
             ASSERT_EQ(::chmod(temp.c_str(), 01777), 0);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(temp);
        fs::remove_all(hostile / "t");
        fs::remove_all(runtime / leaf);
        argfile::forgetFallbackNotice();
        row.make();
        const fs::path chosen = argfile::privateFolderIn(argfile::folder(), runtime.c_str(), hostile);
        EXPECT_EQ(chosen, runtime / leaf);
        EXPECT_EQ(fs::status(chosen).permissions() & fs::perms::all, fs::perms::owner_all);
        ASSERT_TRUE(argfile::writeBootClass(bootClassFolder(chosen)));
        const std::string told = argfile::takeFallbackNotice();
        EXPECT_NE(told.find("«" + util::pathToUtf8(runtime / leaf) + "»"), std::string::npos) << told;
        EXPECT_NE(told.find("принадлежит другому пользователю"), std::string::npos) << told;
        // once
        EXPECT_EQ(argfile::privateFolderIn(argfile::folder(), runtime.c_str(), hostile), runtime / leaf);
        EXPECT_EQ(argfile::takeFallbackNotice(), "");
        // without a runtime folder, $TMPDIR in the other user's folder is refused too, and nothing is made there
        EXPECT_EQ(argfile::privateFolderIn(argfile::folder(), nullptr, hostile), fs::path());
        EXPECT_FALSE(fs::exists(hostile / leaf));
        fs::remove_all(temp);
    }
    fs::remove_all(temp);
    argfile::forgetFallbackNotice();
}

TEST(ArgumentFiles, OnlyTheGamesOwnLogSaysTheFileWasRead) {
    EXPECT_FALSE(argfile::isGameLogLine("NOTE: Picked up JDK_JAVA_OPTIONS: -Xss2m"));
    EXPECT_FALSE(argfile::isGameLogLine("Picked up _JAVA_OPTIONS: -Dx=1"));
    EXPECT_FALSE(argfile::isGameLogLine("ERROR: ld.so: object '/x/gameoverlayrenderer.so' from LD_PRELOAD cannot be "
                                        "preloaded (wrong ELF class: ELFCLASS32): ignored."));
    EXPECT_FALSE(argfile::isGameLogLine("Starting the game through a wrapper"));
    EXPECT_FALSE(argfile::isGameLogLine("[wrapper/INFO]: starting java"));
    EXPECT_FALSE(argfile::isGameLogLine("[12:00:00] wrapper: starting java"));
    EXPECT_TRUE(argfile::isGameLogLine("[12:00:00] [main/INFO]: Setting user: Steve"));
    EXPECT_TRUE(argfile::isGameLogLine("[21:04:11] [Client thread/INFO] [minecraft/Minecraft]: Setting user: Steve"));
    EXPECT_TRUE(argfile::isGameLogLine("<log4j:Event logger=\"x\" level=\"INFO\">"));
    EXPECT_TRUE(argfile::isGameLogLine("  <log4j:Event logger=\"x\" level=\"INFO\">"));
}

TEST_F(CommandLine, LegacyVersionMatchesGolden) {
    LaunchInputs in = inputsFor("1.12.2", 8);
    const LaunchCommand cmd = buildCommandLine(in);
    expectGolden(cmd.fullArgs, "1.12.2.txt");

    // Java 8 reads no argument files: it starts the boot class (on the class
    // path), which reads the game's main class and arguments from the file
    const fs::path argFile = argfile::folder() / "launch-1700000000000.args";
    EXPECT_TRUE(cmd.bootClass);
    EXPECT_EQ(cmd.argFile, argFile);
    const auto main = std::find(cmd.fullArgs.begin(), cmd.fullArgs.end(), in.version.mainClass);
    ASSERT_NE(main, cmd.fullArgs.end());
    std::vector<std::string> jvm(cmd.fullArgs.begin(), main);
    jvm.insert(jvm.end(), {kBootMainClass, util::pathToUtf8(argFile)});
    EXPECT_EQ(cmd.args, jvm);
    std::string file;
    for (auto it = main; it != cmd.fullArgs.end(); ++it) file += *it + '\0';
    EXPECT_EQ(cmd.argFileText, file);
    const auto cp = std::find(cmd.args.begin(), cmd.args.end(), "-cp");
    ASSERT_NE(cp, cmd.args.end());
    EXPECT_TRUE(util::endsWith(*(cp + 1), ":" + util::pathToUtf8(bootClassFolder(argfile::folder()))));
    std::string expected = "/opt/java/bin/java ";
    for (const auto& a : cmd.fullArgs) expected += quoteArg(a == kToken ? "********" : a) + " ";
    EXPECT_EQ(cmd.masked, expected);
    EXPECT_EQ(cmd.masked.find(kToken), std::string::npos);
}

TEST_F(CommandLine, ServerDemoAndResolutionRules) {
    {
        // modern: the version's own quick-play argument, no --server
        LaunchInputs in = inputsFor("1.20.1", 17);
        in.serverHost = "Play.Example.org";
        in.serverPort = 25570;
        const auto args = buildCommandLine(in).fullArgs;
        const std::vector<std::string> tail(args.end() - 2, args.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"--quickPlayMultiplayer", "Play.Example.org:25570"}));
        EXPECT_EQ(std::find(args.begin(), args.end(), "--server"), args.end());
        EXPECT_EQ(std::find(args.begin(), args.end(), "--width"), args.end());
        EXPECT_EQ(std::find(args.begin(), args.end(), "--quickPlayPath"), args.end());
    }
    {
        // legacy: --server and --port at the end; a demo account gets --demo
        LaunchInputs in = inputsFor("1.12.2", 8);
        in.serverHost = "mc.example.org";
        in.identity.demo = true;
        const auto args = buildCommandLine(in).fullArgs;
        const std::vector<std::string> tail(args.end() - 5, args.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"--demo", "--server", "mc.example.org", "--port", "25565"}));
    }
    {
        LaunchInputs in = inputsFor("1.20.1", 21);
        in.identity.demo = true;
        const auto args = buildCommandLine(in).fullArgs;
        EXPECT_EQ(args.back(), "--demo");
        EXPECT_NE(std::find(args.begin(), args.end(), "-Dstdout.encoding=UTF-8"), args.end());
        EXPECT_EQ(std::find(args.begin(), args.end(), "-Dsun.stdout.encoding=UTF-8"), args.end());
    }
}

// A NUL inside an argument would cut it short on a command line and split it
// on the boot class's road: every road refuses it before anything starts.
TEST_F(CommandLine, ArgumentsHoldingNulAreRefused) {
    struct Case {
        const char* what;
        const char* version;
        int javaMajor;
        std::function<void(LaunchInputs&)> change;
        std::string message;
    };
    const std::string nul(1, '\0');
    const std::vector<Case> cases = {
        {"server address, boot class road", "1.12.2", 8,
         [&](LaunchInputs& in) { in.serverHost = "mc.example.org" + nul + "--demo" + nul + "--gameDir" + nul + "/tmp/x"; },
         "Параметр запуска «--server» содержит нулевой символ (\\0) — запуск отменён"},
        {"server address, quick play", "1.20.1", 17,
         [&](LaunchInputs& in) { in.serverHost = "play.example.org" + nul + "--demo"; },
         "Параметр запуска «--quickPlayMultiplayer» содержит нулевой символ (\\0) — запуск отменён"},
        {"JVM option of the settings", "1.12.2", 8,
         [&](LaunchInputs& in) { in.settings.jvmArgs = "-Dfoo=a" + nul + "-Xmx1M"; },
         "Параметр запуска «-Dfoo» содержит нулевой символ (\\0) — запуск отменён"},
        {"player name", "1.20.1", 21,
         [&](LaunchInputs& in) { in.identity.playerName = "Steve" + nul + "x"; },
         "Параметр запуска «--username» содержит нулевой символ (\\0) — запуск отменён"},
    };
    for (const Case& c : cases) {
        LaunchInputs in = inputsFor(c.version, c.javaMajor);
        c.change(in);
        try {
            buildCommandLine(in);
            ADD_FAILURE() << c.what;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message) << c.what;
        }
    }
}

TEST_F(CommandLine, ExtraArgumentsAuthlibAndOrder) {
    LaunchInputs in = inputsFor("1.20.1", 17);
    in.settings.jvmArgs = "-Xmx4G \"-Dx=a b\"";
    Instance inst;
    inst.id = "golden";
    inst.ramMb = 6144;
    inst.jvmArgs = "-Dinst=1";
    in.instance = inst;
    in.authlibOptions = {"-javaagent:agent.jar=https://x/api/yggdrasil", "-Dp=e30=", "-Dauthlibinjector.noShowServerName"};
    const auto args = buildCommandLine(in).fullArgs;
    auto at = [&](const std::string& s) { return std::find(args.begin(), args.end(), s) - args.begin(); };
    EXPECT_EQ(args[0], "-Xmx6144M");
    EXPECT_EQ(args[1], "-Xms1024M");
    EXPECT_EQ(args[2 + 18 + 2], in.authlibOptions[0]);  // after the 18 optimised options and the encoding pair
    EXPECT_LT(at("-Dauthlibinjector.noShowServerName"), at("-cp"));
    EXPECT_LT(at("-Dlog4j.configurationFile=" + util::pathToUtf8(in.files.logConfigFile)), at("-Xmx4G"));
    EXPECT_EQ(at("-Xmx4G") + 1, at("-Dx=a b"));
    EXPECT_EQ(at("-Dx=a b") + 1, at("-Dinst=1"));
    EXPECT_EQ(at("-Dinst=1") + 1, at("net.minecraft.client.main.Main"));

    // Microsoft players and a switched-off setting never get the agent
    in.identity.microsoft = true;
    auto ms = buildCommandLine(in).fullArgs;
    EXPECT_EQ(std::find(ms.begin(), ms.end(), in.authlibOptions[0]), ms.end());
    in.identity.microsoft = false;
    in.settings.authlibEnabled = false;
    ms = buildCommandLine(in).fullArgs;
    EXPECT_EQ(std::find(ms.begin(), ms.end(), in.authlibOptions[0]), ms.end());
}

TEST(HeapSize, ClampsAndPicksTheSource) {
    struct Case { int instance, setting; std::uint64_t memory; int heap; };
    const Case cases[] = {
        {0, 256, 16384, 512}, {0, 2048, 16384, 2048}, {0, 16000, 8192, 8192},
        {6144, 2048, 16384, 6144}, {0, 2048, 300, 300},
    };
    for (const auto& c : cases) EXPECT_EQ(heapSizeMb(c.instance, c.setting, c.memory), c.heap) << c.setting;
}

TEST(OptimizedFlags, SizeByHeap) {
    auto has = [](const std::vector<std::string>& f, const char* s) { return std::find(f.begin(), f.end(), s) != f.end(); };
    const auto small = optimizedJvmFlags(3000);
    EXPECT_EQ(small.size(), 17u);
    EXPECT_FALSE(has(small, "-XX:+AlwaysPreTouch"));
    EXPECT_TRUE(has(small, "-XX:G1HeapRegionSize=8M"));
    const auto mid = optimizedJvmFlags(6144);
    EXPECT_EQ(mid.size(), 18u);
    EXPECT_TRUE(has(mid, "-XX:+AlwaysPreTouch"));
    EXPECT_TRUE(has(mid, "-XX:G1HeapRegionSize=8M"));
    const auto big = optimizedJvmFlags(12288);
    EXPECT_TRUE(has(big, "-XX:G1HeapRegionSize=16M"));
    EXPECT_TRUE(has(big, "-XX:G1ReservePercent=15"));
    EXPECT_EQ(big.front(), "-XX:+UseG1GC");
}

TEST(ArgumentFile, LengthRuleOnWindows) {
    test::NestedDataDir dir;
    LaunchInputs in;
    in.version.id = "x";
    in.version.mainClass = "Main";
    in.version.minecraftArguments = "--token ${auth_access_token}";
    in.java.java = "C:\\Java\\bin\\javaw.exe";
    in.identity.accessToken = "secret";
    in.settings.optimizedFlags = false;
    in.os = {"windows", "x64", ""};
    in.totalMemoryMb = 8192;
    in.tempDir = "T";
    in.nowMs = 5;
    // counted length of the base list; each pad argument adds its length + 3
    auto counted = [](const std::vector<std::string>& a) {
        std::size_t n = 0;
        for (const auto& s : a) n += s.size() + 3;
        return n;
    };
    const std::size_t base = counted(buildCommandLine(in).fullArgs);
    for (std::size_t target : {29999u, 30001u}) {
        in.settings.jvmArgs = std::string(target - base - 3, 'p');
        for (int major : {8, 17}) {
            in.java.major = major;
            const LaunchCommand cmd = buildCommandLine(in);
            ASSERT_EQ(counted(cmd.fullArgs), target);
            if (target == 30001u && major == 17) {
                EXPECT_EQ(cmd.argFile, fs::path("T") / "launch-5.args");
                const std::vector<std::string> expected = {"@T/launch-5.args", "Main", "--token", "secret"};
                EXPECT_EQ(cmd.args, expected);
                EXPECT_EQ(cmd.argFileText.substr(0, 10), "\"-Xmx2048M");
                EXPECT_EQ(cmd.argFileText.find("Main"), std::string::npos);
                EXPECT_EQ(cmd.masked, "C:\\Java\\bin\\javaw.exe @T/launch-5.args Main --token ******** ");
            } else {
                EXPECT_TRUE(cmd.argFile.empty()) << target << " java " << major;
                EXPECT_EQ(cmd.args, cmd.fullArgs);
            }
        }
    }
}

// On Linux the token never goes on the command line: a Java that reads no
// argument files (8 and older) and one of unknown version (0) start the boot
// class, which reads the same file.
TEST_F(CommandLine, NoJavaGetsTheTokenOnItsCommandLine) {
    for (const auto& [major, boot] : {std::pair{0, true}, {5, true}, {8, true}, {9, false}, {11, false}, {21, false}}) {
        const LaunchCommand cmd = buildCommandLine(inputsFor("1.20.1", major));
        EXPECT_FALSE(cmd.argFile.empty()) << major;
        EXPECT_EQ(cmd.bootClass, boot) << major;
        EXPECT_NE(cmd.argFileText.find(kToken), std::string::npos) << major;
        std::string line;
        for (const auto& a : cmd.args) line += a + " ";
        EXPECT_EQ(line.find(kToken), std::string::npos) << major;
        EXPECT_EQ(cmd.masked.find(kToken), std::string::npos) << major;
    }
}

// The chain from a custom Java to its command line: the token never goes on
// it. A Java that reports itself as 8, one whose output merely shows an old
// "version" text and one that tells nothing start the boot class.
TEST_F(CommandLine, TheTokenStaysOffTheCommandLineOfAJavaNotProvenOld) {
    test::TempDir javas;
    const fs::path real17 = javas / "real17" / "bin" / "java";
    test::writeFakeJava(real17, "17.0.8");
    test::writeFakeJava(javas / "real8" / "bin" / "java", "1.8.0_392");
    auto script = [&](const std::string& name, const std::string& body) {
        const fs::path exe = javas / name / "bin" / "java";
        test::writeTextFile(exe, "#!/bin/sh\n" + body);
        ::chmod(exe.c_str(), 0755);
        return exe;
    };
    const std::string oldBanner = "echo 'openjdk version \"1.8.0_392\"' >&2\n";
    std::vector<std::pair<fs::path, bool>> rows = {
        {script("wrapped17", oldBanner + "exec '" + real17.string() + "' \"$@\"\n"), true},
        {script("banner8", oldBanner), false},
        {script("silent", ""), false},
        {javas / "real8" / "bin" / "java", false},
    };
    if (const auto jdk = test::machineJava())
        rows.emplace_back(script("wrappedJdk", oldBanner + "exec '" + (jdk->home / "bin" / "java").string() + "' \"$@\"\n"),
                          jdk->major > 8);
    for (const auto& [exe, readsArgFiles] : rows) {
        SCOPED_TRACE(exe.string());
        Instance instance;
        instance.javaPath = exe.string();
        const std::optional<java::Installation> java = customJava(instance);
        ASSERT_TRUE(java.has_value());
        LaunchInputs in = inputsFor("1.20.1", 0);
        in.java = *java;
        const LaunchCommand cmd = buildCommandLine(in);
        EXPECT_FALSE(cmd.argFile.empty());
        EXPECT_EQ(cmd.bootClass, !readsArgFiles);
        bool onLine = false;
        for (const auto& a : cmd.args) onLine = onLine || a.find(kToken) != std::string::npos;
        EXPECT_FALSE(onLine);
    }
}

TEST(ArgumentFile, LineFormat) {
    EXPECT_EQ(argFileLine("C:\\x\\y", true), "\"C:/x/y\"\n");
    EXPECT_EQ(argFileLine("say \"hi\"", true), "\"say \\\"hi\\\"\"\n");
    // elsewhere a backslash is kept, escaped for the Java launcher
    EXPECT_EQ(argFileLine("a\\b \"c\"", false), "\"a\\\\b \\\"c\\\"\"\n");
    EXPECT_EQ(argFileLine("l1\nl2", false), "\"l1\\nl2\"\n");
}

TEST(MaskedCommandLine, HidesTheTokenWholeOrInside) {
    const std::vector<std::string> args = {"--accessToken", "SECRET", "--session", "token:SECRET:uuid", "a b"};
    EXPECT_EQ(maskedCommandLine("/j/java", args, "SECRET"),
              "/j/java --accessToken ******** --session token:********:uuid \"a b\" ");
    EXPECT_EQ(maskedCommandLine("/j/java", {"x"}, ""), "/j/java x ");
}

TEST(Identity, OfflineAndMicrosoft) {
    Profile steve;
    steve.name = "Steve";
    const LaunchIdentity a = identityFor(steve, "");
    EXPECT_EQ(a.uuid, "5627dd98e6be3c21b8a8e92344183641");
    EXPECT_EQ(a.accessToken.size(), 32u);
    EXPECT_EQ(a.clientId, a.accessToken);
    EXPECT_EQ(a.userType, "mojang");
    EXPECT_NE(identityFor(steve, "").accessToken, a.accessToken);
    EXPECT_EQ(identityFor(steve, "backend").accessToken, "backend");

    Profile ms;
    ms.type = "microsoft";
    ms.name = "Alex";
    ms.uuid = "p-uuid";
    ms.authData = nlohmann::json{{"access_token", "at"}, {"meta", {{"xuid", "42"}}}};
    const LaunchIdentity b = identityFor(ms, "ignored");
    EXPECT_EQ(b.playerName, "Alex");
    EXPECT_EQ(b.uuid, "p-uuid");
    EXPECT_EQ(b.accessToken, "at");
    EXPECT_EQ(b.xuid, "42");
    EXPECT_EQ(b.userType, "msa");
    EXPECT_EQ(b.clientId.size(), 36u);
    ms.authData = nlohmann::json::array();
    EXPECT_THROW(identityFor(ms, ""), nlohmann::json::type_error);
}

} // namespace
} // namespace mc
