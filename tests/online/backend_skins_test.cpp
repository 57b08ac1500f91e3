/*
 * Drives skin upload, reset and lookup against the stateful fake backend, starting from one stored
 * profile that is linked to an account of the same name. An upload leaves a mark in the profile's
 * raw JSON, and a later unforced upload compares a newly computed mark with it to decide whether
 * to send anything. The tests therefore change the stored profile or the skin file between calls,
 * then look at the fake's upload count, its request log and the skin it holds. Refusals are
 * provoked through the profile's account link or by routes that replace the fake's normal answers.
 */
#include <gtest/gtest.h>

#include "core/files/hash.h"
#include "online/accounts.h"
#include "online/backend.h"
#include "online/backend_skins.h"
#include "online_test_util.h"

using namespace online_test;
using mc::test::FixtureRoute;

namespace {

// The eight signature bytes of a PNG followed by plain text. There is no image data behind the
// signature, so a step that decoded the picture before sending would break these tests.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "skin-bytes-1";

// The member profile is a copy from SetUp and goes stale as soon as an upload writes its mark, so
// later steps use its id and fetch the current state from the store.
struct SkinsTest : BackendTest {
    mc::test::FakeBackend::Account account;
    mc::Profile profile;

    void SetUp() override {
        BackendTest::SetUp();
        account = fake.addAccount("steve-login", "pw-steve", "Steve");
        mc::test::writeTextFile(data / "skin.png", kPng);
        profile = addProfile("Steve");
        profile.skin = (data / "skin.png").string();
        // The link holds token, login and nickname in that order. The nickname equals the profile
        // name because an upload is refused when the two differ.
        profile.lanAccount = {account.token, account.login, account.nickname};
        profile = store.upsert(profile);
    }
    // Reads the stored profile, since the mark is written there and not into the fixture's copy.
    // The object check comes first because json::value throws on a value that is not an object. A
    // missing mark reads as an empty string.
    std::string syncMark() const {
        json raw = store.find(profile.id)->raw;
        return raw.is_object() ? raw.value("skinSync", std::string()) : std::string();
    }
    // Starts from the stored profile so that a mark left by an earlier upload survives the edit.
    // Storing the fixture's old copy instead could drop it and make the next upload look
    // necessary.
    void update(const std::function<void(mc::Profile&)>& change) {
        mc::Profile p = *store.find(profile.id);
        change(p);
        store.upsert(p);
    }
};

} // namespace

TEST_F(SkinsTest, UploadOnlyWhenSomethingChanged) {
    mc::backend::SkinResult r = mc::backend::uploadSkin(profile.id, false);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(fake.uploads(), 1u);
    EXPECT_EQ(fake.skin("Steve")->png, kPng);
    EXPECT_EQ(fake.skin("Steve")->model, "classic");
    auto sent = fake.requests("/api/skin/upload");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), account.token);
    EXPECT_EQ(sent[0].header("Content-Type"), "image/png");
    EXPECT_EQ(sent[0].query, "model=classic");
    const std::string mark = syncMark();
    // The mark joins file hash, model, lower-cased name and the first 12 hex digits of the token's
    // hash, as in "<hash>|classic|steve|<12 digits>". The token itself stays out, so the profile
    // does not reveal it.
    EXPECT_EQ(mark, *mc::hash::sha256File(data / "skin.png") + "|classic|steve|" +
                        mc::hash::sha256Hex(account.token).substr(0, 12));
    EXPECT_NE(data.readLog().find("Skin of Steve uploaded to the server"), std::string::npos);

    // Unchanged: nothing is sent at all, not even the account check.
    fake.clearLog();
    EXPECT_TRUE(mc::backend::uploadSkin(profile.id, false).ok);
    EXPECT_TRUE(fake.requests().empty());
    // Forced: sent again.
    EXPECT_TRUE(mc::backend::uploadSkin(profile.id, true).ok);
    // The fake's upload count is not reset by clearLog: one from the first call and one from this
    // forced call make 2.
    EXPECT_EQ(fake.uploads(), 2u);

    // Each change of model, file or name sends again; "Slim" is not slim for the server.
    const std::pair<std::function<void(mc::Profile&)>, std::string> changes[] = {
        {[](mc::Profile& p) { p.skinModel = "slim"; }, "slim"},
        {[](mc::Profile& p) { p.skinModel = "Slim"; }, "classic"},
        {[](mc::Profile& p) { p.skinModel = ""; }, "classic"},
        {[&](mc::Profile&) { mc::test::writeTextFile(data / "skin.png", kPng + "v2"); }, "classic"},
    };
    // Starts at 2 and grows by one per case to 6. The cases build on each other, so their order
    // matters: "Slim" differs from the stored "slim", and "" differs from "Slim" although both go
    // out as classic. The last case touches only the file.
    std::size_t uploads = fake.uploads();
    for (const auto& [change, model] : changes) {
        update(change);
        ASSERT_TRUE(mc::backend::uploadSkin(profile.id, false).ok);
        EXPECT_EQ(fake.uploads(), ++uploads) << model;
        EXPECT_EQ(fake.skin("Steve")->model, model);
    }
    // The mark now reads "<hash>||steve|<12 digits>", because the model field takes the stored
    // text and not the "classic" that was sent. Were empty pieces dropped by the split, index 1
    // would be "steve".
    EXPECT_EQ(mc::util::split(syncMark(), '|', false)[1], "") << "the mark keeps the stored model";

    // Only the letter case of the name changed: same mark, nothing sent.
    update([](mc::Profile& p) { p.name = "STEVE"; });
    EXPECT_TRUE(mc::backend::uploadSkin(profile.id, false).ok);
    EXPECT_EQ(fake.uploads(), uploads);

    // Another name or another account makes another mark.
    mc::Profile p = *store.find(profile.id);
    mc::Profile renamed = p;
    renamed.name = "Alex";
    // Here the mark is computed directly, with "h" in place of a file hash. In each comparison
    // just one input differs, the token in the first and the name in the second.
    EXPECT_NE(mc::backend::skinSyncMark("h", p, "token-a"), mc::backend::skinSyncMark("h", p, "token-b"));
    EXPECT_NE(mc::backend::skinSyncMark("h", p, "token-a"), mc::backend::skinSyncMark("h", renamed, "token-a"));

    // Reset clears the skin and the mark; the next upload sends the file again.
    ASSERT_TRUE(mc::backend::resetSkin(profile.id).ok);
    EXPECT_FALSE(fake.skin("Steve"));
    // If the mark outlived the reset, the unchanged file would still match it and the next
    // unforced upload would send nothing, leaving the server without a skin.
    EXPECT_FALSE(store.find(profile.id)->raw.contains("skinSync"));
    EXPECT_TRUE(mc::backend::uploadSkin(profile.id, false).ok);
    EXPECT_EQ(fake.uploads(), uploads + 1);
}

TEST_F(SkinsTest, AccountCheckAndRefusals) {
    // No token for the profile.
    update([](mc::Profile& p) { p.lanAccount = {}; });
    fake.clearLog();
    // With the link emptied and no launcher-wide token stored, there is nothing to sign the call
    // with. Upload and reset refuse with the same text before contacting the server.
    mc::backend::SkinResult r = mc::backend::uploadSkin(profile.id, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error,
              "Войдите в аккаунт сети (Сети → вход или привязка профиля), чтобы скин видели другие игроки");
    EXPECT_EQ(mc::backend::resetSkin(profile.id).error, r.error);
    EXPECT_TRUE(fake.requests().empty());

    // Nickname of another player.
    auto other = fake.addAccount("other", "pw-other", "Herobrine");
    update([&](mc::Profile& p) { p.lanAccount = {other.token, other.login, other.nickname}; });
    EXPECT_EQ(mc::backend::uploadSkin(profile.id, false).error,
              "Ник аккаунта сети «Herobrine» не совпадает с именем профиля «Steve» — в игре скин увидят только "
              "под ником аккаунта");

    // An account without a nickname gets the profile's name, then uploads.
    auto fresh = fake.addAccount("fresh", "pw-fresh");
    mc::Profile alex = addProfile("Alex");
    alex.skin = profile.skin;
    alex.lanAccount = {fresh.token, fresh.login, ""};
    alex = store.upsert(alex);
    // The account has no nickname yet, so the upload first sets it to the profile's name. The fake
    // files skins by nickname, which is why the picture then appears under "Alex".
    ASSERT_TRUE(mc::backend::uploadSkin(alex.id, false).ok);
    EXPECT_EQ(fake.account("fresh")->nickname, "Alex");
    EXPECT_TRUE(fake.skin("Alex"));
    // ... unless that name is taken.
    mc::Profile taken = addProfile("Steve");
    taken.skin = profile.skin;
    auto third = fake.addAccount("third", "pw-third");
    taken.lanAccount = {third.token, third.login, ""};
    taken = store.upsert(taken);
    // The first account already holds "Steve". The server's reason is kept at the end of the
    // launcher's own sentence, and the upload stops there.
    EXPECT_EQ(mc::backend::uploadSkin(taken.id, false).error, "Не удалось задать ник «Steve»: Nickname taken");

    // Account cannot be read.
    update([&](mc::Profile& p) { p.lanAccount = {"stale-token", "x", "Steve"}; });
    EXPECT_EQ(mc::backend::uploadSkin(profile.id, false).error, "Unauthorized");
    // Puts the valid link back, so that the failures below come from the upload and reset routes
    // and not from the account check.
    update([&](mc::Profile& p) { p.lanAccount = {account.token, account.login, account.nickname}; });

    // The server refuses: the mark stays as it was.
    fake.fail("/api/skin/upload", FixtureRoute::status(500, "<html>oops</html>"));
    EXPECT_EQ(mc::backend::uploadSkin(profile.id, false).error, "Сервер не принял скин: Сервер недоступен (HTTP 500)");
    // Empty because no upload of this profile has succeeded in this test; Alex's successful upload
    // marked only Alex's profile.
    EXPECT_EQ(syncMark(), "");
    fake.fail("/api/skin/reset", FixtureRoute::json(R"({"success":false,"error":"Нельзя"})"));
    EXPECT_EQ(mc::backend::resetSkin(profile.id).error, "Нельзя");

    // Calls that do not apply: empty error, no request.
    fake.clearLog();
    mc::Profile ms = addProfile("Notch", "microsoft");
    ms.skin = profile.skin;
    ms = store.upsert(ms);
    mc::Profile bare = addProfile("Bare");
    // A Microsoft profile, one without a skin and an unknown id. Forcing does not override these
    // cases, and the empty error lets a caller tell "does not apply" from a failure worth showing.
    for (const std::string& id : {ms.id, bare.id, std::string("missing")}) {
        mc::backend::SkinResult n = mc::backend::uploadSkin(id, true);
        EXPECT_FALSE(n.ok);
        EXPECT_EQ(n.error, "");
    }
    EXPECT_EQ(mc::backend::resetSkin(ms.id).error, "");
    EXPECT_TRUE(fake.requests().empty());
    update([&](mc::Profile& p) { p.skin = (data / "gone.png").string(); });
    // The upload route still answers with the failure set above, so this text shows that the
    // missing file is noticed before the upload request.
    EXPECT_EQ(mc::backend::uploadSkin(profile.id, false).error, "Файл скина не найден");
}

TEST_F(SkinsTest, HasSkinAndRawSkin) {
    EXPECT_FALSE(mc::backend::hasSkin("Steve"));
    ASSERT_TRUE(mc::backend::uploadSkin(profile.id, false).ok);
    EXPECT_TRUE(mc::backend::hasSkin("Steve"));
    mc::http::Response raw = mc::http::get(mc::backend::skinRawUrl("Steve"));
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(raw.body, kPng);

    EXPECT_FALSE(mc::backend::hasSkin("Dr Who"));
    // The space must go out as %20. The next line checks that the lookup carries no token,
    // although the profile has one.
    EXPECT_EQ(fake.requests("/api/skin/info").back().query, "name=Dr%20Who");
    EXPECT_TRUE(fake.requests("/api/skin/info").back().headers.count("Authorization") == 0);

    // Steve's skin is on the server by now, so each false below comes from the answer alone. The
    // 500 route even says has_skin is true, which shows that the status counts too.
    const FixtureRoute broken[] = {
        FixtureRoute::json(R"({"success":true})"),
        FixtureRoute::json(R"({"has_skin":"yes"})"),
        FixtureRoute::json(R"([true])"),
        FixtureRoute::status(500, R"({"has_skin":true})"),
        FixtureRoute::ok("<html/>", "text/html"),
        FixtureRoute::dropped(),
    };
    for (const FixtureRoute& route : broken) {
        fake.fail("/api/skin/info", route);
        EXPECT_FALSE(mc::backend::hasSkin("Steve"));
    }
}

TEST_F(SkinsTest, NonStringMarkIsATypeError) {
    update([](mc::Profile& p) { p.raw["skinSync"] = 5; });
    // The default passed to json::value covers only a missing key. A number under that key makes
    // it throw, and uploadSkin lets the exception reach its caller.
    EXPECT_THROW(mc::backend::uploadSkin(profile.id, false), nlohmann::json::type_error);
}

TEST_F(SkinsTest, HasSkinGivesUpAfterFiveSeconds) {
    ASSERT_TRUE(mc::backend::uploadSkin(profile.id, false).ok);
    // The late answer would be a yes, so a false result can only mean that the call stopped
    // waiting.
    fake.fail("/api/skin/info", FixtureRoute{.body = R"({"has_skin":true})",
                                             .contentType = "application/json",
                                             .delay = std::chrono::milliseconds(7000)});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(mc::backend::hasSkin("Steve"));
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound leaves half a second of slack under the five-second limit. The upper bound
    // stays below the 7000 ms delay, so a call that waited for the answer would fail here.
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    EXPECT_LT(took, std::chrono::milliseconds(6900));
}
