// Play-time statistics: bookings, shape repair of damaged files, erasing.

#include <gtest/gtest.h>

#include "core/files/files.h"
#include "core/files/paths.h"
#include "launch/stats_store.h"
#include "launch_test_util.h"

namespace mc {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json fileContent() { return json::parse(util::readFile(paths::statsFile()).value_or("null")); }

TEST(StatsStore, BooksSessionsPerInstanceVersionAndProfile) {
    test::LaunchEnv env;
    auto& stats = StatsStore::instance();
    stats.addSession(120, "abc", "Survival", "1.20.1", "p");
    const json shape = {{"totalPlaytime", 120},
                        {"instances", {{"abc", {{"id", "abc"}, {"name", "Survival"}, {"playtime", 120}}}}},
                        {"versions", {{"1.20.1", 120}}},
                        {"servers", json::object()},
                        {"profiles", json::object()}};
    json expected = shape;
    expected["profiles"]["p"] = shape;
    EXPECT_EQ(fileContent(), expected);
    // two-space indentation, sorted keys
    EXPECT_EQ(util::readFile(paths::statsFile())->substr(0, 20), "{\n  \"instances\": {\n ");

    stats.addSession(30, "abc", "Хардкор", "1.20.1", "p");
    stats.addSession(10, "", "", "", "");
    stats.addSession(0, "zero", "Zero", "1.0", "p");
    stats.addSession(-5, "neg", "Neg", "1.0", "p");
    const json o = stats.read();
    EXPECT_EQ(o["totalPlaytime"], 160);
    EXPECT_EQ(o["instances"]["abc"]["playtime"], 150);
    EXPECT_EQ(o["instances"]["abc"]["name"], "Хардкор");
    EXPECT_EQ(o["instances"]["Vanilla"], (json{{"id", "Vanilla"}, {"name", "Vanilla"}, {"playtime", 10}}));
    EXPECT_FALSE(o["instances"].contains("zero"));
    EXPECT_FALSE(o["instances"].contains("neg"));
    EXPECT_EQ(stats.profileTime("p")["totalPlaytime"], 150);
    EXPECT_EQ(stats.profileTime("nobody"), StatsStore::defaults());
    EXPECT_EQ(stats.profileTime("")["totalPlaytime"], 160);
    // non-ASCII is written as UTF-8, not escaped
    EXPECT_NE(util::readFile(paths::statsFile())->find("Хардкор"), std::string::npos);
}

TEST(StatsStore, ServerTimeUsesTrimmedLowerCaseKeys) {
    test::LaunchEnv env;
    auto& stats = StatsStore::instance();
    stats.addServerTime("  Play.Example.ORG \t", 40, "p");
    stats.addServerTime("play.example.org", 2, "");
    stats.addServerTime("", 10, "p");
    stats.addServerTime("x.org", 0, "p");
    const json o = stats.read();
    EXPECT_EQ(o["servers"], (json{{"play.example.org", 42}}));
    EXPECT_EQ(o["profiles"]["p"]["servers"], (json{{"play.example.org", 40}}));
    EXPECT_EQ(o["profiles"]["p"]["totalPlaytime"], 0);
}

TEST(StatsStore, DamagedFilesReadAsDefaultsAndAreKeptBesideTheNewOne) {
    struct Case { const char* name; const char* text; };
    const Case cases[] = {
        {"array", "[1,2,3]"},
        {"truncated", "{\"totalPlaytime\": 5, \"instances\": {"},
        {"not JSON", "\x01\x02garbage"},
        {"too deep", nullptr},
    };
    for (const auto& c : cases) {
        test::LaunchEnv env;
        const std::string damaged = c.text ? std::string(c.text) : std::string(100000, '[');
        test::writeTextFile(paths::statsFile(), damaged);
        EXPECT_EQ(StatsStore::instance().read(), StatsStore::defaults()) << c.name;
        EXPECT_NE(env.readLog().find("[WARN] [game] stats.json is damaged"), std::string::npos) << c.name;
        StatsStore::instance().addSession(7, "i", "I", "v", "");
        EXPECT_EQ(fileContent()["totalPlaytime"], 7) << c.name;
        // the years of play time in it are the user's to recover
        EXPECT_EQ(util::readFile(paths::dataDir() / "stats.json.damaged"), damaged) << c.name;
        StatsStore::instance().addSession(3, "i", "I", "v", "");
        EXPECT_FALSE(fs::exists(paths::dataDir() / "stats.json.damaged.2")) << c.name;
    }
    // a second damaged file does not replace the first copy
    test::LaunchEnv env;
    test::writeTextFile(paths::dataDir() / "stats.json.damaged", "first");
    test::writeTextFile(paths::statsFile(), "second");
    StatsStore::instance().addServerTime("s", 5, "p");
    EXPECT_EQ(util::readFile(paths::dataDir() / "stats.json.damaged"), "first");
    EXPECT_EQ(util::readFile(paths::dataDir() / "stats.json.damaged.2"), "second");
}

TEST(StatsStore, WrongTypesAreRepairedNotThrown) {
    test::LaunchEnv env;
    test::writeTextFile(paths::statsFile(), R"({
        "totalPlaytime": "lots", "instances": {"a": "x", "b": {"playtime": "9", "name": 3}},
        "versions": {"1.0": null, "2.0": 1.9}, "servers": [], "profiles": {"p": 5}, "extra": true})");
    auto& stats = StatsStore::instance();
    stats.addSession(10, "a", "A", "1.0", "p");
    stats.addSession(10, "b", "B", "2.0", "p");
    stats.addServerTime("s", 3, "p");
    const json o = stats.read();
    EXPECT_EQ(o["totalPlaytime"], 20);
    EXPECT_EQ(o["instances"]["a"], (json{{"id", "a"}, {"name", "A"}, {"playtime", 10}}));
    EXPECT_EQ(o["instances"]["b"]["playtime"], 10);
    EXPECT_EQ(o["versions"], (json{{"1.0", 10}, {"2.0", 11}}));
    EXPECT_EQ(o["servers"], (json{{"s", 3}}));
    EXPECT_EQ(o["profiles"]["p"]["totalPlaytime"], 20);
    EXPECT_EQ(o["extra"], true);
    // "totalPlaytime" and "servers" were dropped: the file as it was is kept
    EXPECT_NE(util::readFile(paths::dataDir() / "stats.json.damaged").value_or("").find("\"lots\""), std::string::npos);
}

TEST(StatsStore, EraseProfileAndEverything) {
    test::LaunchEnv env;
    auto& stats = StatsStore::instance();
    stats.addSession(5, "a", "A", "1", "p");
    stats.addSession(5, "a", "A", "1", "q");
    stats.eraseProfile("p");
    stats.eraseProfile("missing");
    json o = stats.read();
    EXPECT_FALSE(o["profiles"].contains("p"));
    EXPECT_TRUE(o["profiles"].contains("q"));
    stats.eraseProfile("");
    EXPECT_EQ(fileContent(), StatsStore::defaults());
}

} // namespace
} // namespace mc
