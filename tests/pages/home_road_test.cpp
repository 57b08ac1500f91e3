// The launch road in the real program under Xvfb: page-shot runs the App on a
// data folder prepared here (the fixture publisher, the fixture Java runtime
// and the stand-in game served from this process), picks the instance on the
// home page, clicks "Играть", and shoots the page before, during and after
// the game. The shots are kept in OLVANE_SHOT_DIR when it is set; the ones in
// tests/pages/reference were taken so and looked at.

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "accounts/accounts_test_util.h"
#include "accounts/profile_store.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/process.h"
#include "core/files/settings.h"
#include "install/manifest.h"
#include "instances/instance_store.h"
#include "launch/launch_test_util.h"
#include "launch/stats_store.h"
#include "support/build_paths.h"
#include "support/fake_backend.h"
#include "support/fixture_publisher.h"
#include "support/java_fixtures.h"
#include "support/service_mirror.h"
#include "support/stand_in_game.h"

namespace mc {
namespace {

namespace fs = std::filesystem;

TEST(HomeRoad, PickPlayWatchTheGameAndComeBack) {
    if (!fs::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
    const auto jdk = test::machineJava();
    if (!jdk) GTEST_SKIP() << "no JDK";

    accounts_test::ConfigHome config;  // the child reads the same secret-key folder
    test::LaunchEnv data;
    test::FakeBackend backend;
    test::FixturePublisher pub;
    test::JavaServices java;
    test::StandInVersion game(pub, java, *jdk);
    VersionManifest::instance().clear();
    InstanceStore::instance().load();
    ProfileStore::instance().load();

    Profile p;
    p.name = "Дорожный";
    p = ProfileStore::instance().upsert(p);
    Instance rec;
    rec.name = "Дорога";
    rec.mcVersion = test::StandInVersion::kVersion;
    // on a server for three seconds: long enough to be seen running
    rec.jvmArgs = "-Dstandin.mode=server -Dstandin.ms=3000";
    const Instance inst = InstanceStore::instance().create(rec);

    // the program's settings file: every service here, this profile, the window minimised while playing
    nlohmann::json settings = {
        {"server_url", backend.baseUrl()},
        {"authlib_injector_index_url", pub.server().url("/authlib/latest.json")},
        {"authlib_injector_fallback_url", pub.server().url("/authlib/fallback.jar")},
        {"mc_profile_id", p.id},
        {"mc_hide_on_launch", true},
        {"launcher_effects", false},
        {"launcher_balloons_enabled", false},
        {"telemetry_enabled", false},
    };
    for (const auto& [key, suffix] : test::kServiceMirrorPaths) settings[key] = Settings::instance().get(key);
    for (const char* key : {"service_java_runtimes", "service_adoptium_api"})
        settings[key] = Settings::instance().get(key);
    ASSERT_TRUE(util::writeFileAtomic(data.data() / "launcher_settings.json", settings.dump(2)));

    const char* keep = std::getenv("OLVANE_SHOT_DIR");
    const fs::path shots = keep ? fs::path(keep) : data.data() / "shots";
    fs::create_directories(shots);
    const std::string script = "wait 20; click Сборка; wait 20; click Дорога; wait 20; shot " +
                               (shots / "home-before.png").string() +
                               "; click Играть; waitfor Закрыть 120; wait 20; shot " +
                               (shots / "home-during.png").string() + "; waitgone Закрыть 120; wait 30; shot " +
                               (shots / "home-after.png").string();
    // Mesa keeps a few allocations until exit; the test run's ASAN_OPTIONS would
    // override the tool's own "no leak check" default, so it is set here.
    const std::vector<std::string> args{"-a", "-s", "-screen 0 1280x800x24", "/usr/bin/env",
                                        "ASAN_OPTIONS=detect_leaks=0", "OLVANE_HOME=" + data.data().string(),
                                        mc::test::pageShotBinary(), "--app", "--out", "", "--do", script};
    const auto r = runCapture("/usr/bin/xvfb-run", args, data.data(), 300);
    ASSERT_EQ(r.exitCode, 0) << r.output;

    for (const char* shot : {"home-before.png", "home-during.png", "home-after.png"})
        EXPECT_TRUE(fs::file_size(shots / shot) > 0) << shot;
    // the stand-in ran as the chosen profile, and its time is booked
    const auto record = test::readStandInRecord(inst.gameDir());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->after("--username"), "Дорожный");
    const nlohmann::json stats = StatsStore::instance().profileTime(p.id);
    EXPECT_GE(stats["instances"][inst.id]["playtime"].get<int>(), 3) << stats.dump();
    EXPECT_TRUE(stats["servers"].contains("127.0.0.1")) << stats.dump();
    // the choice made on the page, as the program stored it
    const auto saved = util::readFile(data.data() / "launcher_settings.json").value_or("");
    EXPECT_NE(saved.find("\"classic_selected_instance_id\": \"" + inst.id + "\""), std::string::npos) << saved;
}

} // namespace
} // namespace mc
