#pragma once
// Shared set-up of the backend-client tests: a fresh data folder with its own
// settings file, a private key folder, an empty profile store, and the fake
// backend with server_url pointing at it.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/accounts_test_util.h"
#include "accounts/profile_store.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "core/net/http.h"
#include "support/fake_backend.h"
#include "support/test_env.h"

namespace online_test {

using nlohmann::json;

// A response as the HTTP client hands it over.
inline mc::http::Response answer(int status, std::string body, std::string error = {}) {
    mc::http::Response r;
    r.status = status;
    r.body = std::move(body);
    r.error = std::move(error);
    return r;
}

// Settings changed through it return to their old values at the end.
class SettingsScope {
public:
    ~SettingsScope() {
        for (auto& [key, value] : saved_) mc::Settings::instance().set(key, value);
    }
    void set(const std::string& key, json value) {
        if (!saved_.count(key)) saved_[key] = mc::Settings::instance().get(key);
        mc::Settings::instance().set(key, std::move(value));
    }

private:
    std::map<std::string, json> saved_;
};

struct OnlineTest : ::testing::Test {
    mc::test::TempDataDir data;
    accounts_test::ConfigHome config;
    SettingsScope settings;
    mc::ProfileStore& store = mc::ProfileStore::instance();

    void SetUp() override {
        for (const char* key : {"server_url", "profile_token", "mc_profile_id", "telemetry_enabled",
                                "beta_tester_mode_enabled"})
            settings.set(key, nullptr);
        mc::Settings::instance().load(data / "launcher_settings.json");
        store.load();
    }

    std::string settingsText() const {
        return mc::util::readFile(data / "launcher_settings.json").value_or(std::string());
    }
    std::string storedSetting(const std::string& key) const {
        json v = mc::Settings::instance().get(key);
        return v.is_string() ? v.get<std::string>() : std::string();
    }
    mc::Profile addProfile(const std::string& name, const std::string& type = "offline") {
        mc::Profile p;
        p.name = name;
        p.type = type;
        return store.upsert(p);
    }
};

// With the fake backend behind server_url.
struct BackendTest : OnlineTest {
    mc::test::FakeBackend fake;

    void SetUp() override {
        OnlineTest::SetUp();
        settings.set("server_url", fake.baseUrl() + "/");
    }
};

} // namespace online_test
