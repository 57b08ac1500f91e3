// One user's whole way through the backend, against the stateful fake, and
// the check that no credential is left in clear on disk or in the log.

#include <gtest/gtest.h>

#include "accounts/secret_box.h"
#include "online/accounts.h"
#include "online/backend.h"
#include "online/backend_skins.h"
#include "online/machine_id.h"
#include "online/networks.h"
#include "online/play_stats.h"
#include "online/roles.h"
#include "online/telemetry.h"
#include "online_test_util.h"

using namespace online_test;
using mc::test::FakeBackend;

namespace {

using FlowTest = BackendTest;

// Every file below the folder that holds one of the texts, with the text.
std::vector<std::string> filesHolding(const std::filesystem::path& folder, const std::vector<std::string>& texts) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string bytes = mc::util::readFile(entry.path()).value_or("");
        for (const std::string& t : texts)
            if (!t.empty() && bytes.find(t) != std::string::npos) found.push_back(entry.path().string() + ": " + t);
    }
    return found;
}

} // namespace

TEST_F(FlowTest, AccountSkinNetworksRolesAndPingLeaveNoSecretInClear) {
    mc::backend::setTelemetryKeyForTesting(std::string(FakeBackend::kTelemetryKey));
    fake.expectHwid(mc::backend::hwid());
    mc::Profile steve = addProfile("Steve");
    mc::test::writeTextFile(data / "skins" / "steve.png", std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
    steve.skin = (data / "skins" / "steve.png").string();
    steve = store.upsert(steve);
    settings.set("mc_profile_id", steve.id);

    // Register, then sign in launcher-wide: the token is kept protected.
    ASSERT_TRUE(mc::backend::registerAccount("steve-login", "Passw0rd-Steve", false).ok);
    mc::backend::AccountInfo in = mc::backend::login("steve-login", "Passw0rd-Steve", true);
    ASSERT_TRUE(in.ok) << in.error;
    const std::string token = fake.account("steve-login")->token;
    EXPECT_EQ(mc::backend::storedToken(), token);
    EXPECT_TRUE(mc::secret::isProtected(storedSetting("profile_token")));

    // Link to the profile: the nickname becomes the profile's name.
    mc::backend::AccountInfo linked = mc::backend::linkAccount(steve.id);
    ASSERT_TRUE(linked.ok) << linked.error;
    EXPECT_EQ(fake.account("steve-login")->nickname, "Steve");
    EXPECT_EQ(mc::backend::currentToken(), token);
    mc::backend::me().syncLinkedProfile();
    mc::backend::setStatus("online");
    EXPECT_EQ(fake.account("steve-login")->status, "online");

    // Skin: two uploads, one sent; the server has it; reset removes it.
    ASSERT_TRUE(mc::backend::uploadSkin(steve.id, false).ok);
    ASSERT_TRUE(mc::backend::uploadSkin(steve.id, false).ok);
    EXPECT_EQ(fake.uploads(), 1u);
    EXPECT_TRUE(mc::backend::hasSkin("Steve"));
    ASSERT_TRUE(mc::backend::resetSkin(steve.id).ok);
    EXPECT_FALSE(mc::backend::hasSkin("Steve"));

    // Networks, with a second player who joins.
    auto alex = fake.addAccount("alex-login", "Passw0rd-Alex", "Alex");
    ASSERT_TRUE(mc::backend::createNetwork("Friends", "Net-Secret-1", 4, false).ok);
    std::string id = mc::backend::myNetworks().at(0).id;
    settings.set("mc_profile_id", "");
    mc::backend::setStoredToken(alex.token);
    ASSERT_TRUE(mc::backend::joinNetwork("Friends", "Net-Secret-1").ok);
    mc::backend::setStoredToken("");
    settings.set("mc_profile_id", steve.id);
    ASSERT_TRUE(mc::backend::kickMember(id, "Alex").ok);
    settings.set("mc_profile_id", "");
    mc::backend::setStoredToken(alex.token);
    ASSERT_TRUE(mc::backend::joinNetwork("Friends", "Net-Secret-1").ok);
    mc::backend::logout();
    settings.set("mc_profile_id", steve.id);
    ASSERT_TRUE(mc::backend::transferAdmin(id, "Alex").ok);
    ASSERT_TRUE(mc::backend::leaveNetwork(id, false).ok);
    settings.set("mc_profile_id", "");
    mc::backend::setStoredToken(alex.token);
    ASSERT_TRUE(mc::backend::updateMaxMembers(id, 6).ok);
    std::int32_t limit = -1;
    auto nets = mc::backend::myNetworks(nullptr, &limit);
    ASSERT_EQ(nets.size(), 1u);
    EXPECT_EQ(nets[0].maxMembers, 6);
    EXPECT_EQ(nets[0].adminUsername, "Alex");
    EXPECT_EQ(limit, 2);
    for (const auto& r : fake.requests())
        if (r.path.find("/api/networks/") != std::string::npos) {
            const std::string auth = r.header("Authorization");
            EXPECT_TRUE(auth == token || auth == alex.token) << r.path << " sent " << auth.size() << " bytes";
        }

    // Roles, channel, play time and the ping.
    fake.setRoles(mc::backend::hwid(), {false, true});
    fake.setChannel(mc::backend::hwid(), "beta");
    EXPECT_TRUE(mc::backend::fetchRoles().betaAccess);
    EXPECT_EQ(mc::backend::fetchUpdateChannel(), "beta");
    mc::backend::setLastPlayed("1.21.1", "Vanilla");
    mc::backend::addPlayTime(5, false);
    mc::backend::sendTelemetryPing("online");
    ASSERT_EQ(fake.pings().size(), 1u);
    EXPECT_EQ(json::parse(fake.pings()[0])["launcherTime"], 5);

    // Nothing the fake handed out or was told is in clear on disk or in the log.
    mc::Settings::instance().save();
    EXPECT_EQ(filesHolding(data.path(), fake.secrets()), std::vector<std::string>{});
    const std::string log = data.readLog();
    for (const std::string& s : fake.secrets()) EXPECT_EQ(log.find(s), std::string::npos) << s;
    mc::backend::setTelemetryKeyForTesting(std::nullopt);
}
