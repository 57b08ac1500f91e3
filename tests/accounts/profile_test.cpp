#include <gtest/gtest.h>

#include "accounts/profile.h"

using nlohmann::json;

TEST(Profile, ReadsDefaultsAndWritesOnlyWhatIsSet) {
    mc::Profile p = mc::Profile::fromJson(json{{"id", "1_abcde"}, {"skinSync", {{"hash", "x"}}}});
    EXPECT_EQ(p.name, "Player");
    EXPECT_EQ(p.type, "offline");
    EXPECT_EQ(p.skinModel, "classic");
    EXPECT_TRUE(p.authData.is_null());

    p.name = "Стив";
    p.lanAccount.login = "login-without-token";
    json out = p.toJson();
    EXPECT_EQ(out["skinSync"], json({{"hash", "x"}})) << "unmodelled keys pass through";
    EXPECT_EQ(out["name"], "Стив");
    for (const char* absent : {"uuid", "avatar", "skin", "authData", "lanAccount"})
        EXPECT_FALSE(out.contains(absent)) << absent;

    // A stored null authData reads as null and is gone at the next write;
    // an older lanAccount's extra keys are not carried over.
    p = mc::Profile::fromJson(json{{"id", "2"},
                                   {"authData", nullptr},
                                   {"lanAccount", {{"token", "t"}, {"login", "l"}, {"old", 1}}}});
    EXPECT_TRUE(p.authData.is_null());
    EXPECT_EQ(p.lanAccount.nickname, "");
    out = p.toJson();
    EXPECT_FALSE(out.contains("authData"));
    EXPECT_EQ(out["lanAccount"], json({{"token", "t"}, {"login", "l"}, {"nickname", ""}}));
}

TEST(Profile, MicrosoftUuidComesFromSignInDataWhenMissing) {
    json stored{{"id", "3"}, {"type", "microsoft"}, {"authData", {{"uuid", "abc"}}}};
    mc::Profile p = mc::Profile::fromJson(stored);
    EXPECT_EQ(p.uuid, "abc");
    EXPECT_EQ(p.toJson()["uuid"], "abc");
    stored["type"] = "offline";
    EXPECT_EQ(mc::Profile::fromJson(stored).uuid, "");
}

TEST(Profile, WrongTypesMakeTheObjectUnreadable) {
    for (const json& bad : {json(42), json::array(), json{{"name", 5}}, json{{"skinModel", nullptr}},
                            json{{"lanAccount", {{"token", 7}}}}})
        EXPECT_THROW(mc::Profile::fromJson(bad), json::type_error) << bad.dump();
    // A lanAccount that is not an object is ignored.
    EXPECT_NO_THROW(mc::Profile::fromJson(json{{"lanAccount", "x"}}));
}

TEST(Profile, DemoOnlyForABooleanTrueInMeta) {
    struct Case {
        json authData;
        bool demo;
    };
    const Case cases[] = {
        {nullptr, false},
        {json::object(), false},
        {{{"meta", "x"}}, false},
        {{{"meta", {{"demo", "yes"}}}}, false},
        {{{"meta", {{"demo", false}}}}, false},
        {{{"meta", {{"demo", true}}}}, true},
    };
    for (const Case& c : cases) {
        mc::Profile p;
        p.type = "microsoft";
        p.authData = c.authData;
        EXPECT_EQ(p.isDemo(), c.demo) << c.authData.dump();
    }
}
