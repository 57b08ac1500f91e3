// The store page's decisions without a window: the search request, requests
// of other pages, grid geometry, descriptions as text, version rows and the
// install bar's state.

#include <gtest/gtest.h>

#include "pages/store_model.h"

namespace mc::pages::store {
namespace {

// Builds a record in memory and leaves InstanceStore alone, so the id is just what a test passes
// in and turns up unchanged in keys. The name is derived from it: "t" becomes "Сборка t", which
// targetLine is later checked against.
Instance inst(const std::string& id, const std::string& version, const std::string& loader) {
    Instance i;
    i.id = id;
    i.name = "Сборка " + id;
    i.mcVersion = version;
    i.loaderType = loader;
    return i;
}

TEST(StoreModel, QueryCarriesTheFiltersAndDropsTheLoaderForPacks) {
    Filters f;
    f.query = " sodium ";
    f.gameVersion = "1.20.1";
    f.loaderIndex = 1;    // fabric
    f.categoryIndex = 2;  // the mods table's second category
    f.sortIndex = 1;
    f.source = "modrinth";
    // The filter's source and the second argument differ on purpose: "modrinth" has to end in
    // q.source and "curseforge" in q.preferred, so a swap of the two fails here.
    auto q = buildQuery(f, "curseforge");
    EXPECT_EQ(q.text, " sodium ");  // as typed
    EXPECT_EQ(q.kind, mc::store::Mods);
    EXPECT_EQ(q.gameVersion, "1.20.1");
    EXPECT_EQ(q.loader, "fabric");
    EXPECT_EQ(q.category, "decoration");
    EXPECT_EQ(q.sort, "downloads");
    EXPECT_EQ(q.source, "modrinth");
    EXPECT_EQ(q.preferred, "curseforge");
    // A new query describes the first page, 24 results from offset 0. The page test's search route
    // counts in the same page size.
    EXPECT_EQ(q.limit, 24);
    EXPECT_EQ(q.offset, 0);

    f.kind = 3;  // shaders: no loader; an index past the table means no category
    f.categoryIndex = 99;
    // loaderIndex is still 1 here, so the empty loader comes from the shader kind and not from a
    // filter that was reset.
    q = buildQuery(f, "both");
    EXPECT_EQ(q.kind, mc::store::ShaderPacks);
    EXPECT_EQ(q.loader, "");
    EXPECT_EQ(q.category, "");

    f.kind = 7;  // unknown kinds search mods
    EXPECT_EQ(buildQuery(f, "both").kind, mc::store::Mods);
}

TEST(StoreModel, RequestsOfOtherPagesSetKindAndTargetFilters) {
    Filters f;
    f.categoryIndex = 3;
    f.sortIndex = 2;
    // Fresh Filters already have kind 0, so asking for it reports no change and category 3 stays.
    // The change to kind 2 clears category and sort, because a category index has a meaning only
    // within the table of its own kind.
    EXPECT_FALSE(takeKind(f, 0));
    EXPECT_EQ(f.categoryIndex, 3);
    EXPECT_TRUE(takeKind(f, 2));
    EXPECT_EQ(f.kind, 2);
    EXPECT_EQ(f.categoryIndex, 0);
    EXPECT_EQ(f.sortIndex, 0);

    f.loaderIndex = 2;
    // The last argument tells the instance picker (true) from another page (false). It matters for
    // a vanilla instance: with false the loader index falls from 2 to 0, with true it keeps the 3
    // set by the NeoForge instance. The game version is taken over in both cases.
    takeTargetFilters(f, inst("a", "1.19.2", "vanilla"), false);
    EXPECT_EQ(f.gameVersion, "1.19.2");
    EXPECT_EQ(f.loaderIndex, 0) << "a vanilla instance from another page means any loader";
    takeTargetFilters(f, inst("b", "1.20.1", "neoforge"), true);
    EXPECT_EQ(f.loaderIndex, 3);
    takeTargetFilters(f, inst("c", "1.20.4", "vanilla"), true);
    EXPECT_EQ(f.loaderIndex, 3) << "the picker keeps the loader for an unknown type";
    EXPECT_EQ(f.gameVersion, "1.20.4");
}

TEST(StoreModel, GridKeepsOneFullColumnWhenNarrow) {
    // A column needs 420 units and neighbours are 12 apart, so two columns fit from 2 * 420 + 12 =
    // 852 and three from 1284. At width 1300 two gaps leave 1276 for three cards. At scale 2 two
    // columns would need 1704 pixels, so 1300 holds one card of the full width.
    const struct {
        float width, scale;
        int columns;
        float card;
    } cases[] = {
        {300, 1, 1, 300},    // narrower than one column
        {839, 1, 1, 839},
        {852, 1, 2, 420},
        {1300, 1, 3, (1300 - 24) / 3.0f},
        {1300, 2, 1, 1300},  // 840 units per column at scale 2
    };
    for (const auto& c : cases) {
        const Grid g = grid(c.width, c.scale);
        EXPECT_EQ(g.columns, c.columns) << c.width;
        EXPECT_FLOAT_EQ(g.cardWidth, c.card) << c.width;
    }
}

TEST(StoreModel, TheFooterLoadsOnlyWhatScrollingAsksAndEndsWithThePages) {
    using F = Footer;
    // The rows pin the order of the decision: loading wins over everything, then an empty list
    // shows nothing, then a failure offers a retry even when more pages exist, then the end of the
    // pages. Past those, a page loads by itself if auto scroll is on and the user scrolled to the
    // end; otherwise the button stands there.
    const struct {
        bool hasHits, loading, failed, more, autoScroll, scrolled;
        F expected;
    } cases[] = {
        {false, true, false, false, true, false, F::Spinner},  // the first page
        {true, true, false, true, true, true, F::Spinner},     // one page at a time
        {false, false, true, false, true, true, F::None},      // the failure is shown above
        {false, false, false, false, true, true, F::None},     // "Ничего не найдено" above
        {true, false, true, true, true, true, F::Retry},
        {true, false, false, false, true, true, F::None},      // the end: no button, no load
        {true, false, false, false, false, false, F::None},
        {true, false, false, true, false, true, F::More},      // auto scroll off
        {true, false, false, true, true, false, F::More},      // nobody scrolled
        {true, false, false, true, true, true, F::Load},
    };
    for (const auto& c : cases) {
        FooterFacts f;
        f.hasHits = c.hasHits;
        f.loading = c.loading;
        f.failed = c.failed;
        f.more = c.more;
        f.autoScroll = c.autoScroll;
        f.scrolledToEnd = c.scrolled;
        // The message is the row's index in the table, since the two compared enum values would
        // not tell which combination of flags failed.
        EXPECT_EQ(footer(f), c.expected) << &c - cases;
    }

    // Two conditions have to meet: the position grew since the last frame, and it lies within 200
    // of the maximum. With a maximum of 900 the zone starts at 700, so 790 to 800 counts and 590
    // to 600 does not. Without the first condition a list resting at its end would load page after
    // page.
    const struct {
        float y, previous, max;
        bool reached;
    } scrolls[] = {
        {0, 0, 0, false},        // everything fits: nothing to scroll
        {800, 790, 900, true},   // moved down into the last 200
        {600, 590, 900, false},  // moved down, the end still far
        {900, 900, 900, false},  // resting at the end (a page just landed, or idle)
        {880, 900, 900, false},  // moved up
        {0, 700, 300, false},    // a new search emptied the list
    };
    for (const auto& c : scrolls) EXPECT_EQ(scrolledToEnd(c.y, c.previous, c.max, 200), c.reached) << c.y << "/" << c.previous;
}

// The install bar sits beside the title lines only while they keep 180 units;
// the lines never run under the bar or the close button.
TEST(StoreModel, TheInstallBarNeverCoversTheHeader) {
    for (const float scale : {0.75f, 1.0f, 1.5f}) {
        for (const float width : {300.0f, 520.0f, 640.0f, 700.0f, 816.0f}) {
            const float w = width * scale;
            const ProjectHeader h = projectHeader(w, scale);
            // Rebuilds the layout's edges from the shared constants. Those are in units and are
            // multiplied by the scale, while w is already in pixels; the text starts 16 units
            // right of the icon.
            const float textLeft = (kProjectIcon + 16) * scale;
            const float closeLeft = w - kProjectClose * scale;
            const float barLeft = closeLeft - (14 + kProjectBar) * scale;
            EXPECT_GE(h.textWidth, 1.0f);
            // The right limit depends on the layout chosen: the bar's left edge when it is beside
            // the title, else the close button's. Either way 16 units stay free, and half a pixel
            // is allowed for rounding.
            EXPECT_LE(textLeft + h.textWidth, (h.barBeside ? barLeft : closeLeft) - 16 * scale + 0.5f)
                << width << " at " << scale;
            if (h.barBeside) {
                EXPECT_GE(h.textWidth, 180 * scale - 0.5f);
            }
        }
    }
    EXPECT_TRUE(projectHeader(816, 1).barBeside);  // the 860-unit window
    EXPECT_FALSE(projectHeader(520, 1).barBeside);
    // 714 pixels at scale 1.5 are 476 units, less than the 520 that are already too narrow at
    // scale 1.
    EXPECT_FALSE(projectHeader(714, 1.5f).barBeside);  // 900×600 at 1.5
}

TEST(StoreModel, InstalledKeysAndTitles) {
    // The key makes titles from different places comparable: a jar named "  title 1 " and a card
    // named "Title 1" both give "title 1".
    EXPECT_EQ(titleKey("  Sodium Extra\t"), "sodium extra");
    EXPECT_EQ(titleKey("Железо"), "Железо") << "only ASCII is lowered";
    const auto target = inst("x1", "1.20.1", "fabric");
    EXPECT_EQ(installedKey(target, 0), "x1|0|1.20.1|fabric");
    // A kind outside the table gets the key of mods, in line with buildQuery, which searches mods
    // for an unknown kind.
    EXPECT_EQ(installedKey(target, 9), "x1|0|1.20.1|fabric");
    // Kind, game version and loader are all part of the key, so a change of any of them makes
    // marks found under the old key stop matching.
    EXPECT_EQ(installedKey(target, 3), "x1|3|1.20.1|fabric");
    EXPECT_EQ(installedKey(target, 1), "") << "modpacks are never marked";
    EXPECT_EQ(installedKey(std::nullopt, 0), "");
}

TEST(StoreModel, MarkdownBecomesText) {
    // Only the image goes; the blank on each side of it stays, which gives two in a row.
    EXPECT_EQ(markdownToText("A ![logo](https://x/y.png) B"), "A  B");
    EXPECT_EQ(markdownToText("see [the wiki](https://w) now"), "see the wiki now");
    EXPECT_EQ(markdownToText("**bold** and __under__ <b>tag</b>"), "bold and under tag");
    EXPECT_EQ(markdownToText("a\n\n\n\n\nb\n\nc"), "a\n\nb\n\nc");
    // A link needs text between its brackets and no blank before the parenthesis, so the first two
    // pieces stay as written. An image is removed even with an empty description.
    EXPECT_EQ(markdownToText("[]() [x] (y) ![](z)"), "[]() [x] (y) ");
    EXPECT_EQ(markdownToText("  x  "), "  x  ") << "not trimmed";
    // unclosed markers before a long text are kept as they are
    const std::string longTail(200000, 'a');
    // The search for the closing marker has to run over all 200000 characters and then give up
    // without losing or changing a byte.
    EXPECT_EQ(markdownToText("<" + longTail), "<" + longTail);
    EXPECT_EQ(markdownToText("[" + longTail), "[" + longTail);
}

TEST(StoreModel, HtmlBecomesText) {
    EXPECT_EQ(htmlToText("<p>One</p><p>Two</p>"), "One\nTwo");
    EXPECT_EQ(htmlToText("<ul><li class=\"x\">a</li><LI>b</LI></ul>"), "• a\n• b");
    // The heading level is kept as Markdown hashes, the form descriptionLines turns back into a
    // heading of level 2. List items likewise become "•" lines, which it reads as bullets.
    EXPECT_EQ(htmlToText("<H2 id=\"t\">Title</H2>text"), "## Title\ntext");
    EXPECT_EQ(htmlToText("a<br>b< BR />c<br/>d"), "a\nb\nc\nd");
    EXPECT_EQ(htmlToText("x&nbsp;&lt;y&gt; &quot;q&quot; &#39;s&#39; &amp;"), "x <y> \"q\" 's' &");
    // "&amp;" has to be decoded after the other entities. Decoded first, "&amp;lt;" would become
    // "&lt;" and then "<".
    EXPECT_EQ(htmlToText("&amp;lt;"), "&lt;") << "an escaped entity stays text";
    EXPECT_EQ(htmlToText("<div>a</div>\n\n\n\n<div>b</div>  "), "a\n\nb");
    // The break is replaced before tags are removed. What is left of "<a " has no closing bracket
    // any more and so stays as text.
    EXPECT_EQ(htmlToText("<a <br>x"), "<a \nx") << "a line break inside a broken tag still breaks";
}

TEST(StoreModel, DescriptionLines) {
    // Ten input lines give ten entries. Indentation before the hashes is ignored, hashes inside a
    // heading stay in its text, and "***" is a rule although a single star with a blank starts a
    // bullet.
    const auto lines = descriptionLines("# Big\n  ## Mid ##x\n#### small\n\n- one\n* two\n• three\n---\n***\nplain  ");
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0].kind, DescriptionLine::Heading);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].text, "Big");
    EXPECT_EQ(lines[1].level, 2);
    EXPECT_EQ(lines[1].text, "Mid ##x");
    EXPECT_EQ(lines[2].level, 4);
    EXPECT_EQ(headingSize(lines[2].level), 16);
    EXPECT_EQ(headingSize(2), 18);
    EXPECT_EQ(lines[3].kind, DescriptionLine::Gap);
    for (int i : {4, 5, 6}) EXPECT_EQ(lines[i].kind, DescriptionLine::Bullet) << i;
    EXPECT_EQ(lines[6].text, "three");
    EXPECT_EQ(lines[7].kind, DescriptionLine::Rule);
    EXPECT_EQ(lines[8].kind, DescriptionLine::Rule);
    EXPECT_EQ(lines[9].kind, DescriptionLine::Text);
    EXPECT_EQ(lines[9].text, "plain");
    // five newlines collapse to one empty line: one gap
    const auto collapsed = descriptionLines(markdownToText("a\n\n\n\n\nb"));
    ASSERT_EQ(collapsed.size(), 3u);
    EXPECT_EQ(collapsed[1].kind, DescriptionLine::Gap);
}

TEST(StoreModel, VersionRows) {
    mc::store::ProjectVersion v;
    v.versionNumber = "0.5.3";
    // Nine versions, of which six are listed before the ellipsis; the last three are left out. The
    // date is cut to its day.
    v.gameVersions = {"1.21", "1.20.6", "1.20.5", "1.20.4", "1.20.3", "1.20.2", "1.20.1", "1.20", "1.19.4"};
    v.loaders = {"fabric", "quilt"};
    v.datePublished = "2024-05-01T10:00:00Z";
    EXPECT_EQ(versionTitle(v), "0.5.3");
    EXPECT_EQ(versionMeta(v), "1.21, 1.20.6, 1.20.5, 1.20.4, 1.20.3, 1.20.2, …  •  fabric, quilt  •  2024-05-01");
    v.gameVersions = {"1.20.1"};
    v.loaders.clear();
    // An empty part disappears together with its separator, so no two bullets follow each other.
    EXPECT_EQ(versionMeta(v), "1.20.1  •  2024-05-01");
    v.name = "Named";
    EXPECT_EQ(versionTitle(v), "Named");
    EXPECT_EQ(versionChip(v), "");
    v.versionType = "beta";
    EXPECT_EQ(versionChip(v), "beta");
    v.versionType = "weird";
    EXPECT_EQ(versionChip(v), "alpha");

    std::vector<mc::store::ProjectVersion> list(3);
    list[0].versionType = "beta";
    list[1].versionType = "release";
    list[1].id = "r1";
    list[2].versionType = "release";
    // The first release in list order wins, even behind a beta.
    EXPECT_EQ(chooseVersion(list)->id, "r1");
    list[1].versionType = list[2].versionType = "alpha";
    // Without any release the first entry is taken. The result points into the list passed in, so
    // it is valid only as long as that list is, and it is null for an empty one.
    EXPECT_EQ(chooseVersion(list), &list[0]);
    EXPECT_EQ(chooseVersion({}), nullptr);
}

TEST(StoreModel, InstallBarState) {
    const auto target = inst("t", "1.20.1", "fabric");
    mods::LocalFile f;
    f.hasUpdate = true;
    // Stands for an install of "p2" into "t" that has finished while the folder scan has not found
    // its file yet.
    std::set<std::string> just{justInstalledKey("p2", "t")};

    auto s = barState(0, target, "p1", f, just);
    EXPECT_TRUE(s.installed);
    EXPECT_TRUE(s.update);
    s = barState(0, target, "p2", std::nullopt, just);
    EXPECT_TRUE(s.installed) << "a finished install counts before the rescan";
    EXPECT_FALSE(s.update);
    // The key of a finished install names its instance, so without a target "p2" does not count as
    // installed.
    s = barState(0, std::nullopt, "p2", std::nullopt, just);
    EXPECT_FALSE(s.installed);
    s = barState(1, target, "p1", f, just);
    EXPECT_FALSE(s.installed) << "modpacks install as new instances";
    EXPECT_FALSE(s.update);

    EXPECT_EQ(targetLine(target), "в «Сборка t» · 1.20.1 Fabric");
    EXPECT_EQ(noVersionToast("Sodium", inst("v", "1.8.9", "vanilla")),
              "У «Sodium» нет версии для 1.8.9 Vanilla. Смотрите вкладку «Версии».");
    EXPECT_FALSE(acceptsMods(inst("v", "1.8.9", "vanilla")));
    // An empty loader type counts as vanilla.
    EXPECT_FALSE(acceptsMods(inst("v", "1.8.9", "")));
    EXPECT_TRUE(acceptsMods(inst("v", "1.8.9", "forge")));
}

} // namespace
} // namespace mc::pages::store
