// Resolution of the publisher's real version descriptions, for Linux and Windows.

#include <algorithm>

#include <gtest/gtest.h>

#include "install/resolve.h"
#include "install/safe_names.h"
#include "install_test_util.h"

namespace mc {
namespace {

using nlohmann::json;
using test::kLinux;
using test::kWindows;

// One description resolved for one system, with the outcome expected of it.
struct RealCase {
    const char* id;
    const char* os;
    // Counts main and natives rows together. For 1.7.10 it is 31 on Linux and 33 on Windows, the
    // difference being the two twitch natives that only Windows gets.
    std::size_t rows;
    std::vector<std::string> natives;  // names of the natives rows, in order
};

// Anything other than "linux" yields the Windows facts, so a third system in the table would need
// a branch of its own here.
const versions::OsFacts& factsFor(const std::string& os) { return os == "linux" ? kLinux : kWindows; }

class RealVersion : public ::testing::TestWithParam<RealCase> {
protected:
    test::NestedDataDir dir;
};

// Runs once for each row of the table at the end of the suite. It checks what must hold for any
// published description, then the row count and the natives, which differ by version and system.
TEST_P(RealVersion, ResolvesForTheSystem) {
    const RealCase& c = GetParam();
    test::installDescription(c.id, test::readTestData(std::string("versions/") + c.id + ".json"));
    // False keeps resolution off the network: the description just installed is taken as it is.
    const ResolvedVersion v = resolveVersion(c.id, false, factsFor(c.os));

    EXPECT_EQ(v.id, c.id);
    // These descriptions inherit from nothing, so the version is its own jar and the chain has a
    // single link.
    EXPECT_EQ(v.jar, c.id);
    EXPECT_EQ(v.chain, std::vector<std::string>{c.id});
    EXPECT_FALSE(v.mainClass.empty());
    EXPECT_TRUE(v.client.is_object());
    EXPECT_TRUE(v.assetIndex.is_object());
    EXPECT_EQ(v.assets, v.assetIndex.value("id", ""));
    EXPECT_EQ(v.libraries.size(), c.rows);

    std::vector<std::string> natives;
    // Two rows with one path would claim the same file in the libraries folder; insert() reports
    // the second by returning false.
    std::set<std::string> paths;
    for (const Library& lib : v.libraries) {
        if (lib.native) natives.push_back(lib.name);
        EXPECT_TRUE(versions::isSafeRelativePath(lib.path)) << lib.path;
        EXPECT_TRUE(paths.insert(lib.path).second) << "twice: " << lib.path;
        EXPECT_FALSE(lib.url.empty()) << lib.name;
        // A SHA-1 written in hexadecimal has 40 digits, so a missing or cut checksum shows up
        // here.
        EXPECT_EQ(lib.sha1.size(), 40u) << lib.name;
        EXPECT_GT(lib.size, 0) << lib.name;
        // nothing for the other systems
        const std::string other = std::string(c.os) == "linux" ? "windows" : "linux";
        // The names are searched and not only counted, because a row for the wrong system could
        // stand in for a missing one and leave the total right.
        EXPECT_EQ(lib.name.find("natives-" + other), std::string::npos) << lib.name;
        EXPECT_EQ(lib.name.find("natives-osx"), std::string::npos) << lib.name;
        EXPECT_EQ(lib.name.find("natives-macos"), std::string::npos) << lib.name;
        EXPECT_EQ(lib.name.find("objc-bridge"), std::string::npos) << lib.name;
    }
    // Compared as a vector, so the order of the natives counts too: extraction goes through the
    // rows in turn and a later jar overwrites the files of an earlier one.
    EXPECT_EQ(natives, c.natives);
}

INSTANTIATE_TEST_SUITE_P(
    Published, RealVersion,
    ::testing::Values(
        RealCase{"rd-132211", "linux", 9,
                 {"org.lwjgl.lwjgl:lwjgl-platform:2.9.0:natives-linux", "net.java.jinput:jinput-platform:2.0.5:natives-linux"}},
        RealCase{"rd-132211", "windows", 9,
                 {"org.lwjgl.lwjgl:lwjgl-platform:2.9.0:natives-windows",
                  "net.java.jinput:jinput-platform:2.0.5:natives-windows"}},
        RealCase{"b1.7.3", "linux", 9,
                 {"org.lwjgl.lwjgl:lwjgl-platform:2.9.0:natives-linux", "net.java.jinput:jinput-platform:2.0.5:natives-linux"}},
        RealCase{"b1.7.3", "windows", 9,
                 {"org.lwjgl.lwjgl:lwjgl-platform:2.9.0:natives-windows",
                  "net.java.jinput:jinput-platform:2.0.5:natives-windows"}},
        RealCase{"1.7.10", "linux", 31,
                 {"org.lwjgl.lwjgl:lwjgl-platform:2.9.1:natives-linux", "net.java.jinput:jinput-platform:2.0.5:natives-linux"}},
        RealCase{"1.7.10", "windows", 33,
                 {"org.lwjgl.lwjgl:lwjgl-platform:2.9.1:natives-windows",
                  "net.java.jinput:jinput-platform:2.0.5:natives-windows", "tv.twitch:twitch-platform:5.16:natives-windows-64",
                  "tv.twitch:twitch-external-platform:4.5:natives-windows-64"}},
        RealCase{"1.12.2", "linux", 35,
                 {"org.lwjgl.lwjgl:lwjgl-platform:2.9.4-nightly-20150209:natives-linux",
                  "net.java.jinput:jinput-platform:2.0.5:natives-linux", "com.mojang:text2speech:1.10.3:natives-linux"}},
        RealCase{"1.12.2", "windows", 35,
                 {"org.lwjgl.lwjgl:lwjgl-platform:2.9.4-nightly-20150209:natives-windows",
                  "net.java.jinput:jinput-platform:2.0.5:natives-windows", "com.mojang:text2speech:1.10.3:natives-windows"}},
        RealCase{"1.16.5", "linux", 41,
                 {"org.lwjgl:lwjgl:3.2.2:natives-linux", "org.lwjgl:lwjgl-jemalloc:3.2.2:natives-linux",
                  "org.lwjgl:lwjgl-openal:3.2.2:natives-linux", "org.lwjgl:lwjgl-opengl:3.2.2:natives-linux",
                  "org.lwjgl:lwjgl-glfw:3.2.2:natives-linux", "org.lwjgl:lwjgl-tinyfd:3.2.2:natives-linux",
                  "org.lwjgl:lwjgl-stb:3.2.2:natives-linux", "com.mojang:text2speech:1.11.3:natives-linux"}},
        RealCase{"1.16.5", "windows", 41,
                 {"org.lwjgl:lwjgl:3.2.2:natives-windows", "org.lwjgl:lwjgl-jemalloc:3.2.2:natives-windows",
                  "org.lwjgl:lwjgl-openal:3.2.2:natives-windows", "org.lwjgl:lwjgl-opengl:3.2.2:natives-windows",
                  "org.lwjgl:lwjgl-glfw:3.2.2:natives-windows", "org.lwjgl:lwjgl-tinyfd:3.2.2:natives-windows",
                  "org.lwjgl:lwjgl-stb:3.2.2:natives-windows", "com.mojang:text2speech:1.11.3:natives-windows"}},
        // from 1.19 on, natives are plain libraries with OS rules
        RealCase{"1.20.1", "linux", 52, {}}, RealCase{"1.20.1", "windows", 64, {}},
        RealCase{"1.21.1", "linux", 56, {}}, RealCase{"1.21.1", "windows", 70, {}}),
    [](const auto& info) {
        // The test framework accepts only letters, digits and underscores in these names and needs
        // each to be unique. The id occurs once per system, so the system is added: 1.7.10 on
        // Linux becomes 1_7_10_linux.
        std::string name = std::string(info.param.id) + "_" + info.param.os;
        // The cast matters because isalnum is undefined for negative char values.
        std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return name;
    });

// Looks at single facts of chosen versions that the table above is too coarse to show.
class RealDetails : public ::testing::Test {
protected:
    test::NestedDataDir dir;
    // May be called repeatedly for one id in a test: the same description is installed again and
    // read with other system facts.
    ResolvedVersion resolve(const std::string& id, const versions::OsFacts& os) {
        test::installDescription(id, test::readTestData("versions/" + id + ".json"));
        return resolveVersion(id, false, os);
    }
    // Compares the full name including any classifier, so asking for a main row is not satisfied
    // by its natives row.
    static bool hasLibrary(const ResolvedVersion& v, const std::string& name) {
        return std::any_of(v.libraries.begin(), v.libraries.end(), [&](const Library& l) { return l.name == name; });
    }
    // The argument strings a launch would use: the rules evaluated for os.
    static std::vector<std::string> evaluate(const std::vector<json>& args, const versions::OsFacts& os,
                                             const versions::Features& features = {}) {
        // An entry is either a bare string, which is always used, or an object whose rules decide.
        // An object's value may be one string or a list, so a single entry can add several
        // arguments, and the result's size need not equal the number of entries.
        std::vector<std::string> out;
        for (const json& a : args) {
            if (a.is_string()) {
                out.push_back(a);
                continue;
            }
            if (!versions::rulesAllow(a.value("rules", json()), features, os)) continue;
            const json& value = a.at("value");
            if (value.is_string()) out.push_back(value);
            else
                for (const json& s : value) out.push_back(s);
        }
        return out;
    }
};

TEST_F(RealDetails, Lwjgl2NativesOf1710) {
    const ResolvedVersion v = resolve("1.7.10", kLinux);
    // Rows keep the description's order, so the first natives row is that of lwjgl-platform.
    const auto it = std::find_if(v.libraries.begin(), v.libraries.end(), [](const Library& l) { return l.native; });
    ASSERT_NE(it, v.libraries.end());
    EXPECT_EQ(it->path, "org/lwjgl/lwjgl/lwjgl-platform/2.9.1/lwjgl-platform-2.9.1-natives-linux.jar");
    EXPECT_EQ(it->extractExclude, std::vector<std::string>{"META-INF/"});
    EXPECT_TRUE(hasLibrary(v, "org.lwjgl.lwjgl:lwjgl:2.9.1"));
    EXPECT_FALSE(hasLibrary(v, "org.lwjgl.lwjgl:lwjgl-platform:2.9.1"));  // natives only: no main row
    EXPECT_TRUE(hasLibrary(v, "tv.twitch:twitch:5.16"));
    EXPECT_FALSE(hasLibrary(v, "tv.twitch:twitch-platform:5.16:natives-linux"));  // disallowed on linux
    EXPECT_EQ(v.javaMajor, 8);
    EXPECT_EQ(v.javaComponent, "jre-legacy");
    // The logging member holds the inside of the description's "client" block, so "file" is
    // reached without naming "client".
    EXPECT_EQ(v.logging.at("file").value("id", ""), "client-1.7.xml");
    // Descriptions of this age carry one argument string instead of argument blocks, which leaves
    // both lists empty.
    EXPECT_TRUE(v.jvmArgs.empty());
    EXPECT_TRUE(v.gameArgs.empty());
}

// A library rule can test the system's name and a pattern on its version. Both have to fit before
// the rule applies, so neither Linux nor Windows is touched by the macOS rules here.
TEST_F(RealDetails, OsVersionPatternRules) {
    // lwjgl 2.9.0 is disallowed only on macOS 10.5; the nightly is allowed only there
    for (const auto* os : {&kLinux, &kWindows}) {
        const ResolvedVersion v = resolve("b1.7.3", *os);
        EXPECT_TRUE(hasLibrary(v, "org.lwjgl.lwjgl:lwjgl:2.9.0")) << os->name;
        EXPECT_TRUE(hasLibrary(v, "org.lwjgl.lwjgl:lwjgl_util:2.9.0")) << os->name;
        EXPECT_FALSE(hasLibrary(v, "org.lwjgl.lwjgl:lwjgl:2.9.1-nightly-20130708-debug3")) << os->name;
    }
    const ResolvedVersion mac105 = resolve("rd-132211", versions::OsFacts{"osx", "x64", "10.5.8"});
    EXPECT_TRUE(hasLibrary(mac105, "org.lwjgl.lwjgl:lwjgl:2.9.1-nightly-20130708-debug3"));
    EXPECT_FALSE(hasLibrary(mac105, "org.lwjgl.lwjgl:lwjgl:2.9.0"));
    // 10.15.7 also starts with "10." and contains a 5, but it is not 10.5, so the pattern must not
    // match and the regular library returns.
    const ResolvedVersion mac1015 = resolve("rd-132211", versions::OsFacts{"osx", "x64", "10.15.7"});
    EXPECT_TRUE(hasLibrary(mac1015, "org.lwjgl.lwjgl:lwjgl:2.9.0"));

    // 1.16.5's "Windows 10" JVM arguments follow the OS version when it is known
    const ResolvedVersion v = resolve("1.16.5", kLinux);
    const auto has = [](const std::vector<std::string>& args, const std::string& a) {
        return std::find(args.begin(), args.end(), a) != args.end();
    };
    // Resolution keeps the rules with the arguments instead of applying them. That is why a
    // version resolved for Linux can be evaluated for Windows here.
    EXPECT_FALSE(has(evaluate(v.jvmArgs, kLinux), "-Dos.name=Windows 10"));
    EXPECT_TRUE(has(evaluate(v.jvmArgs, versions::OsFacts{"windows", "x64", "10.0"}), "-Dos.name=Windows 10"));
    // Version 6.1 fails the pattern and loses the "Windows 10" argument, yet it keeps the
    // heap-dump one below, whose rule asks only for Windows.
    EXPECT_FALSE(has(evaluate(v.jvmArgs, versions::OsFacts{"windows", "x64", "6.1"}), "-Dos.name=Windows 10"));
    EXPECT_TRUE(has(evaluate(v.jvmArgs, versions::OsFacts{"windows", "x64", "6.1"}),
                    "-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe.heapdump"));
}

TEST_F(RealDetails, LegacyArgumentsOf1122) {
    const ResolvedVersion v = resolve("1.12.2", kLinux);
    // The placeholders come through unreplaced; resolution does not fill them in.
    EXPECT_EQ(v.minecraftArguments,
              "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory} --assetsDir "
              "${assets_root} --assetIndex ${assets_index_name} --uuid ${auth_uuid} --accessToken ${auth_access_token} "
              "--userType ${user_type} --versionType ${version_type}");
    EXPECT_TRUE(v.jvmArgs.empty());
    EXPECT_TRUE(v.gameArgs.empty());
    // The id of the asset index, which is not the version's own id: 1.12.2 uses the index 1.12.
    EXPECT_EQ(v.assets, "1.12");
    EXPECT_EQ(v.javaMajor, 8);
    // lwjgl-platform has both an artifact and natives: both rows
    EXPECT_TRUE(hasLibrary(v, "org.lwjgl.lwjgl:lwjgl-platform:2.9.4-nightly-20150209"));
    // The natives row is told from the main one by the classifier at the end of its name. Without
    // that difference the two would look like duplicates, and one would be dropped.
    EXPECT_TRUE(hasLibrary(v, "org.lwjgl.lwjgl:lwjgl-platform:2.9.4-nightly-20150209:natives-linux"));
    EXPECT_TRUE(hasLibrary(v, "org.lwjgl.lwjgl:lwjgl:2.9.4-nightly-20150209"));
    // This build is meant for macOS, so its rules leave it out here.
    EXPECT_FALSE(hasLibrary(v, "org.lwjgl.lwjgl:lwjgl:2.9.2-nightly-20140822"));
}

TEST_F(RealDetails, ArgumentBlocksOf1201) {
    const ResolvedVersion v = resolve("1.20.1", kLinux);
    EXPECT_TRUE(v.minecraftArguments.empty());
    // Counts entries before any rule is applied: 22 plain strings and 6 rule blocks make 28. The
    // evaluation below, with no feature set, leaves just the 22.
    ASSERT_EQ(v.gameArgs.size(), 28u);
    ASSERT_EQ(v.jvmArgs.size(), 11u);
    EXPECT_EQ(v.gameArgs.front(), "--username");
    EXPECT_EQ(v.javaMajor, 17);
    EXPECT_EQ(v.javaComponent, "java-runtime-gamma");
    EXPECT_EQ(v.assets, "5");
    EXPECT_EQ(v.type, "release");

    const std::vector<std::string> game = evaluate(v.gameArgs, kLinux);
    EXPECT_EQ(game.size(), 22u);  // the six rule blocks need features
    EXPECT_EQ(std::count(game.begin(), game.end(), "--demo"), 0);
    versions::Features f;
    // Setting one feature opens the block that depends on it, so the window size arguments appear.
    f.hasCustomResolution = true;
    const std::vector<std::string> sized = evaluate(v.gameArgs, kLinux, f);
    EXPECT_NE(std::find(sized.begin(), sized.end(), "--width"), sized.end());

    const std::vector<std::string> jvmLinux = evaluate(v.jvmArgs, kLinux);
    const std::vector<std::string> jvmWindows = evaluate(v.jvmArgs, kWindows);
    // Both lists come from the same resolved version, so the difference of one is due to the rules
    // alone.
    EXPECT_EQ(jvmLinux.size() + 1, jvmWindows.size());  // the heap-dump argument
    EXPECT_EQ(std::count(jvmLinux.begin(), jvmLinux.end(), "-XstartOnFirstThread"), 0);
    EXPECT_EQ(std::count(jvmLinux.begin(), jvmLinux.end(), "-Xss1M"), 0);  // x86 only

    // A natives jar of this version is an ordinary row whose classifier belongs to its published
    // name. Which system gets it is decided by the library's rules, as for the netty row below.
    EXPECT_TRUE(hasLibrary(v, "org.lwjgl:lwjgl:3.3.1:natives-linux"));
    EXPECT_TRUE(hasLibrary(v, "io.netty:netty-transport-native-epoll:4.1.82.Final:linux-x86_64"));
    EXPECT_FALSE(hasLibrary(v, "org.lwjgl:lwjgl:3.3.1:natives-windows"));
    // Same description, other facts: the rows seen above for Linux now have to be gone.
    const ResolvedVersion w = resolve("1.20.1", kWindows);
    EXPECT_TRUE(hasLibrary(w, "org.lwjgl:lwjgl:3.3.1:natives-windows"));
    EXPECT_FALSE(hasLibrary(w, "org.lwjgl:lwjgl:3.3.1:natives-linux"));
    EXPECT_FALSE(hasLibrary(w, "io.netty:netty-transport-native-epoll:4.1.82.Final:linux-x86_64"));
}

// Major version and component are both taken from the description. The 17 in assets is the id of
// an asset index and has nothing to do with the Java version.
TEST_F(RealDetails, JavaOf1211) {
    const ResolvedVersion v = resolve("1.21.1", kLinux);
    EXPECT_EQ(v.javaMajor, 21);
    EXPECT_EQ(v.javaComponent, "java-runtime-delta");
    EXPECT_EQ(v.assets, "17");
}

} // namespace
} // namespace mc
