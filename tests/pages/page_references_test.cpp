// The screenshots of every page in tests/pages/reference, at the smallest
// window (900×600) and the default one (1180×720), and of the statistics and
// skins pages at scale 1.5 (-1.5x.png), the sidebar on its last page and the jobs
// panel over a running job at scales 1.0 and 1.5: the real program under
// Xvfb on a data folder with long names, every service on 127.0.0.1. Run with
// OLVANE_UPDATE_SHOTS=1 to rewrite them (then look at them before committing).

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "accounts/accounts_test_util.h"
#include "accounts/profile_store.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/process.h"
#include "core/files/settings.h"
#include "instances/instance_store.h"
#include "launch/launch_test_util.h"
#include "launch/stats_store.h"
#include "support/build_paths.h"
#include "support/fake_backend.h"
#include "support/fixture_publisher.h"
#include "support/service_mirror.h"
#include "support/store_fixtures.h"

namespace mc {
namespace {

namespace fs = std::filesystem;

TEST(PageReferences, EveryPageAtTheSmallestAndTheDefaultSize) {
    const char* update = std::getenv("OLVANE_UPDATE_SHOTS");
    if (!update || std::string(update) != "1") GTEST_SKIP() << "OLVANE_UPDATE_SHOTS=1 rewrites the page references";
    if (!fs::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";

    accounts_test::ConfigHome config;
    test::LaunchEnv data;
    test::FakeBackend backend;
    test::FixturePublisher pub;
    test::StoreServers store;
    store.modrinth.route("/v2/search", test::FixtureRoute::json(test::modrinthSearchAnswer(
                                           {test::modrinthSearchHit("p0", "s0", "Мод с очень длинным названием для карточки магазина"),
                                            test::modrinthSearchHit("p1", "s1", "Sodium")},
                                           2, 0, 24)
                                                                    .dump()));
    store.curse.route("/v1/mods/search", test::FixtureRoute::json(test::curseSearchAnswer({}, 0).dump()));
    InstanceStore::instance().load();
    ProfileStore::instance().load();
    std::vector<Instance> made;
    for (const char* name : {"Очень длинное название сборки с модами для проверки", "Fabric 1.20.1"}) {
        Instance rec;
        rec.name = name;
        rec.mcVersion = "1.20.1";
        rec.loaderType = "fabric";
        rec.loaderVersion = "0.15.11";
        made.push_back(InstanceStore::instance().create(rec));
    }
    Profile p;
    p.name = "ОченьДлинныйНик";
    p = ProfileStore::instance().upsert(p);
    // play time for the statistics: the long name is the favourite
    StatsStore::instance().addSession(5 * 3600 + 120, made[0].id, made[0].name, "1.20.1", p.id);
    StatsStore::instance().addSession(2 * 3600, made[1].id, made[1].name, "1.20.1", p.id);
    StatsStore::instance().addServerTime("play.example.net", 1800, p.id);

    nlohmann::json settings = {
        {"server_url", backend.baseUrl()},
        {"mc_profile_id", p.id},
        {"launcher_effects", false},
        {"launcher_balloons_enabled", false},
        {"telemetry_enabled", false},
    };
    for (const auto& [key, suffix] : test::kServiceMirrorPaths) settings[key] = Settings::instance().get(key);
    for (const char* key : {"service_modrinth_api", "service_modrinth_web", "service_curseforge_api",
                            "service_curseforge_cdn", "service_curseforge_cdn2", "service_translate", "curseforge_api_key"})
        settings[key] = Settings::instance().get(key);
    ASSERT_TRUE(util::writeFileAtomic(data.data() / "launcher_settings.json", settings.dump(2)));

    const fs::path out = mc::test::sourceDir() / "tests" / "pages" / "reference";
    // every page through the sidebar; the details page through the first card
    const std::vector<std::pair<std::string, std::string>> route{
        {"", "home"},           {"Мои сборки", "instances"}, {"card", "details"},  {"Магазин", "store"},
        {"Серверы", "servers"}, {"Сети (LAN)", "networks"},  {"Профили", "profiles"}, {"Скины", "skins"},
        {"Статистика", "stats"}, {"Консоль", "console"},     {"Вылеты", "crashes"}, {"Настройки", "settings"},
    };
    for (const char* size : {"900x600", "1180x720"}) {
        std::string script = "wait 40";
        for (const auto& [label, page] : route) {
            if (!label.empty()) script += "; click " + label + "; wait 40";
            script += "; shot " + (out / (page + "-" + size + ".png")).string();
            // the navigation under the pointer scrolls to the pages below
            if (page == "skins") script += "; scroll -10; wait 10";
        }
        const std::vector<std::string> args{"-a", "-s", std::string("-screen 0 ") + size + "x24", "/usr/bin/env",
                                            "ASAN_OPTIONS=detect_leaks=0", "OLVANE_HOME=" + data.data().string(),
                                            mc::test::pageShotBinary(), "--app", "--size", size, "--out", "", "--do", script};
        const auto r = runCapture("/usr/bin/xvfb-run", args, data.data(), 600);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        for (const auto& [label, page] : route) EXPECT_TRUE(fs::exists(out / (page + "-" + size + ".png"))) << page;
    }
    // the statistics and skins pages at scale 1.5 too, each opened as the start page; the
    // sidebar's last page and the jobs panel over a running job at scales 1.0 and 1.5
    for (const char* size : {"900x600", "1180x720"}) {
        auto take = [&](const std::string& shot, const std::string& page, const char* scale, const std::string& job,
                        const std::string& steps) {
            std::vector<std::string> args{"-a", "-s", std::string("-screen 0 ") + size + "x24", "/usr/bin/env",
                                          "ASAN_OPTIONS=detect_leaks=0", "OLVANE_HOME=" + data.data().string(),
                                          mc::test::pageShotBinary(), "--app", "--page", page, "--scale", scale,
                                          "--size", size, "--out", "", "--do", steps + "; shot " + shot};
            if (!job.empty()) args.insert(args.end() - 6, {"--job", job});
            const auto r = runCapture("/usr/bin/xvfb-run", args, data.data(), 600);
            ASSERT_EQ(r.exitCode, 0) << r.output;
            EXPECT_TRUE(fs::exists(shot)) << shot;
        };
        for (const char* page : {"stats", "skins"})
            take((out / (std::string(page) + "-" + size + "-1.5x.png")).string(), page, "1.5", "", "wait 60");
        for (const char* scale : {"1.0", "1.5"}) {
            const std::string tag = std::string(size) + (std::string(scale) == "1.0" ? "" : "-1.5x");
            take((out / ("sidebar-" + tag + ".png")).string(), "settings", scale, "", "wait 60");
            take((out / ("jobs-" + tag + ".png")).string(), "home", scale,
                 "Установка: Очень длинное название сборки с модами для проверки",
                 "wait 40; click Задачи: 1; wait 30");
        }
    }
}

} // namespace
} // namespace mc
