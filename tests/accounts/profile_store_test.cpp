/*
 * Checks how the profile store keeps its list in memory and profiles.json in step, and what
 * survives a damaged file, a lost key or a full disk. Tests change the list through the store,
 * then read the raw file to see what was written, or call load to see what comes back. The store
 * takes in a file changed behind its back at the next load, and a save before that overwrites it.
 * Work handed to BackgroundWriter must be flushed before the file is read.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include <regex>

#include "accounts/ms_chain.h"
#include "accounts/ms_session.h"
#include "accounts/secret_key.h"
#include "accounts_test_util.h"
#include "core/files/background_writer.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/save_failures.h"
#include "support/full_disk.h"

namespace fs = std::filesystem;
using namespace accounts_test;

namespace {

// Puts the name into each token, so a text search of the file tells whose token leaked. The expiry
// of 1 is long past, which makes the sign-in due for renewal.
mc::Profile microsoftProfile(const std::string& name) {
    mc::Profile p;
    p.name = name;
    p.type = "microsoft";
    p.uuid = "uuid-" + name;
    p.authData = json{{"access_token", "ACCESS-" + name},
                      {"client_token", "xbox-1"},
                      {"uuid", p.uuid},
                      {"name", name},
                      {"user_properties", json::object()},
                      {"meta", {{"type", "msa"}, {"refresh", "REFRESH-" + name}, {"exp", 1}, {"demo", false}}}};
    p.lanAccount = {"LANTOKEN-" + name, "login-" + name, "nick-" + name};
    return p;
}

using StoreTest = AccountsTest;

// Fills the file system that holds dir: writes until the disk says no.
void fillDisk(const fs::path& dir) {
    std::FILE* f = std::fopen((dir / "filler").c_str(), "wb");
    // ASSERT in a helper returns from the helper alone; the calling test goes on.
    ASSERT_NE(f, nullptr);
    // Without a buffer each block goes straight to the file system, so a full disk shows as a
    // short write here and not as late as fclose.
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
}

} // namespace

// A save on a full disk keeps the list's change and the file as it was (an
// unreadable one is not overwritten before its content is kept aside); the
// user hears of it when it begins and when another change cannot be
// written; the retry writes everything once there is room.
TEST_F(StoreTest, AFailedSaveKeepsTheChangeTellsAndIsWrittenAgain) {
    // Puts a 64 KB file system in place of the data folder, so that filling it harms nothing else.
    // Where this cannot be done, the test is skipped with the reason.
    mc::test::SmallDisk disk(mc::paths::dataDir(), 64 * 1024);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    std::vector<std::string> told;
    // The listener holds a reference to the local list told, so it has to be removed before the
    // test returns.
    mc::savefail::setListener([&](const std::string& text) { told.push_back(text); });
    const std::string full = "Не удалось сохранить профили: Недостаточно места на диске";
    const std::string garbage = "{not json";
    // The bad file must be written and loaded while there is still room. Loading it tells the
    // store that the content has to be kept aside before the first save.
    mc::test::writeTextFile(mc::paths::profilesFile(), garbage);
    store.load();
    fillDisk(mc::paths::dataDir());

    store.upsert(named("Первый"));
    EXPECT_EQ(told, std::vector<std::string>{full});
    EXPECT_EQ(profilesText(), garbage);
    EXPECT_EQ(store.list().size(), 1u);
    // A direct save and a background retry fail as well, yet told stays at one message: repeating
    // a known failure does not notify again.
    EXPECT_FALSE(store.save());
    store.retryInBackground();
    // Flush reports that the queued work has finished, not that it succeeded; here the write
    // itself still fails.
    ASSERT_TRUE(mc::BackgroundWriter::instance().flush(std::chrono::seconds(30)));
    EXPECT_EQ(told.size(), 1u);
    // A new change that cannot be written is worth a second message.
    store.upsert(named("Второй"));
    EXPECT_EQ(told, (std::vector<std::string>{full, full}));

    // Frees the space before the retry, which then needs no further change to the list to write
    // both profiles.
    fs::remove(mc::paths::dataDir() / "filler");
    store.retryInBackground();
    ASSERT_TRUE(mc::BackgroundWriter::instance().flush(std::chrono::seconds(30)));
    ASSERT_EQ(profilesJson().size(), 2u);
    EXPECT_EQ(profilesJson()[1]["name"], "Второй");
    // The rest of the file name varies, so the copy is found by its prefix. One copy is expected
    // in spite of the failed saves before.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(mc::paths::dataDir()))
        if (e.path().filename().string().starts_with("profiles.json.unreadable-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(mc::util::readFile(aside[0]), garbage);
    EXPECT_EQ(mc::savefail::problem("profiles"), "");
    // Success clears the recorded problem quietly, without a third message.
    EXPECT_EQ(told.size(), 2u);
    mc::savefail::setListener({});
}

TEST_F(StoreTest, UpsertFindRemove) {
    // The profile comes without an id, so the store makes one: digits, an underscore and five
    // lower-case letters or digits.
    mc::Profile made = store.upsert(named("Первый"));
    EXPECT_TRUE(std::regex_match(made.id, std::regex("[0-9]+_[a-z0-9]{5}"))) << made.id;
    ASSERT_EQ(store.find(made.id).value().name, "Первый");

    // Duplicated ids: find gives the first, upsert replaces both, remove erases both.
    mc::test::writeTextFile(mc::paths::profilesFile(),
                            R"([{"id":"d","name":"a"},{"id":"x","name":"x"},{"id":"d","name":"b"}])");
    store.load();
    EXPECT_EQ(store.find("d")->name, "a");
    mc::Profile d = *store.find("d");
    d.name = "c";
    // Both entries with id "d" take the new content in their places: the list still has three
    // entries, and the last is now "c".
    store.upsert(d);
    EXPECT_EQ(store.list().size(), 3u);
    EXPECT_EQ(store.list()[2].name, "c");
    store.remove("d");
    ASSERT_EQ(store.list().size(), 1u);
    EXPECT_EQ(profilesJson().size(), 1u);

    // Removing an unknown id still rewrites the file (with the store's content).
    mc::test::writeTextFile(mc::paths::profilesFile(), "[]");
    // The file says "[]" but the store still holds "x". One entry afterwards proves that the list
    // in memory was written.
    store.remove("nobody");
    EXPECT_EQ(profilesJson().size(), 1u);

    struct stat st {};
    ASSERT_EQ(::stat(mc::paths::profilesFile().c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read and write the file, since it
    // holds credentials.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, CredentialsAreProtectedInTheFileAndReturnOnReload) {
    mc::Profile a = store.upsert(microsoftProfile("alpha"));
    mc::Profile b = store.upsert(microsoftProfile("beta"));

    const std::string text = profilesText();
    for (const char* secret : {"ACCESS-alpha", "REFRESH-alpha", "LANTOKEN-alpha", "ACCESS-beta"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    json file = profilesJson();
    // The "enc1:" prefix marks a value as encrypted; a value without it is taken as plain text on
    // load.
    EXPECT_TRUE(file[0]["authData"]["access_token"].get<std::string>().starts_with("enc1:"));
    EXPECT_TRUE(file[0]["authData"]["meta"]["refresh"].get<std::string>().starts_with("enc1:"));
    EXPECT_TRUE(file[0]["lanAccount"]["token"].get<std::string>().starts_with("enc1:"));
    EXPECT_EQ(file[0]["lanAccount"]["login"], "login-alpha") << "only the credentials are protected";

    store.load();
    mc::Profile back = store.find(a.id).value();
    // Comparing all of the sign-in data shows that the tokens came back and that loading added no
    // helper keys.
    EXPECT_EQ(back.authData, a.authData);
    EXPECT_EQ(back.lanAccount.token, "LANTOKEN-alpha");
    EXPECT_EQ(store.find(b.id)->authData["meta"]["refresh"], "REFRESH-beta");
    EXPECT_EQ(back.raw["authData"]["access_token"], "ACCESS-alpha") << "raw holds the plain form too";
}

TEST_F(StoreTest, PlainCredentialsFromBeforeAreReadAndProtectedAtNextSave) {
    // Writes the tokens in clear, as toJson gives them, and sets the id by hand because the store
    // has not seen this profile yet.
    json old = microsoftProfile("old").toJson();
    old["id"] = "1_plain";
    mc::test::writeTextFile(mc::paths::profilesFile(), json::array({old}).dump());
    store.load();
    EXPECT_EQ(store.find("1_plain")->authData["access_token"], "ACCESS-old");
    EXPECT_EQ(store.find("1_plain")->lanAccount.token, "LANTOKEN-old");

    // Saving writes the whole list, so adding an unrelated profile is enough to encrypt the old
    // one's tokens.
    store.upsert(named("other"));
    EXPECT_EQ(profilesText().find("ACCESS-old"), std::string::npos);
    EXPECT_EQ(profilesText().find("LANTOKEN-old"), std::string::npos);
    store.load();
    EXPECT_EQ(store.find("1_plain")->authData["meta"]["refresh"], "REFRESH-old");
}

TEST_F(StoreTest, LostKeyLeavesProfilesSignedOutWithoutLosingTheSession) {
    mc::Profile a = store.upsert(microsoftProfile("alpha"));
    // The encrypted text is kept, to check later that it was carried over unchanged.
    const std::string sealedRefresh = profilesJson()[0]["authData"]["meta"]["refresh"];

    {
        // The data folder moved to a machine (or user) without this key.
        ConfigHome elsewhere;
        store.load();
        mc::Profile p = store.find(a.id).value();
        // Tokens that cannot be decrypted read as empty strings, never as their encrypted text, so
        // that text cannot be sent out as a token.
        EXPECT_EQ(p.authData["access_token"], "");
        EXPECT_EQ(p.authData["meta"]["refresh"], "");
        EXPECT_EQ(p.lanAccount.token, "") << "counts as not linked";
        EXPECT_NE(data.readLog().find("cannot be decrypted"), std::string::npos);

        try {
            // The empty access token and the past expiry both call for a renewal, but there is no
            // refresh token to do it with.
            mc::auth::ensureFreshSession(p);
            FAIL() << "renewal without a readable refresh token";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), mc::auth::kSessionExpired);
        }

        // Saving meanwhile keeps the session as it was stored.
        store.upsert(named("new"));
        // The profile in memory has an empty refresh token. Writing that would destroy the
        // session, so the save must put the original encrypted text back, with no "refresh_locked"
        // key beside it.
        EXPECT_EQ(profilesJson()[0]["authData"]["meta"]["refresh"], sealedRefresh);
        EXPECT_FALSE(profilesJson()[0]["authData"]["meta"].contains("refresh_locked"));
    }

    // The first key is in use again, and the text that was carried over can be decrypted.
    store.load();
    EXPECT_EQ(store.find(a.id)->authData["meta"]["refresh"], "REFRESH-alpha");
    EXPECT_EQ(store.find(a.id)->authData["access_token"], "ACCESS-alpha");
}

TEST_F(StoreTest, BrokenEntriesAreSkippedAndKeptOnSave) {
    const json good1{{"id", "1_good1"}, {"name", "Один"}};
    // Two kinds of damage: an entry that is no object at all, and an object with a name of the
    // wrong type that also holds a token in clear.
    const json broken1 = 42;
    const json broken2{{"id", "1_bad"}, {"name", 5}, {"lanAccount", {{"token", "PLAINLAN"}}}};
    const json good2{{"id", "1_good2"}, {"name", "Два"}, {"skinSync", true}};
    mc::test::writeTextFile(mc::paths::profilesFile(), json::array({good1, broken1, broken2, good2}).dump(2));

    store.load();
    auto listed = store.list();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "Один");
    EXPECT_EQ(listed[1].name, "Два");
    const std::string log = data.readLog();
    // Entries are numbered from 0 by their place in the file, so the 42 is entry 1.
    EXPECT_NE(log.find("[WARN] [profiles] profiles.json is corrupted: entry 1 skipped"), std::string::npos) << log;
    EXPECT_NE(log.find("entry 2 skipped"), std::string::npos) << log;

    // One save replaces an entry that stands after the damaged ones, the next adds a new one, so a
    // mistake in their positions would show below.
    mc::Profile changed = listed[1];
    changed.name = "Два+";
    store.upsert(changed);
    store.upsert(named("Три"));

    json file = profilesJson();
    // The four entries from the start plus the new one. The damaged ones keep places 1 and 2
    // between their neighbours.
    ASSERT_EQ(file.size(), 5u);
    EXPECT_EQ(file[0]["id"], "1_good1");
    EXPECT_EQ(file[1], broken1);
    EXPECT_EQ(file[2]["name"], 5) << "the damaged entry stays as it was";
    EXPECT_TRUE(file[2]["lanAccount"]["token"].get<std::string>().starts_with("enc1:"))
        << "but its credentials are not left in clear";
    EXPECT_EQ(file[3]["name"], "Два+");
    EXPECT_EQ(file[3]["skinSync"], true);
    EXPECT_EQ(file[4]["name"], "Три");

    // And it is still kept on the following load and save.
    store.load();
    // With the first good entry gone, the damaged number moves up to place 0.
    store.remove("1_good1");
    file = profilesJson();
    ASSERT_EQ(file.size(), 4u);
    EXPECT_EQ(file[0], broken1);
}

TEST_F(StoreTest, UnreadableFileIsKeptAsideBeforeTheFirstSave) {
    // The parse error must not quote the token it stopped in.
    const std::string text = R"([{"id":"1_a","authData":{"access_token":"TRUNCATEDSECRET)";
    mc::test::writeTextFile(mc::paths::profilesFile(), text);
    store.load();
    EXPECT_TRUE(store.list().empty());
    const std::string log = data.readLog();
    EXPECT_NE(log.find("profiles.json is corrupted: [json.exception.parse_error"), std::string::npos) << log;
    EXPECT_EQ(log.find("TRUNCATEDSECRET"), std::string::npos) << log;

    store.upsert(named("Новый"));
    EXPECT_EQ(profilesJson().size(), 1u);
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(mc::paths::dataDir()))
        if (e.path().filename().string().starts_with("profiles.json.unreadable-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    // The copy has to match byte for byte, since the save has just replaced the original.
    EXPECT_EQ(mc::util::readFile(aside[0]), text);

    // Only once; an empty file and a top-level object give an empty store too.
    store.upsert(named("Ещё"));
    mc::test::writeTextFile(mc::paths::profilesFile(), "");
    store.load();
    EXPECT_TRUE(store.list().empty());
    mc::test::writeTextFile(mc::paths::profilesFile(), R"({"id":"1_a"})");
    store.load();
    EXPECT_TRUE(store.list().empty());

    // 100,000 levels are refused before the parser recurses into them.
    mc::test::writeTextFile(mc::paths::profilesFile(), std::string(100000, '[') + std::string(100000, ']'));
    const auto start = std::chrono::steady_clock::now();
    store.load();
    // Two seconds is a generous limit for 200,000 characters; it is there to catch work that grows
    // much faster than the input.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(store.list().empty());
    EXPECT_NE(data.readLog().find("profiles.json is corrupted: nesting deeper than"), std::string::npos);
}

TEST_F(StoreTest, RevisionMovesWithEveryChangeAndSavesRunInTheBackground) {
    // Revisions are compared just for being different, so nothing here depends on the size of the
    // step.
    const auto r0 = store.revision();
    mc::Profile made = store.upsert(named("Первый"));
    const auto r1 = store.revision();
    EXPECT_NE(r1, r0);
    store.find(made.id);
    store.list();
    EXPECT_EQ(store.revision(), r1);
    // Loading counts as a change even though the file holds the same profile, while find and list
    // above do not.
    store.load();
    const auto r2 = store.revision();
    EXPECT_NE(r2, r1);
    store.remove(made.id);
    EXPECT_NE(store.revision(), r2);

    store.upsert(named("Второй"));
    // Empties the file behind the store, so that the profile found at the end can only have come
    // from the background save.
    mc::test::writeTextFile(mc::paths::profilesFile(), "[]");
    store.saveInBackground();
    // Waits up to five seconds for the save; reading the file without this would race with the
    // writer.
    EXPECT_TRUE(mc::BackgroundWriter::instance().flush(std::chrono::seconds(5)));
    ASSERT_EQ(profilesJson().size(), 1u);
    EXPECT_EQ(profilesJson()[0]["name"], "Второй");
}
