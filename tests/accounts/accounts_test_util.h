#pragma once
// Shared set-up of the accounts tests: a private configuration folder for the
// key, settings restored after each test, and a fake of the Microsoft
// account, Xbox Live and game services on 127.0.0.1.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/ms_endpoints.h"
#include "accounts/profile_store.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "support/fixture_server.h"
#include "support/test_env.h"

namespace accounts_test {

using nlohmann::json;

// Sets an environment variable for the lifetime of the object.
class EnvOverride {
public:
    EnvOverride(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvOverride() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A fresh configuration folder, so the key never lands in the real one.
class ConfigHome {
public:
    ConfigHome() : env_("XDG_CONFIG_HOME", dir_.path().c_str()) {}
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    mc::test::TempDir dir_;
    EnvOverride env_;
};

// Settings changed through it return to their old values at the end.
class SettingsOverride {
public:
    ~SettingsOverride() {
        for (auto& [key, value] : saved_) mc::Settings::instance().set(key, value);
    }
    void set(const std::string& key, const std::string& value) {
        if (!saved_.count(key)) saved_[key] = mc::Settings::instance().get(key);
        mc::Settings::instance().set<std::string>(key, value);
    }

private:
    std::map<std::string, json> saved_;
};

// A data folder, a key folder and an empty profile store.
struct AccountsTest : ::testing::Test {
    mc::test::TempDataDir data;
    ConfigHome config;
    SettingsOverride settings;
    mc::ProfileStore& store = mc::ProfileStore::instance();

    void SetUp() override {
        settings.set("mc_profile_id", "");
        settings.set("ms_client_id", "");
        store.load();
    }
    std::string profilesText() const {
        return mc::util::readFile(mc::paths::profilesFile()).value_or(std::string());
    }
    json profilesJson() const { return json::parse(profilesText()); }
};

// An offline profile with a name, not stored yet.
inline mc::Profile named(const std::string& name) {
    mc::Profile p;
    p.name = name;
    return p;
}

// A game-services token whose payload carries the Xbox user id.
inline std::string jwtWithXuid(const std::string& xuid) {
    auto b64url = [](const std::string& s) {
        std::string out = mc::util::base64Encode(s);
        for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
        while (!out.empty() && out.back() == '=') out.pop_back();
        return out;
    };
    return b64url(R"({"alg":"HS256"})") + "." + b64url(json{{"xuid", xuid}, {"pfd", 1}}.dump()) + ".c2ln";
}

// The fake services, every address setting pointing at them, and a chain that
// succeeds: user token, XSTS, game login, profile.
struct FakeServices {
    static constexpr const char* kMsAccess = "MSACCESS-7f3a9c1e";
    static constexpr const char* kMsRefresh = "MSREFRESH-2b8d4e6f";
    static constexpr const char* kUserToken = "XBLUSER-5c1d7e9a";
    static constexpr const char* kUserHash = "UHS-4242";
    static constexpr const char* kXstsToken = "XSTS-8e2f6a1b";
    static constexpr const char* kXuid = "2535400000000001";
    static constexpr const char* kUuid = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    static constexpr const char* kName = "Алёша_42";

    mc::test::FixtureServer srv;
    SettingsOverride settings;
    const std::string gameToken = jwtWithXuid(kXuid);

    FakeServices() {
        for (const char* key : {mc::auth::kMsOAuthSetting, mc::auth::kXboxUserAuthSetting, mc::auth::kXstsSetting,
                                mc::auth::kGameServicesSetting})
            settings.set(key, srv.baseUrl() + "/");
        srv.route("/user/authenticate", mc::test::FixtureRoute::json(userTokenAnswer()));
        srv.route("/xsts/authorize", mc::test::FixtureRoute::json(json{{"Token", kXstsToken}}.dump()));
        srv.route("/authentication/login_with_xbox",
                  mc::test::FixtureRoute::json(json{{"access_token", gameToken}, {"expires_in", 3600}}.dump()));
        srv.route("/minecraft/profile", mc::test::FixtureRoute::json(profileAnswer()));
    }

    static std::string userTokenAnswer() {
        return json{{"Token", kUserToken}, {"DisplayClaims", {{"xui", json::array({{{"uhs", kUserHash}}})}}}}.dump();
    }
    static std::string profileAnswer() {
        return json{{"id", kUuid},
                    {"name", kName},
                    {"skins", json::array({{{"id", "s1"}, {"state", "ACTIVE"}, {"variant", "SLIM"}}})}}
            .dump();
    }
    // Every secret the fake hands out, for "never in clear" checks.
    std::vector<std::string> secrets() const {
        return {kMsAccess, kMsRefresh, kUserToken, kXstsToken, gameToken};
    }
};

// Parses a form body into its fields (values percent-decoded).
inline std::map<std::string, std::string> formFields(const std::string& body) {
    std::map<std::string, std::string> out;
    for (const std::string& pair : mc::util::split(body, '&', true)) {
        auto eq = pair.find('=');
        std::string value = pair.substr(eq + 1), decoded;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '%' && i + 2 < value.size()) {
                decoded.push_back(static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                decoded.push_back(value[i]);
            }
        }
        out[pair.substr(0, eq)] = decoded;
    }
    return out;
}

} // namespace accounts_test
