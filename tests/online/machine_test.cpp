/*
 * Covers what the backend layer derives from the machine id: the id file itself, the roles looked
 * up by it and the update channel. The id is read or created on first use and then answered from
 * memory until paths::init names another folder. Tests that switch folders therefore point the
 * paths back at the fixture's folder when they finish. The role and channel tests swap the fake's
 * route for a broken one and check the fallback value.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/files/paths.h"
#include "online/backend.h"
#include "online/machine_id.h"
#include "online/roles.h"
#include "online_test_util.h"

using namespace online_test;
using mc::test::FixtureRoute;

namespace {

using MachineTest = BackendTest;

// Version 4 shows in the 4 that opens the third group, and the variant in the 8, 9, a or b that
// opens the fourth. Upper-case digits do not match.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The placeholder keeps a missing file distinct from an empty one in a failed comparison.
std::string fileText(const std::filesystem::path& p) { return mc::util::readFile(p).value_or("(missing)"); }

} // namespace

TEST_F(MachineTest, MachineIdFile) {
    // No file: a fresh v4 UUID, written compactly; later calls do not touch the disk.
    const std::string id = mc::backend::hwid();
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
    EXPECT_EQ(fileText(data / "hwid.json"), R"({"hwid":")" + id + R"("})");
    std::filesystem::remove(data / "hwid.json");
    EXPECT_EQ(mc::backend::hwid(), id);
    EXPECT_FALSE(std::filesystem::exists(data / "hwid.json"));

    struct Case { std::string text; bool kept; };
    // A non-empty string is accepted as it stands, so "  x  " keeps its spaces and unknown keys
    // stay in the file. Other content is replaced by a new id, and the file is rewritten.
    const Case cases[] = {
        {R"({"hwid":"abc","other":[1]})", true},
        {R"({"hwid":"  x  "})", true},
        {R"({"hwid":""})", false},
        {R"({"hwid":5})", false},
        {R"(["abc"])", false},
        {R"({})", false},
        {"not json at all", false},
        {"", false},
    };
    for (const Case& c : cases) {
        mc::test::TempDir folder;
        // Moving to a new folder makes hwid() look at the disk again. Without it, each case would
        // get the id remembered from the first call.
        mc::paths::init(folder.path());
        mc::test::writeTextFile(folder / "hwid.json", c.text);
        const std::string got = mc::backend::hwid();
        if (c.kept) {
            EXPECT_EQ(got, json::parse(c.text)["hwid"].get<std::string>());
            EXPECT_EQ(fileText(folder / "hwid.json"), c.text) << "left untouched";
        } else {
            EXPECT_TRUE(std::regex_match(got, kUuidV4)) << c.text;
            EXPECT_EQ(fileText(folder / "hwid.json"), R"({"hwid":")" + got + R"("})") << c.text;
        }
    }
    mc::paths::init(data.path());
}

TEST_F(MachineTest, FirstCallersAtOnceShareOneId) {
    mc::test::TempDir folder;
    mc::paths::init(folder.path());
    // The slots exist before a thread starts and the vector does not grow afterwards, so the
    // captured references stay valid and each thread writes its own string.
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (auto& slot : ids) threads.emplace_back([&slot] { slot = mc::backend::hwid(); });
    for (auto& t : threads) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
    // The file must hold the id that the callers received. A thread that lost the race and wrote
    // its own id would show up here after a restart of the launcher.
    EXPECT_EQ(fileText(folder / "hwid.json"), R"({"hwid":")" + ids[0] + R"("})");
    mc::paths::init(data.path());
}

TEST_F(MachineTest, RolesGoByMachineIdWithoutToken) {
    // A token is available, so its absence from the request below shows that the role lookup
    // leaves it out.
    mc::backend::setStoredToken("SOME-TOKEN");
    fake.setRoles(mc::backend::hwid(), {true, false});
    mc::backend::Roles r = mc::backend::fetchRoles();
    EXPECT_TRUE(r.isDeveloper);
    EXPECT_FALSE(r.betaAccess);
    auto sent = fake.requests("/api/user/roles");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "hwid=" + mc::backend::hwid());
    EXPECT_FALSE(sent[0].hasHeader("Authorization"));

    // The 401 body grants a role, yet the status voids it. In the second answer one field of the
    // wrong type discards the valid is_developer too.
    const FixtureRoute failures[] = {
        FixtureRoute{.statuses = {401}, .body = R"({"is_developer":true})", .contentType = "application/json"},
        FixtureRoute::json(R"({"is_developer":true,"beta_access":"yes"})"),
        FixtureRoute::json(R"([1])"),
        FixtureRoute::ok("<html/>", "text/html"),
        FixtureRoute::dropped(),
    };
    for (const FixtureRoute& f : failures) {
        fake.fail("/api/user/roles", f);
        r = mc::backend::fetchRoles();
        EXPECT_FALSE(r.isDeveloper);
        EXPECT_FALSE(r.betaAccess);
    }
    // A missing field is not a failure: it counts as false and the other field still applies.
    fake.fail("/api/user/roles", FixtureRoute::json(R"({"beta_access":true})"));
    EXPECT_TRUE(mc::backend::fetchRoles().betaAccess);
}

TEST_F(MachineTest, UpdateChannel) {
    fake.setChannel(mc::backend::hwid(), "beta");
    EXPECT_EQ(mc::backend::fetchUpdateChannel(), "beta");
    EXPECT_EQ(mc::backend::updateChannel(), "beta");
    EXPECT_FALSE(fake.requests("/api/update/channel")[0].hasHeader("Authorization"));

    // Any failure answers "stable" and replaces the stored channel.
    const FixtureRoute failures[] = {
        FixtureRoute::dropped(),
        FixtureRoute{.statuses = {503}, .body = R"({"channel":"beta"})", .contentType = "application/json"},
        FixtureRoute::json(R"({"channel":7})"),
        FixtureRoute::json(R"({"other":1})"),
        FixtureRoute::ok("nope", "text/plain"),
    };
    for (const FixtureRoute& f : failures) {
        // Each round first brings the stored channel back to "beta". Otherwise the "stable" left
        // by the previous failure would hide a failure that no longer overwrites it.
        fake.setChannel(mc::backend::hwid(), "beta");
        fake.restore("/api/update/channel");
        ASSERT_EQ(mc::backend::fetchUpdateChannel(), "beta");
        fake.fail("/api/update/channel", f);
        EXPECT_EQ(mc::backend::fetchUpdateChannel(), "stable");
        EXPECT_EQ(mc::backend::updateChannel(), "stable");
    }

    // An empty channel is returned as it is but reads back as "stable".
    fake.fail("/api/update/channel", FixtureRoute::json(R"({"channel":""})"));
    EXPECT_EQ(mc::backend::fetchUpdateChannel(), "");
    EXPECT_EQ(mc::backend::updateChannel(), "stable");
}
