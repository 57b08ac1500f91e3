// Finding Java: the launcher's runtime folders, the version probe and the
// places a Linux system keeps Java.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/paths.h"
#include "install/java_runtimes.h"
#include "install/java_system.h"
#include "support/java_fixtures.h"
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

TEST(JavaRuntimes, VersionBannerTable) {
    const struct {
        const char* output;
        int major;
        const char* text;
    } rows[] = {
        {"openjdk version \"1.8.0_392\"\nOpenJDK Runtime Environment\n", 8, "1.8.0_392"},
        {"java version \"1.8.0_51\"\n", 8, "1.8.0_51"},
        {"openjdk version \"17.0.9\" 2023-10-17\n", 17, "17.0.9"},
        {"openjdk version \"21\" 2023-09-19\n", 21, "21"},
        {"openjdk version \"1\"\n", 1, "1"},
        // Lines before the banner, such as the JVM's own notices, are passed over.
        {"Picked up JAVA_TOOL_OPTIONS: -Xmx1G\nopenjdk version \"25-ea\" 2025-09-16\n", 25, "25-ea"},
        {"version 17\n", 0, ""},
        {"", 0, ""},
        {"openjdk version \"99999999999\"\n", 0, "99999999999"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(java::majorFromVersionOutput(row.output), row.major) << row.output;
        EXPECT_EQ(java::versionTextFromOutput(row.output), row.text) << row.output;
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

// A Java that does not answer "-version" is asked its properties; a runtime's
// release file tells without running anything, also through a link.
TEST(JavaRuntimes, ProbeReadsTheReleaseFileThenTheBannerThenTheProperties) {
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
    EXPECT_EQ(java::probe(dir / "props" / "java").version, "1.8");
    for (const fs::path& p : {dir / "jdk21" / "bin" / "java", dir / "usr" / "bin" / "java"}) {
        const auto r = java::probe(p);
        EXPECT_EQ(r.major, 21) << p;
        EXPECT_EQ(r.version, "21.0.2") << p;
    }

    const struct {
        const char* text;
        const char* release;
        const char* properties;
    } rows[] = {
        {"JAVA_VERSION=\"17.0.8\"\n", "17.0.8", ""},
        {"JAVA_RUNTIME_VERSION=\"x\"\nJAVA_VERSION=1.8.0\n", "1.8.0", ""},
        {"  java.version = 17.0.8\n  java.specification.version = 17\n", "", "17"},
        {"  java.version = 11.0.2\n", "", "11.0.2"},
        {"", "", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(java::versionFromReleaseFile(r.text), r.release) << r.text;
        EXPECT_EQ(java::versionFromProperties(r.text), r.properties) << r.text;
    }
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
