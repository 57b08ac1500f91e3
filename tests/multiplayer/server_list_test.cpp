/*
 * Exercises the server list from its three sources: catalogue text in JSON, the user's own servers
 * and the favourites, the last two kept in settings. Tests write damaged or odd values straight
 * into those settings, call the list functions, then compare the returned lists, the stored JSON
 * and the warnings in the log. The settings object is shared by the whole process, so the fixture
 * empties both keys before and after each of its tests. The display name test needs no settings
 * and runs without the fixture.
 */
#include <gtest/gtest.h>

#include "core/files/settings.h"
#include "multiplayer/server_list.h"
#include "support/test_env.h"

namespace {

using mc::servers::Server;
using nlohmann::json;

// Counts occurrences, not lines: a line holding the needle twice adds two. The search resumes one
// character past each hit, so overlapping matches count as well.
int countLines(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class ServerListTest : public ::testing::Test {
protected:
    // A null value stands for a list that was not saved yet, which differs from an empty array;
    // the first check of the custom server test depends on that.
    void SetUp() override {
        mc::Settings::instance().set("olvane_custom_servers", json());
        mc::Settings::instance().set("olvane_favorite_servers", json());
    }
    // The same reset runs again so that entries left by one test don't reach a later one through
    // the shared settings.
    void TearDown() override { SetUp(); }
    mc::test::TempDataDir data;
};

// A name is replaced when it is blank or just "server" with an optional number. For
// "Hub.Lobby.Example.COM:25566" the port is dropped, the generic labels "Hub" and "Lobby" are
// passed over and "Example" remains. An IP address keeps the "Server" prefix, a host without dots
// is shown with its port, and a name such as "server-one" is left alone.
TEST(DisplayName, DerivesReadableNamesFromGenericOnes) {
    struct Case {
        std::string name, address, expected;
    } cases[] = {
        {"Server 27", "mc.alpha.net", "Alpha"},
        {"Server 27", "play.mc.net", "Mc"},
        {"Server 27", "alpha.net", "Alpha"},
        {"Server 27", "10.0.0.1:25570", "Server 10.0.0.1"},
        {"Server 27", "localhost:25565", "localhost:25565"},
        {"Server 27", "Hub.Lobby.Example.COM:25566", "Example"},
        {"server", "beta.org", "Beta"},
        {"SERVER 5", "beta.org", "Beta"},
        {"Server12", "beta.org", "Beta"},
        {"  ", "beta.org", "Beta"},
        {"", "play.hub.org", "Hub"},  // every label but the last generic: the second-to-last
        {"", "a..b", "A"},
        {"  My server ", "beta.org", "My server"},
        {"server-one", "beta.org", "server-one"},
    };
    // The cases run outside any fixture, so a failure is told apart by the name and address
    // printed with it.
    for (const auto& c : cases)
        EXPECT_EQ(mc::servers::displayName(c.name, c.address), c.expected) << c.name << " / " << c.address;
}

// The third entry has a number as its version, which ends the reading there: the two entries
// before it stay and the sound fourth one is not reached.
TEST_F(ServerListTest, BrokenCatalogueKeepsWhatCameBeforeTheFault) {
    auto list = mc::servers::readCatalogue(R"([
        {"name": "Server 1", "ip": "mc.alpha.net", "ver": "1.20", "desc": "first", "games": ["a", "b"], "external": true},
        {"name": "Server 2", "ip": "beta.org"},
        {"name": "Server 3", "ip": "gamma.org", "ver": 12},
        {"name": "Server 4", "ip": "delta.org"}
    ])");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "Alpha");
    EXPECT_EQ(list[0].address, "mc.alpha.net");
    EXPECT_EQ(list[0].version, "1.20");
    EXPECT_EQ(list[0].description, "first");
    EXPECT_EQ(list[0].games, (std::vector<std::string>{"a", "b"}));
    // The "external" flag in the entry does not turn a catalogue server into one of the user's.
    EXPECT_FALSE(list[0].custom);
    EXPECT_EQ(list[1].name, "Beta");
    EXPECT_TRUE(list[1].games.empty());
    // Counted before the broken texts below are read, as those may log warnings of their own.
    EXPECT_EQ(countLines(data.readLog(), "[WARN] [servers] Built-in server list broken: "), 1);

    // A fault between entries keeps the earlier ones, but a top level that is no array, or text
    // cut off before its end, gives nothing, even if a complete entry stands in it.
    EXPECT_TRUE(mc::servers::readCatalogue("[{\"ip\": \"a.b\"}, 5]").size() == 1);
    EXPECT_TRUE(mc::servers::readCatalogue("{\"ip\": \"a.b\"}").empty());
    EXPECT_TRUE(mc::servers::readCatalogue("[{\"ip\": \"a.b\"").empty());
    // entries without an address are skipped, not faults
    EXPECT_EQ(mc::servers::readCatalogue(R"([{"name": "x"}, {"ip": ""}, {"ip": "c.d"}])").size(), 1u);
}

// Of the six stored entries two are usable. The one with an empty address is dropped silently,
// while the bare 5, the numeric address and the numeric name each cause a warning.
TEST_F(ServerListTest, EmbeddedCatalogueIsReadOnceAndFollowsTheCustomServers) {
    mc::Settings::instance().set("olvane_custom_servers", json::array({
        {{"name", "Mine"}, {"ip", "  Play.Example.org "}, {"desc", "ours"}},
        {{"ip", "b.net"}},
        {{"ip", ""}},
        5,
        {{"ip", 7}},
        {{"name", 3}, {"ip", "c.net"}},
    }));
    auto first = mc::servers::loadServers();
    // the three damaged entries were skipped, each with a warning
    EXPECT_EQ(countLines(data.readLog(), "[WARN] [servers] Skipping damaged custom server entry"), 3);
    // The log is counted before this second load, which reads the damaged entries again.
    auto second = mc::servers::loadServers();
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[0].name, "Mine");
    EXPECT_EQ(first[0].address, "Play.Example.org");
    EXPECT_EQ(first[0].description, "ours");
    EXPECT_TRUE(first[0].custom);
    // Without a name the user's entry shows its address as it stands; the name derivation used for
    // the catalogue would have given "B".
    EXPECT_EQ(first[1].name, "b.net");
    EXPECT_TRUE(first[1].custom);
    EXPECT_FALSE(first[2].custom);

    ASSERT_EQ(first.size(), second.size());
    std::size_t builtIn = 0;
    // Starts at 2 to pass the two custom servers, so what is left is the built-in part.
    for (std::size_t i = 2; i < first.size(); ++i, ++builtIn) {
        EXPECT_EQ(first[i].address, second[i].address);
        EXPECT_FALSE(first[i].address.empty());
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(first[i].name.rfind("Server ", 0), std::string::npos) << first[i].name;
    }
    EXPECT_GT(builtIn, 0u);
    EXPECT_EQ(countLines(data.readLog(), "Built-in server list broken"), 0);
}

// Starring "A" removes the stored "a" and appends the new spelling, so ["a", "b", 5] becomes ["b",
// "A"]; the entry that is not a string goes with the same write.
TEST_F(ServerListTest, FavouritesIgnoreCaseAndMoveToTheEnd) {
    mc::Settings::instance().set("olvane_favorite_servers", json::array({"a", "b", 5}));
    EXPECT_EQ(mc::servers::favorites(), (std::vector<std::string>{"a", "b"}));
    mc::servers::setFavorite("A", true);
    EXPECT_EQ(mc::Settings::instance().get("olvane_favorite_servers"), json::array({"b", "A"}));
    mc::servers::setFavorite("B", false);
    EXPECT_EQ(mc::servers::favorites(), (std::vector<std::string>{"A"}));

    // A stored value that is no array reads as an empty list, and the next change replaces it.
    mc::Settings::instance().set("olvane_favorite_servers", json("broken"));
    EXPECT_TRUE(mc::servers::favorites().empty());
    mc::servers::setFavorite("x", true);
    EXPECT_EQ(mc::servers::favorites(), (std::vector<std::string>{"x"}));
}

TEST_F(ServerListTest, CustomServersAreAddedRenamedAndRemovedIgnoringCase) {
    mc::servers::removeCustom("a.net");
    // Removing from a list that was not saved yet must not store an empty array.
    EXPECT_TRUE(mc::Settings::instance().get("olvane_custom_servers").is_null());

    Server s;
    s.name = "One";
    s.address = "  Play.A.net ";
    s.description = "first";
    mc::servers::addCustom(s);
    s.name = "Two";
    s.address = "b.net";
    s.description = "";
    mc::servers::addCustom(s);
    s.name = "Renamed";
    s.address = "play.a.NET";
    s.description = "ignored";
    // The address matches the first entry despite its case, so just the name changes: the
    // position, the stored spelling of the address and the description "first" stay.
    mc::servers::addCustom(s);
    EXPECT_EQ(mc::Settings::instance().get("olvane_custom_servers"),
              json::parse(R"([{"name": "Renamed", "ip": "Play.A.net", "desc": "first"},
                              {"name": "Two", "ip": "b.net", "desc": ""}])"));

    // damaged entries are left in place and never match
    json stored = mc::Settings::instance().get("olvane_custom_servers");
    stored.push_back(5);
    mc::Settings::instance().set("olvane_custom_servers", stored);
    mc::servers::removeCustom(" PLAY.a.net");
    EXPECT_EQ(mc::Settings::instance().get("olvane_custom_servers"),
              json::parse(R"([{"name": "Two", "ip": "b.net", "desc": ""}, 5])"));
}

// A deleted server of the user's leaves no favourite behind: it would pin
// nothing, and adding the address again would come back starred. A catalogue
// server of the same address keeps its star.
TEST_F(ServerListTest, RemovingACustomServerRemovesItsFavourite) {
    // No custom servers are stored at this point, so the last entry comes from the catalogue.
    const std::string catalogued = mc::servers::loadServers().back().address;
    for (const std::string& address : {std::string("Mine.Example.net"), catalogued}) {
        Server s;
        s.name = "Mine";
        s.address = address;
        mc::servers::addCustom(s);
        mc::servers::setFavorite(address, true);
    }
    mc::servers::setFavorite("other.net", true);

    mc::servers::removeCustom("mine.example.NET");
    EXPECT_EQ(mc::servers::favorites(), (std::vector<std::string>{catalogued, "other.net"}));
    mc::servers::removeCustom(catalogued);
    // The user's entry for this address is gone, yet the star stays because the catalogue still
    // lists the server.
    EXPECT_EQ(mc::servers::favorites(), (std::vector<std::string>{catalogued, "other.net"}));
    EXPECT_EQ(mc::Settings::instance().get("olvane_custom_servers"), json::array());
}

} // namespace
