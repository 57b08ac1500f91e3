// Loader version lists: labels, one fetch per pair and run on the pool, and
// the one-entry list of a failed fetch, against loader services on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "app/loader_list.h"
#include "core/base/main_thread.h"
#include "core/base/text.h"
#include "core/files/settings.h"
#include "core/net/services.h"
#include "install/loader_versions.h"
#include "support/closed_port.h"
#include "support/loader_fixtures.h"
#include "support/test_env.h"

namespace {

using mc::test::FixtureRoute;
using mc::test::LoaderFixtures;

TEST(LoaderListLabels, MarksAndVersionOfLabel) {
    struct Row {
        bool stable, recommended;
        const char* label;
    } rows[] = {{true, false, "0.16.5"}, {true, true, "0.16.5  ★"}, {false, false, "0.16.5  (beta)"},
                {false, true, "0.16.5  ★  (beta)"}};
    for (const Row& r : rows) {
        mc::loaders::LoaderVersion v{"0.16.5", r.stable, r.recommended};
        EXPECT_EQ(mc::common::loaderVersionLabel(v), r.label);
        EXPECT_EQ(mc::common::loaderVersionOfLabel(r.label), "0.16.5");
    }
    auto labels = mc::common::loaderVersionLabels({{"2", true, false}, {"1", true, false}});
    EXPECT_EQ(labels, (std::vector<std::string>{"Авто (рекомендуемая)", "2", "1"}));
    EXPECT_EQ(mc::common::loaderListKey("fabric", "1.20.1"), "fabric|1.20.1");
}

class LoaderListTest : public testing::Test {
protected:
    void SetUp() override { mc::loaders::clearVersionCaches(); }
    std::string fabricPath(const std::string& gv) const {
        return fx.pathOf(mc::services::fabricMeta()) + "/v2/versions/loader/" + gv;
    }
    // The Fabric list's state once no fetch of it runs.
    static mc::common::LoaderListState settled(const std::string& gv) {
        mc::common::LoaderListState st;
        EXPECT_TRUE(mc::test::drainMainUntil([&] {
            st = mc::common::loaderListState("fabric", gv);
            return !st.loading;
        }));
        return st;
    }
    mc::test::TempDataDir data;
    LoaderFixtures fx;
};

TEST_F(LoaderListTest, VanillaAndEmptyVersionAskNobody) {
    EXPECT_EQ(mc::common::loaderVersions("vanilla", "1.20.1"), nullptr);
    EXPECT_EQ(mc::common::loaderVersions("fabric", ""), nullptr);
    EXPECT_TRUE(fx.server().requests().empty());
    // nothing was marked either: a later call for a real pair starts its fetch
}

TEST_F(LoaderListTest, OneFetchWhileItRunsThenTheCachedList) {
    const std::string gv = "ll-1.20.1";
    FixtureRoute slow = FixtureRoute::json(
        nlohmann::json::array({LoaderFixtures::metaElement("0.16.5", true), LoaderFixtures::metaElement("0.17.0-beta", false)})
            .dump());
    slow.delay = std::chrono::milliseconds(300);
    fx.server().route(fabricPath(gv), slow);
    std::atomic<int> woken{0};
    mc::setMainWakeCallback([&] { ++woken; });
    // gone with the test even when an assertion ends it early: woken lives on its stack
    struct Unhook {
        ~Unhook() { mc::setMainWakeCallback({}); }
    } unhook;

    for (int frame = 0; frame < 20; ++frame) EXPECT_EQ(mc::common::loaderVersions("fabric", gv), nullptr);
    // the answer wakes the loop by itself, no input needed (a task of an
    // earlier test may wake it too: the list is waited for as well)
    const std::vector<std::string>* list = nullptr;
    ASSERT_TRUE(mc::test::drainMainUntil(
        [&] { return woken > 0 && (list = mc::common::loaderVersions("fabric", gv)) != nullptr; }));
    EXPECT_EQ(fx.server().hits(fabricPath(gv)), 1u);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0], "Авто (рекомендуемая)");
    // in the order the loader service gives them (newest first), marks after two spaces
    EXPECT_EQ((*list)[1], "0.17.0-beta  (beta)");
    EXPECT_EQ(mc::common::loaderVersionOfLabel((*list)[2]), "0.16.5");
    // the same pointer, never refetched
    EXPECT_EQ(mc::common::loaderVersions("fabric", gv), list);
    EXPECT_EQ(fx.server().hits(fabricPath(gv)), 1u);
}

TEST_F(LoaderListTest, AFailedLookupSaysSoIsRetriedAndNeverCachedAsNoVersions) {
    const std::string gv = "ll-offline";
    fx.server().route(fabricPath(gv), FixtureRoute::status(500));
    EXPECT_EQ(mc::common::loaderVersions("fabric", gv), nullptr);
    mc::common::LoaderListState st = settled(gv);
    // no list, so no "no versions": the failure with its reason
    EXPECT_EQ(st.labels, nullptr);
    EXPECT_EQ(st.error.rfind("Ошибка на стороне сервера, попробуйте позже (HTTP 500)", 0), 0u) << st.error;
    EXPECT_EQ(st.failures, 1);
    EXPECT_EQ(mc::common::loaderListFailureText("Fabric", st.error), "Не удалось получить список версий Fabric: " + st.error);
    // one line for this pair (a lookup of an earlier test may still end here)
    int lines = 0;
    for (const std::string& line : mc::util::split(data.readLog(), '\n', false))
        lines += line.find("[WARN] [ui] loader list: ") != std::string::npos &&
                 line.find("/" + gv + ")") != std::string::npos;
    EXPECT_EQ(lines, 1) << data.readLog();
    // not asked again frame after frame: only a retry asks
    const auto hits = fx.server().hits(fabricPath(gv));
    for (int frame = 0; frame < 10; ++frame) EXPECT_EQ(mc::common::loaderVersions("fabric", gv), nullptr);
    EXPECT_EQ(fx.server().hits(fabricPath(gv)), hits);

    // a retry that fails again counts
    mc::common::retryLoaderVersions("fabric", gv);
    EXPECT_TRUE(mc::common::loaderListState("fabric", gv).loading);
    st = settled(gv);
    EXPECT_EQ(st.failures, 2);
    EXPECT_FALSE(st.error.empty());

    // the service answers again: the retry brings the versions
    fx.server().route(fabricPath(gv), FixtureRoute::json(nlohmann::json::array({LoaderFixtures::metaElement("0.16.5", true)}).dump()));
    mc::common::retryLoaderVersions("fabric", gv);
    const std::vector<std::string>* list = nullptr;
    ASSERT_TRUE(mc::test::drainMainUntil([&] { return (list = mc::common::loaderVersions("fabric", gv)) != nullptr; }));
    EXPECT_EQ(*list, (std::vector<std::string>{"Авто (рекомендуемая)", "0.16.5"}));
    st = mc::common::loaderListState("fabric", gv);
    EXPECT_TRUE(st.error.empty());
    EXPECT_EQ(st.failures, 0);
    // an answer is final: a retry asks nobody
    const auto answered = fx.server().hits(fabricPath(gv));
    mc::common::retryLoaderVersions("fabric", gv);
    EXPECT_FALSE(mc::common::loaderListState("fabric", gv).loading);
    EXPECT_EQ(fx.server().hits(fabricPath(gv)), answered);
}

TEST_F(LoaderListTest, AnUnreachableServiceIsAFailureToo) {
    const std::string gv = "ll-refused";
    mc::Settings::instance().set<std::string>("service_fabric_meta", mc::test::closedUrl());
    mc::common::loaderVersions("fabric", gv);
    mc::common::LoaderListState st = settled(gv);
    EXPECT_EQ(st.labels, nullptr);
    EXPECT_EQ(st.error.rfind("Сервер не принимает подключения", 0), 0u) << st.error;
}

} // namespace
