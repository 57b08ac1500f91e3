// The program's page table: twelve distinct pages in index order, each of
// which draws (headless) and survives being shown.

#include <gtest/gtest.h>

#include <set>
#include <typeinfo>

#include "app/app.h"
#include "pages/page_table.h"
#include "pages/servers_page.h"
#include "support/test_env.h"
#include "support/ui/harness.h"

TEST(PageTable, TwelvePagesThatDraw) {
    mc::test::TempDataDir data;
    mc::PageFactories table = mc::pages::table();
    // the same page, asking no outside server for its catalogue's status
    table[mc::PageServers] = [] { return mc::makeServersPageWith([](const std::string&) {}); };
    mc::App app(table);
    app.createPages(nullptr);
    std::set<std::string> types;
    mc::test::ui::Harness h;
    for (int i = 0; i < mc::kPageCount; ++i) {
        SCOPED_TRACE(i);
        auto& page = *app.pages[std::size_t(i)];
        types.insert(typeid(page).name());
        app.navigate(i);
        EXPECT_EQ(app.currentPage, i);
        h.frames(2, [&] { page.draw(app); });
    }
    EXPECT_EQ(types.size(), std::size_t(mc::kPageCount));
}
