// The game version list: the filter table, labels, rebuild rules with their
// back-off for an empty manifest, and builds from a manifest on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/version_list.h"
#include "core/base/main_thread.h"
#include "core/base/text.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "install/manifest.h"
#include "support/fixture_publisher.h"
#include "support/test_env.h"

namespace {

using mc::ManifestEntry;
using mc::common::VersionSwitches;

ManifestEntry entry(const std::string& id, const std::string& type, bool special = false) {
    ManifestEntry e;
    e.id = id;
    e.type = type;
    e.aprilFools = special;
    return e;
}

TEST(VersionFilter, TypesAgainstSwitches) {
    struct Row {
        const char* type;
        bool special;
        // kept with switches S A O: 000 100 010 001 110 011
        bool kept[6];
    };
    const VersionSwitches cols[6] = {{false, false, false}, {true, false, false}, {false, true, false},
                                     {false, false, true},  {true, true, false},  {false, true, true}};
    const Row rows[] = {
        {"release", false, {1, 1, 1, 1, 1, 1}},
        {"release", true, {1, 1, 1, 1, 1, 1}},
        {"snapshot", false, {0, 1, 0, 0, 0, 0}},  // A hides ordinary snapshots even with S
        {"snapshot", true, {0, 0, 1, 0, 1, 1}},
        {"old_beta", false, {0, 0, 0, 1, 0, 1}},
        {"old_alpha", false, {0, 0, 0, 1, 0, 1}},
        {"old_alpha", true, {0, 0, 1, 1, 1, 1}},
        {"pending", true, {0, 0, 1, 0, 1, 1}},
        {"pending", false, {0, 0, 0, 0, 0, 0}},
    };
    for (const Row& r : rows)
        for (int c = 0; c < 6; ++c)
            EXPECT_EQ(mc::common::keepVersion(r.type, r.special, cols[c]), r.kept[c])
                << r.type << " special=" << r.special << " column " << c;
}

TEST(VersionFilter, LabelsAndOrder) {
    const std::vector<ManifestEntry> all = {entry("1.21", "release"),       entry("24w14potato", "snapshot", true),
                                            entry("24w10a", "snapshot"),     entry("1.20", "release"),
                                            entry("b1.7.3", "old_beta"),     entry("a1.0", "old_alpha")};
    auto off = mc::common::buildVersionList(all, "1.21", {});
    EXPECT_EQ(off.ids, (std::vector<std::string>{"1.21", "1.20"}));
    EXPECT_EQ(off.labels, (std::vector<std::string>{"1.21  (последняя)", "1.20"}));

    auto snaps = mc::common::buildVersionList(all, "1.21", {true, false, false});
    EXPECT_EQ(snaps.labels, (std::vector<std::string>{"1.21  (последняя)", "24w10a  (снапшот)", "1.20"}));

    auto jokes = mc::common::buildVersionList(all, "1.21", {true, true, false});
    EXPECT_EQ(jokes.labels, (std::vector<std::string>{"1.21  (последняя)", "24w14potato  (первоапрельская)", "1.20"}));

    auto old = mc::common::buildVersionList(all, "1.21", {false, false, true});
    EXPECT_EQ(old.ids, (std::vector<std::string>{"1.21", "1.20", "b1.7.3", "a1.0"}));
    EXPECT_EQ(old.labels[2], "b1.7.3  (old_beta)");
    EXPECT_EQ(old.labels[3], "a1.0  (old_alpha)");
    // the latest mark wins over every other suffix
    EXPECT_EQ(mc::common::versionLabel(entry("24w14potato", "snapshot", true), "24w14potato"),
              "24w14potato  (последняя)");
}

TEST(VersionCacheRules, CurrentStaleForcedAndEmptyBackOff) {
    using mc::common::needsBuild;
    mc::common::VersionCache c;
    EXPECT_TRUE(needsBuild(c, "000", false, 0));  // nothing built yet
    c.loading = true;
    EXPECT_FALSE(needsBuild(c, "100", false, 0));  // one build at a time
    EXPECT_TRUE(needsBuild(c, "000", true, 0));    // unless forced

    mc::common::installVersions(c, {{"1.21"}, {"1.21"}}, "000", 1000);
    EXPECT_FALSE(c.loading);
    EXPECT_FALSE(needsBuild(c, "000", false, 1000));
    EXPECT_TRUE(needsBuild(c, "100", false, 1000));  // a switch changed

    // An empty result is not current, but is not asked for again on every frame.
    mc::common::installVersions(c, {}, "000", 10'000);
    EXPECT_FALSE(needsBuild(c, "000", false, 10'001));
    EXPECT_FALSE(needsBuild(c, "000", false, 14'999));
    EXPECT_TRUE(needsBuild(c, "000", false, 15'000));
    EXPECT_TRUE(needsBuild(c, "010", false, 10'001));  // other switches: at once
    EXPECT_TRUE(needsBuild(c, "000", true, 10'001));
    mc::common::installVersions(c, {}, "000", 20'000);
    EXPECT_FALSE(needsBuild(c, "000", false, 29'999));
    EXPECT_TRUE(needsBuild(c, "000", false, 30'000));
    EXPECT_EQ(mc::common::emptyBackoffMs(50), 60'000);
    mc::common::installVersions(c, {{"1.21"}, {"1.21"}}, "000", 40'000);
    EXPECT_EQ(c.emptyResults, 0);
}

TEST(VersionCacheRules, PreliminaryListAndUnavailableState) {
    using mc::common::installPreliminary;
    mc::common::VersionCache c;
    c.loading = true;
    EXPECT_FALSE(mc::common::unavailable(c));  // the first build runs: a spinner, no verdict yet
    EXPECT_FALSE(installPreliminary(c, {}, "000"));  // an empty cache file shows nothing
    ASSERT_TRUE(installPreliminary(c, {{"1.20"}, {"1.20"}}, "000"));
    EXPECT_TRUE(c.loading);  // its build still asks the network
    EXPECT_FALSE(installPreliminary(c, {{"1.19"}, {"1.19"}}, "000"));  // a list of these switches is shown
    EXPECT_TRUE(installPreliminary(c, {{"1.19"}, {"1.19"}}, "100"));   // other switches: at once
    mc::common::installVersions(c, {{"1.21", "1.20"}, {"1.21", "1.20"}}, "000", 1000);
    EXPECT_EQ(c.list.ids.size(), 2u);

    mc::common::VersionCache none;
    none.loading = true;
    none.retrying = true;
    mc::common::installVersions(none, {}, "000", 5000);
    EXPECT_TRUE(mc::common::unavailable(none));
    EXPECT_FALSE(none.retrying);
    EXPECT_EQ(none.lastEmptyMs, 5000);
    none.loading = true;  // a later build (back-off or retry) keeps the verdict until it ends
    EXPECT_TRUE(mc::common::unavailable(none));
    EXPECT_EQ(mc::common::attemptText(3, 5000), "Попыток: 3, последняя в " + mc::util::formatClock(5000));
}

class VersionListTest : public testing::Test {
protected:
    void SetUp() override {
        mc::VersionManifest::instance().clear();
        mc::common::resetVersions();
        for (const char* k : {"olvane_show_snapshots", "olvane_april_fools", "olvane_show_old"})
            mc::Settings::instance().set<bool>(k, false);
        serve(nlohmann::json{{"latest", {{"release", "1.21"}, {"snapshot", "24w10a"}}},
                             {"versions",
                              {row("24w10a", "snapshot"), row("1.21", "release"), row("1.20", "release"),
                               row("b1.7.3", "old_beta")}}});
    }
    void TearDown() override {
        mc::common::resetVersions();
        mc::VersionManifest::instance().clear();
    }
    static nlohmann::json row(const std::string& id, const std::string& type) {
        return {{"id", id}, {"type", type}, {"url", "http://127.0.0.1:1/none.json"}, {"sha1", std::string(40, '0')},
                {"time", "2024-01-01T00:00:00+00:00"}, {"releaseTime", "2024-01-01T00:00:00+00:00"}};
    }
    void serve(const nlohmann::json& doc) {
        pub.server().route(kPath, mc::test::FixtureRoute::json(doc.dump()));
    }
    // Calls versions() as a picker does until the started build is installed.
    const mc::common::VersionList& settle() {
        const auto& list = mc::common::versions();
        EXPECT_TRUE(mc::test::drainMainUntil([] { return !mc::common::versionsLoading(); }));
        return list;
    }
    static constexpr const char* kPath = "/mc/game/version_manifest_v2.json";
    mc::test::TempDataDir data;
    mc::test::FixturePublisher pub;
};

TEST_F(VersionListTest, BuildsOnceAndAgainWhenASwitchChanges) {
    EXPECT_EQ(mc::common::versionIndex("1.21"), -1);  // before the first build finished
    const auto& list = settle();
    EXPECT_EQ(list.ids, (std::vector<std::string>{"1.21", "1.20"}));
    EXPECT_EQ(mc::common::versionIndex("1.20"), 1);
    EXPECT_EQ(mc::common::versionIndex("24w10a"), -1);  // filtered out
    const auto fetches = pub.server().hits(kPath);

    for (int i = 0; i < 5; ++i) mc::common::versions();
    EXPECT_FALSE(mc::common::versionsLoading());  // current: no new build

    mc::Settings::instance().set<bool>("olvane_show_snapshots", true);
    settle();
    EXPECT_EQ(list.ids, (std::vector<std::string>{"24w10a", "1.21", "1.20"}));
    EXPECT_EQ(list.labels[0], "24w10a  (снапшот)");
    // the manifest is fresh for 600 s: a normal rebuild does not fetch it again
    EXPECT_EQ(pub.server().hits(kPath), fetches);
}

TEST_F(VersionListTest, EmptyManifestBacksOffSoTheLoopCanIdle) {
    mc::test::FakeClock clock;
    pub.server().route(kPath, mc::test::FixtureRoute::status(503));  // first run offline, no cache file
    settle();
    EXPECT_TRUE(mc::common::versions().ids.empty());
    const auto fetches = pub.server().hits(kPath);
    EXPECT_GE(fetches, 1u);

    for (int frame = 0; frame < 30; ++frame) {  // half a second of frames
        mc::common::versions();
        EXPECT_FALSE(mc::common::versionsLoading()) << frame;
        clock.advance(16);
    }
    EXPECT_EQ(pub.server().hits(kPath), fetches);

    // After the back-off one more build, which finds the manifest now.
    serve(nlohmann::json{{"latest", {{"release", "1.21"}}}, {"versions", {row("1.21", "release")}}});
    clock.advance(5000);
    settle();
    EXPECT_EQ(mc::common::versions().ids, (std::vector<std::string>{"1.21"}));
}

TEST_F(VersionListTest, ForcedRefreshStartsASecondBuildThatFetches) {
    settle();
    const auto fetches = pub.server().hits(kPath);
    mc::Settings::instance().set<bool>("olvane_show_old", true);
    mc::common::refreshVersions(false);
    mc::common::refreshVersions(true);  // a second build although one runs
    // only the forced one skips the manifest's 600-second freshness
    ASSERT_TRUE(mc::test::drainMainUntil(
        [&] { return pub.server().hits(kPath) == fetches + 1 && !mc::common::versionsLoading(); }));
    ASSERT_TRUE(mc::test::drainMainUntil([] { return mc::common::versions().ids.size() == 3; }));
    EXPECT_EQ(mc::common::versions().labels.back(), "b1.7.3  (old_beta)");
}

TEST_F(VersionListTest, ACachedListIsShownAtOnceWhileTheRefreshHangs) {
    // a list kept from an earlier run; the network takes it until it is let go
    mc::test::writeTextFile(mc::paths::versionsDir() / "version_manifest_v2.json",
                            nlohmann::json{{"latest", {{"release", "1.20"}}}, {"versions", {row("1.20", "release")}}}
                                .dump());
    serve(nlohmann::json{{"latest", {{"release", "1.21"}}}, {"versions", {row("1.21", "release"), row("1.20", "release")}}});
    auto held = std::make_shared<std::atomic<bool>>(true);
    auto asked = std::make_shared<std::atomic<bool>>(false);
    pub.server().setGate([held, asked](const httplib::Request& req, httplib::Response&) {
        if (req.path != kPath) return false;
        *asked = true;
        for (int i = 0; i < 6000 && *held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
    });
    struct Release {
        std::shared_ptr<std::atomic<bool>> held;
        ~Release() { *held = false; }
    } release{held};

    ASSERT_TRUE(mc::test::drainMainUntil([] { return !mc::common::versions().ids.empty(); }));
    EXPECT_TRUE(*held);  // shown while the fetch still hangs
    EXPECT_EQ(mc::common::versions().ids, (std::vector<std::string>{"1.20"}));
    EXPECT_TRUE(mc::common::versionsLoading());
    EXPECT_FALSE(mc::common::versionsUnavailable());

    // the refresh behind it brings the new list
    ASSERT_TRUE(mc::test::drainMainUntil([&] { return asked->load(); }));
    *held = false;
    ASSERT_TRUE(mc::test::drainMainUntil([] { return !mc::common::versionsLoading(); }));
    EXPECT_EQ(mc::common::versions().ids, (std::vector<std::string>{"1.21", "1.20"}));
}

TEST_F(VersionListTest, NoListSaysWhyAndARetryThatFailsAgainShowsItRan) {
    mc::test::FakeClock clock;
    pub.server().route(kPath, mc::test::FixtureRoute::status(500));  // first run, no cache file
    settle();
    ASSERT_TRUE(mc::common::versionsUnavailable());
    EXPECT_EQ(mc::common::versionsUnavailableText(),
              "Список версий недоступен: Ошибка на стороне сервера, попробуйте позже (HTTP 500)");
    const std::string first = mc::common::versionsAttemptText();
    EXPECT_EQ(first, mc::common::attemptText(1, clock.now()));
    EXPECT_EQ(mc::common::noVersionText(),
              "Версия Minecraft не выбрана. Список версий недоступен: Ошибка на стороне сервера, попробуйте позже (HTTP 500)");

    clock.advance(2000);
    const auto fetches = pub.server().hits(kPath);
    mc::common::retryVersions();
    EXPECT_TRUE(mc::common::versionsRetrying());
    EXPECT_TRUE(mc::common::versionsUnavailable());  // the reason stays while the retry runs
    ASSERT_TRUE(mc::test::drainMainUntil([] { return !mc::common::versionsRetrying(); }));
    EXPECT_GT(pub.server().hits(kPath), fetches);
    EXPECT_TRUE(mc::common::versionsUnavailable());
    EXPECT_EQ(mc::common::versionsAttemptText(), mc::common::attemptText(2, clock.now()));
    EXPECT_NE(mc::common::versionsAttemptText(), first);

    // the service answers again: the next retry brings the list and the verdict goes
    serve(nlohmann::json{{"latest", {{"release", "1.21"}}}, {"versions", {row("1.21", "release")}}});
    mc::common::retryVersions();
    ASSERT_TRUE(mc::test::drainMainUntil([] { return !mc::common::versionsRetrying(); }));
    EXPECT_EQ(mc::common::versions().ids, (std::vector<std::string>{"1.21"}));
    EXPECT_FALSE(mc::common::versionsUnavailable());
    EXPECT_EQ(mc::common::versionsAttemptText(), "");
}

} // namespace
