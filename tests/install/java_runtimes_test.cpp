// Finding Java: the launcher's runtime folders, the version probe and the
// places a Linux system keeps Java.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/files/hash.h"
#include "core/files/paths.h"
#include "install/java_runtimes.h"
#include "install/java_system.h"
#include "support/java_fixtures.h"
#include "support/stand_in_game.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace mc {
namespace {

using java::Installation;

void makeRuntime(const std::string& folder, const std::string& version, bool marker) {
    const fs::path dir = paths::runtimeDir() / folder;
    test::writeFakeJava(dir / "bin" / "java", version);
    if (marker) test::writeTextFile(dir / java::kCompleteMarker, version);
}

TEST(JavaRuntimes, ComponentTable) {
    const std::pair<int, const char*> rows[] = {
        {8, "jre-legacy"},           {16, "java-runtime-alpha"}, {17, "java-runtime-gamma"},
        {21, "java-runtime-delta"},  {25, "java-runtime-epsilon"}, {11, ""}, {18, ""}, {22, ""}, {0, ""},
    };
    for (const auto& [major, component] : rows) {
        EXPECT_EQ(java::componentForMajor(major), component) << major;
        if (*component) {
            EXPECT_EQ(java::majorForComponent(component), major);
        }
    }
    EXPECT_EQ(java::majorForComponent("minecraft-java-exe"), 0);

    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "C:x"}) EXPECT_FALSE(java::isSafeComponentName(bad)) << bad;
    for (const char* good : {"java-runtime-gamma", "jre-legacy", "a..b"}) EXPECT_TRUE(java::isSafeComponentName(good)) << good;
}

// Only the runtime's "Property settings:" listing counts: a "version" text
// anywhere else (the banner included) says nothing, and two listings that
// disagree say nothing either.
TEST(JavaRuntimes, ReportedVersionTable) {
    const std::string listing17 = "Property settings:\n    java.home = /opt/x\n    java.specification.version = 17\n"
                                  "    java.version = 17.0.9\n    java.vm.specification.version = 17\n\n";
    const std::string banner8 = "openjdk version \"1.8.0_392\"\nOpenJDK Runtime Environment\n";
    const struct {
        std::string output;
        const char* platform;
        const char* version;
    } rows[] = {
        {listing17 + "openjdk version \"17.0.9\" 2023-10-17\n", "17", "17.0.9"},
        {"Property settings:\n    java.specification.version = 1.8\n    java.version = 1.8.0_392\n\n" + banner8, "1.8",
         "1.8.0_392"},
        // a wrapper's or a helper's own lines before the real answer
        {banner8 + listing17, "17", "17.0.9"},
        {"Picked up JAVA_TOOL_OPTIONS: -Xmx1G\njava.specification.version = 1.8\n" + listing17, "17", "17.0.9"},
        {"Property settings:\r\n    java.specification.version = 21\r\n    java.version = 21.0.2\r\n", "21", "21.0.2"},
        // after the listing ended, indented lines are not its own
        {listing17 + "openjdk version \"17.0.9\"\n    java.specification.version = 1.8\n", "17", "17.0.9"},
        // a banner alone, indented lines without the listing, nothing at all
        {banner8, "", ""},
        {"openjdk version \"17.0.9\" 2023-10-17\n", "", ""},
        {"  java.version = 17.0.8\n  java.specification.version = 17\n", "", ""},
        {"Property settings:\n    java.vm.specification.version = 17\n", "", ""},
        {"", "", ""},
        // two listings with two answers
        {"Property settings:\n    java.specification.version = 1.8\n\n" + listing17, "", ""},
        {listing17 + listing17, "17", "17.0.9"},
    };
    for (const auto& row : rows) {
        const java::ReportedVersion r = java::reportedVersion(row.output);
        EXPECT_EQ(r.platformVersion, row.platform) << row.output;
        EXPECT_EQ(r.version, row.version) << row.output;
    }
}

TEST(JavaRuntimes, ProbeRunsTheExecutable) {
    test::TempDir dir;
    test::writeFakeJava(dir / "17" / "java", "17.0.8");
    test::writeFakeJava(dir / "8" / "java", "1.8.0_392");
    test::writeTextFile(dir / "mute" / "java", "#!/bin/sh\necho hello\n");
    ::chmod((dir / "mute" / "java").c_str(), 0755);

    EXPECT_EQ(java::probeVersion(dir / "17" / "java"), 17);
    EXPECT_EQ(java::probe(dir / "17" / "java").version, "17.0.8");
    EXPECT_EQ(java::probeVersion(dir / "8" / "java"), 8);
    EXPECT_EQ(java::probeVersion(dir / "mute" / "java"), 0);
    EXPECT_EQ(java::probeVersion(dir / "missing" / "java"), 0);
}

// A wrapper or a helper that prints a "version" line of its own before the
// real Java speaks does not make that Java older: the major is the one the
// runtime lists among its properties, and without that listing it is unknown.
TEST(JavaRuntimes, ProbeBelievesOnlyWhatTheRuntimeReports) {
    test::TempDir dir;
    const fs::path real17 = dir / "real17" / "java";
    test::writeFakeJava(real17, "17.0.8");
    test::writeFakeJava(dir / "real8" / "java", "1.8.0_392");
    const std::string exec17 = "exec '" + real17.string() + "' \"$@\"\n";
    const struct {
        const char* label;
        std::string body;
        int major;
        const char* version;
    } rows[] = {
        {"a wrapper's old banner, then Java 17", "echo 'openjdk version \"1.8.0_392\"' >&2\n" + exec17, 17, "17.0.8"},
        {"a helper's notice on stdout", "echo 'gpu-helper version \"1.8.2\" loaded'\n" + exec17, 17, "17.0.8"},
        {"an old banner whatever it is asked", "echo 'openjdk version \"1.8.0_392\" 2023-10-17' >&2\n", 0, ""},
        {"nothing at all", "", 0, ""},
        {"a failure", "echo 'Error: could not create the Java Virtual Machine.' >&2\nexit 1\n", 0, ""},
        {"a listing of 8 made up before Java 17's own",
         "echo 'Property settings:' >&2\necho '    java.specification.version = 1.8' >&2\necho >&2\n" + exec17, 0, ""},
        {"a platform version that is no number",
         "echo 'Property settings:' >&2\necho '    java.specification.version = eight' >&2\n", 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const fs::path exe = dir / row.label / "java";
        test::writeTextFile(exe, "#!/bin/sh\n" + row.body);
        ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
        const java::ProbeResult r = java::probe(exe);
        EXPECT_EQ(r.major, row.major);
        EXPECT_EQ(r.version, row.version);
    }
    EXPECT_EQ(java::probeVersion(dir / "real8" / "java"), 8);

    // the machine's own JDK: through its release file, and asked through a
    // wrapper that has none beside it and prints an old banner first
    const auto jdk = test::machineJava();
    if (!jdk) GTEST_SKIP() << "no JDK on this machine";
    const fs::path java = jdk->home / "bin" / "java";
    EXPECT_EQ(java::probeVersion(java), jdk->major);
    const fs::path wrapper = dir / "wrapper" / "java";
    test::writeTextFile(wrapper, "#!/bin/sh\necho 'java version \"1.8.0_51\"' >&2\nexec '" + java.string() + "' \"$@\"\n");
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    const java::ProbeResult viaWrapper = java::probe(wrapper);
    EXPECT_EQ(viaWrapper.major, jdk->major);
    EXPECT_EQ(java::majorFromVersionText(viaWrapper.version), jdk->major) << viaWrapper.version;
}

// A Java is asked its properties; a runtime's release file tells without
// running anything, also through a link.
TEST(JavaRuntimes, ProbeReadsTheReleaseFileThenTheProperties) {
    test::TempDir dir;
    // answers only -XshowSettings:properties, as a launch script may
    test::writeTextFile(dir / "props" / "java",
                        "#!/bin/sh\n[ \"$1\" = -XshowSettings:properties ] || exit 1\n"
                        "echo 'Property settings:' >&2\necho '    java.home = /opt/x' >&2\n"
                        "echo '    java.specification.version = 1.8' >&2\necho '    java.version = 1.8.0_392' >&2\n");
    ::chmod((dir / "props" / "java").c_str(), 0755);
    // a runtime whose launcher cannot run here: its release file says 21
    test::writeTextFile(dir / "jdk21" / "release", "IMPLEMENTOR=\"X\"\r\nJAVA_VERSION=\"21.0.2\"\r\n");
    test::writeTextFile(dir / "jdk21" / "bin" / "java", "#!/bin/sh\nexit 1\n");
    ::chmod((dir / "jdk21" / "bin" / "java").c_str(), 0755);
    fs::create_directories(dir / "usr" / "bin");
    fs::create_symlink(dir / "jdk21" / "bin" / "java", dir / "usr" / "bin" / "java");

    EXPECT_EQ(java::probeVersion(dir / "props" / "java"), 8);
    EXPECT_EQ(java::probe(dir / "props" / "java").version, "1.8.0_392");
    for (const fs::path& p : {dir / "jdk21" / "bin" / "java", dir / "usr" / "bin" / "java"}) {
        const auto r = java::probe(p);
        EXPECT_EQ(r.major, 21) << p;
        EXPECT_EQ(r.version, "21.0.2") << p;
    }

    const struct {
        const char* text;
        const char* release;
    } rows[] = {
        {"JAVA_VERSION=\"17.0.8\"\n", "17.0.8"},
        {"JAVA_RUNTIME_VERSION=\"x\"\nJAVA_VERSION=1.8.0\n", "1.8.0"},
        {"  java.version = 17.0.8\n  java.specification.version = 17\n", ""},
        {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(java::versionFromReleaseFile(r.text), r.release) << r.text;
}

TEST(JavaRuntimes, FindInstalledPrefersComponentThenAdoptiumThenJre) {
    test::TempDataDir data;
    EXPECT_FALSE(java::findInstalled("java-runtime-gamma", 17));  // no runtime folder at all

    makeRuntime("java-runtime-gamma", "17.0.8", true);
    makeRuntime("adoptium-17", "17.0.9+9", true);

    auto mojang = java::findInstalled("java-runtime-gamma", 17);
    ASSERT_TRUE(mojang);
    EXPECT_EQ(mojang->source, "mojang");
    EXPECT_EQ(mojang->version, "17.0.8");
    EXPECT_EQ(mojang->major, 17);
    EXPECT_EQ(mojang->java, paths::runtimeDir() / "java-runtime-gamma" / "bin" / "java");
    EXPECT_EQ(mojang->javaw, mojang->java);

    auto adoptium = java::findInstalled("", 17);
    ASSERT_TRUE(adoptium);
    EXPECT_EQ(adoptium->source, "adoptium");
    EXPECT_EQ(adoptium->version, "17.0.9+9");

    // Unfinished folders are not used; the older jre<major> layout needs no marker.
    makeRuntime("java-runtime-delta", "21.0.3", false);
    makeRuntime("adoptium-21", "21.0.3", false);
    EXPECT_FALSE(java::findInstalled("java-runtime-delta", 21));
    makeRuntime("jre21", "21.0.1", false);
    auto jre = java::findInstalled("java-runtime-delta", 21);
    ASSERT_TRUE(jre);
    EXPECT_EQ(jre->source, "adoptium");
    EXPECT_EQ(jre->version, "v1");
    EXPECT_EQ(jre->java, paths::runtimeDir() / "jre21" / "bin" / "java");

    // A component name that climbs out is never looked at.
    makeRuntime("../escaped", "17.0.1", true);
    EXPECT_EQ(java::findInstalled("../escaped", 17)->source, "adoptium");
}

// A marker vouches for the launcher it names: its size and SHA-1, or, in an
// older marker that names none, a launcher that is not empty.
TEST(JavaRuntimes, ARuntimeCountsOnlyWithAWholeLauncher) {
    test::TempDataDir data;
    const std::string script = test::fakeJavaScript("17.0.8");
    const java::LauncherProof proof{script.size(), hash::sha1Hex(script)};
    const struct {
        const char* label;
        std::string launcher;  // written as bin/java
        std::string marker;
        bool installed;
    } rows[] = {
        {"the launcher the marker names", script, java::completeMarkerText("17.0.8", proof), true},
        {"an empty launcher", "", java::completeMarkerText("17.0.8", proof), false},
        {"a launcher cut short", script.substr(0, 5), java::completeMarkerText("17.0.8", proof), false},
        {"other bytes of its size", std::string(script.size(), 'x'), java::completeMarkerText("17.0.8", proof), false},
        {"a proof line that is no proof", script, "17.0.8\njava many bytes\n", false},
        {"an older marker over a launcher", script, "17.0.8", true},
        {"an older marker over an empty launcher", "", "17.0.8", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const fs::path dir = paths::runtimeDir() / "java-runtime-gamma";
        test::writeTextFile(dir / "bin" / "java", row.launcher);
        test::writeTextFile(dir / java::kCompleteMarker, row.marker);
        const auto found = java::findInstalled("java-runtime-gamma", 17);
        EXPECT_EQ(found.has_value(), row.installed);
        if (found) {
            EXPECT_EQ(found->version, "17.0.8");
        }
        EXPECT_EQ(java::isComplete(dir), row.installed);
    }
    // the older jre<major> folder, which has no marker: an empty launcher is none
    test::writeTextFile(paths::runtimeDir() / "jre21" / "bin" / "java", "");
    EXPECT_FALSE(java::findInstalled("", 21));
    test::writeTextFile(paths::runtimeDir() / "jre21" / "bin" / "java", script);
    EXPECT_TRUE(java::findInstalled("", 21));
}

TEST(JavaRuntimes, ListInstalledShowsEveryFolderWithJava) {
    test::TempDataDir data;
    EXPECT_TRUE(java::listInstalled().empty());

    makeRuntime("java-runtime-gamma", "17.0.8", true);
    makeRuntime("adoptium-21", "21.0.3+9", false);
    makeRuntime("jre8", "1.8.0_51", false);
    makeRuntime("custom-build", "1.8.0_392", true);
    test::writeTextFile(paths::runtimeDir() / "no-java" / "bin" / "keytool", "");
    test::writeTextFile(paths::runtimeDir() / "stray-file", "");
    fs::create_directory_symlink(paths::runtimeDir() / "java-runtime-gamma", paths::runtimeDir() / "linked");

    auto list = java::listInstalled();
    std::sort(list.begin(), list.end(), [](const Installation& a, const Installation& b) { return a.source < b.source; });
    ASSERT_EQ(list.size(), 5u);
    const struct {
        const char* source;
        int major;
        const char* version;
    } expected[] = {
        {"adoptium-21", 21, "?"},
        {"custom-build", 8, "1.8.0_392"},
        {"java-runtime-gamma", 17, "17.0.8"},
        {"jre8", 8, "?"},
        {"linked", 17, "17.0.8"},
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].source, expected[i].source);
        EXPECT_EQ(list[i].major, expected[i].major) << list[i].source;
        EXPECT_EQ(list[i].version, expected[i].version) << list[i].source;
        EXPECT_EQ(list[i].javaw, list[i].java);
    }
}

TEST(JavaSystem, FindsJavaHomeJvmFoldersAndPathOnce) {
    test::TempDir root;
    // JAVA_HOME
    test::writeFakeJava(root / "home-jdk" / "bin" / "java", "21.0.2");
    // a /usr/lib/jvm look-alike: two installs, a link naming one of them again,
    // one that prints no version, one folder without java
    const fs::path jvm = root / "jvm";
    test::writeFakeJava(jvm / "java-17-openjdk-amd64" / "bin" / "java", "17.0.8");
    test::writeFakeJava(jvm / "java-8-openjdk-amd64" / "bin" / "java", "1.8.0_392");
    fs::create_directory_symlink(jvm / "java-17-openjdk-amd64", jvm / "default-java");
    test::writeTextFile(jvm / "broken" / "bin" / "java", "#!/bin/sh\nexit 1\n");
    ::chmod((jvm / "broken" / "bin" / "java").c_str(), 0755);
    fs::create_directories(jvm / "docs");
    // PATH: its java is the JAVA_HOME one again, through a link
    fs::create_directories(root / "usr-bin");
    fs::create_symlink(root / "home-jdk" / "bin" / "java", root / "usr-bin" / "java");

    java::SystemLocations where;
    where.javaHome = (root / "home-jdk").string();
    where.searchPath = "relative/bin::" + (root / "empty").string() + ":" + (root / "usr-bin").string();
    where.jvmRoots = {jvm, root / "missing"};

    auto found = java::findSystem(where);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].java, root / "home-jdk" / "bin" / "java");
    EXPECT_EQ(found[0].major, 21);
    EXPECT_EQ(found[0].version, "21.0.2");
    EXPECT_EQ(found[0].source, "system");
    EXPECT_EQ(found[1].major, 17);
    EXPECT_EQ(found[2].major, 8);
    EXPECT_EQ(found[2].java, jvm / "java-8-openjdk-amd64" / "bin" / "java");

    // Only PATH: the first java on it.
    java::SystemLocations pathOnly;
    pathOnly.searchPath = (root / "usr-bin").string() + ":" + (jvm / "java-8-openjdk-amd64" / "bin").string();
    found = java::findSystem(pathOnly);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].java, root / "usr-bin" / "java");
    EXPECT_EQ(found[0].major, 21);

    EXPECT_TRUE(java::findSystem({}).empty());
}

} // namespace
} // namespace mc
