// Page switching of the App without a window: the store's re-show, opening an
// instance, the start page from OLVANE_PAGE.

#include <gtest/gtest.h>

#include <array>

#include "app/app.h"
#include "instances/instance_store.h"
#include "support/test_env.h"
#include "ui/motion.h"

namespace {

// Runs an App over a table of pages that draw nothing and only bump a counter when shown, so each
// test can tell a real page switch from a call that changed nothing. The counters sit in one array
// indexed by page number and shared by every App in the process, and the frames a switch owes are
// kept outside the App too. The fixture therefore resets both before each test, and tests drain
// the owed frames again where they need a fresh count.
std::array<int, mc::kPageCount> g_shown{};

template <int N>
class CountingPage final : public mc::PageBase {
public:
    void draw(mc::App&) override {}
    void onShow(mc::App&) override { ++g_shown[N]; }
};

template <int N>
std::unique_ptr<mc::PageBase> make() {
    return std::make_unique<CountingPage<N>>();
}

// The pack expands in index order to make<0>, make<1> and so on, so the factory at position N
// builds the page that counts into g_shown[N].
template <std::size_t... I>
mc::PageFactories factories(std::index_sequence<I...>) {
    return {&make<int(I)>...};
}

struct Nav : ::testing::Test {
    mc::test::TempDataDir data;
    mc::App app{factories(std::make_index_sequence<mc::kPageCount>())};
    void SetUp() override {
        g_shown.fill(0);
        while (mc::ui::takeOwedFrame()) {}
    }
};

TEST_F(Nav, NavigateShowsOncePerSwitchButTheStoreEveryTime) {
    app.createPages(nullptr);
    EXPECT_EQ(mc::App::instance(), &app);
    EXPECT_EQ(app.currentPage, mc::PageHome);
    EXPECT_EQ(g_shown[mc::PageHome], 1);
    // The start page counts as shown once, but building the pages owes no frames.
    EXPECT_EQ(mc::ui::owedFrames(), 0);

    app.navigate(mc::PageHome);  // already current: nothing
    EXPECT_EQ(g_shown[mc::PageHome], 1);
    EXPECT_EQ(mc::ui::owedFrames(), 0);

    app.navigate(mc::PageConsole);
    app.navigate(mc::PageConsole);
    EXPECT_EQ(app.currentPage, mc::PageConsole);
    EXPECT_EQ(g_shown[mc::PageConsole], 1);
    // The one real switch owes 3 frames; the repeated call adds none.
    EXPECT_EQ(mc::ui::owedFrames(), 3);

    // The store picks up the request other pages leave for it, even when shown.
    app.navigate(mc::PageStore);
    app.storeRequestKind = 2;
    app.navigate(mc::PageStore);
    // One show from the switch and one from the repeated call.
    EXPECT_EQ(g_shown[mc::PageStore], 2);

    // Both values lie just outside 0..kPageCount-1 and are ignored.
    app.navigate(-1);
    app.navigate(mc::kPageCount);
    EXPECT_EQ(app.currentPage, mc::PageStore);
}

TEST_F(Nav, OpenInstanceSelectsAndShowsDetailsOnce) {
    app.createPages(nullptr);
    app.navigate(mc::PageDetails);
    EXPECT_EQ(g_shown[mc::PageDetails], 1);
    // Already on the details page: only the selection changes.
    while (mc::ui::takeOwedFrame()) {}
    app.openInstance("b");
    EXPECT_EQ(app.selectedInstanceId, "b");
    EXPECT_EQ(g_shown[mc::PageDetails], 1);
    EXPECT_EQ(mc::ui::owedFrames(), 0);

    // From elsewhere the details page is shown and lights up "Мои сборки".
    app.navigate(mc::PageInstances);
    app.openInstance("a");
    EXPECT_EQ(app.currentPage, mc::PageDetails);
    EXPECT_EQ(app.selectedInstanceId, "a");
    EXPECT_EQ(g_shown[mc::PageDetails], 2);
    // Two switches came after the drain, yet 3 frames are owed and not 6: the debt does not add
    // up.
    EXPECT_EQ(mc::ui::owedFrames(), 3);
    // Leaving the details page for the instances page is a switch (1 differs from 2).
    app.navigate(mc::PageInstances);
    EXPECT_EQ(app.currentPage, mc::PageInstances);
    EXPECT_EQ(g_shown[mc::PageInstances], 2);
}

TEST(StartPage, OnlyAnExactIdChoosesThePage) {
    const struct {
        const char* env;
        int page;
    } cases[] = {
        {nullptr, mc::PageHome},     {"", mc::PageHome},           {"settings", mc::PageSettings},
        {"Settings", mc::PageHome},  {" settings", mc::PageHome},  {"settings ", mc::PageHome},
        {"store", mc::PageStore},    {"crashes", mc::PageCrashes}, {"home", mc::PageHome},
        {"11", mc::PageHome},        {"details", mc::PageDetails}, {"settings\n", mc::PageHome},
    };
    // A null pointer must not be streamed as a C string, hence the replacement text.
    for (const auto& c : cases) EXPECT_EQ(mc::startPageFor(c.env), c.page) << (c.env ? c.env : "(unset)");
    for (int i = 0; i < mc::kPageCount; ++i) EXPECT_EQ(mc::pageIndexOf(mc::pageIds()[std::size_t(i)]), i);
}

TEST_F(Nav, DetailsStartPageSelectsTheFirstInstanceWhenThereIsOne) {
    app.createPages("details");
    EXPECT_EQ(app.currentPage, mc::PageDetails);
    EXPECT_EQ(app.selectedInstanceId, "");
    EXPECT_EQ(g_shown[mc::PageDetails], 1);

    mc::Instance rec;
    rec.name = "Первая";
    rec.mcVersion = "1.20.1";
    const auto made = mc::InstanceStore::instance().create(rec);
    // The store is process-wide, so an App built after create() finds the record.
    mc::App second{factories(std::make_index_sequence<mc::kPageCount>())};
    second.createPages("details");
    EXPECT_EQ(second.selectedInstanceId, made.id);
    mc::App third{factories(std::make_index_sequence<mc::kPageCount>())};
    third.createPages("instances");
    // Only the details start page preselects an instance; this one leaves the selection empty.
    EXPECT_EQ(third.selectedInstanceId, "");
}

} // namespace
