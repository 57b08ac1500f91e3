#pragma once
// A stateful stand-in for the launcher's own backend on 127.0.0.1, under the
// path "/olvane" like the real one. It keeps accounts (unique logins and
// nicknames, raw-token "Authorization"), skins per nickname, a networks
// registry with admins and limits, roles and update channels per machine id,
// and opens the presence pings with the test key. Every request is recorded
// (method, path, query, headers, body); failures can be scripted per path.
//
//     mc::test::FakeBackend fake;
//     settings.set("server_url", fake.baseUrl());
//     ... fake.requests("/api/skin/upload") ... fake.skin("Steve") ...
//     fake.fail("/api/profile/me", mc::test::FixtureRoute::dropped());

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fixture_server.h"

namespace mc::test {

class FakeBackend {
public:
    // 32 ASCII characters: the test build's presence-ping key.
    static constexpr const char* kTelemetryKey = "olvane-test-telemetry-key-32byte";

    struct Account {
        std::string login;
        std::string password;
        std::string nickname;
        std::string token;
        std::string status;  // last set_status
    };
    struct Skin {
        std::string png;
        std::string model;  // "slim" or "classic" as uploaded
    };
    struct Network {
        std::string id;
        std::string name;
        std::string password;
        std::string admin;  // username of the administrator
        bool isKcp = false;
        int maxMembers = 6;
        std::vector<std::string> members;  // usernames, admin first
    };
    struct Roles {
        bool isDeveloper = false;
        bool betaAccess = false;
    };

    FakeBackend();

    // "http://127.0.0.1:<port>/olvane"
    std::string baseUrl() const;
    // Server root, for paths outside "/olvane".
    FixtureServer& server() { return srv; }

    // Paths are given without the "/olvane" prefix.
    std::vector<LoggedRequest> requests(std::string_view path) const;
    std::vector<LoggedRequest> requests() const;
    std::size_t hits(std::string_view path) const;
    void clearLog();

    // Answers the path with a fixed route (status, non-JSON body, delay,
    // dropped connection) until restore().
    void fail(const std::string& path, FixtureRoute route);
    void restore(const std::string& path);

    // State set-up and inspection.
    Account addAccount(const std::string& login, const std::string& password, const std::string& nickname = {});
    std::optional<Account> account(const std::string& login) const;
    std::optional<Skin> skin(const std::string& nickname) const;
    std::size_t uploads() const;
    std::vector<Network> networks() const;
    void setNetworkLimit(int limit);
    void setRoles(const std::string& hwid, Roles roles);
    void setChannel(const std::string& hwid, const std::string& channel);
    // Machine id the networks calls must carry; any non-empty one when unset.
    void expectHwid(const std::string& hwid);
    // Plain JSON texts of the pings opened so far; pings that did not open
    // are counted in badPings().
    std::vector<std::string> pings() const;
    std::size_t badPings() const;
    // Every token and password the fake knows, for "never in clear" checks.
    std::vector<std::string> secrets() const;

    // Opens a ping payload (base64 of nonce | ciphertext | tag) with the key.
    static std::optional<std::string> openPayload(const std::string& base64, std::string_view key);

private:
    using Json = nlohmann::json;
    void install(const std::string& path);
    Json handle(const std::string& path, const httplib::Request& req, int& status);
    // The account of the raw Authorization header; null when none matches.
    Account* caller(const httplib::Request& req);
    std::string username(const Account& a) const;
    Network* findNetwork(const std::string& id);
    void serveSkin(const std::string& nickname);

    mutable std::mutex mutex;
    std::map<std::string, Account> accounts;  // by login
    std::map<std::string, Skin> skins;        // by nickname as given
    std::size_t uploadCount = 0;
    std::vector<Network> nets;
    int nextNetworkId = 17;
    int networkLimit = 2;
    std::map<std::string, Roles> roles;
    std::map<std::string, std::string> channels;
    std::string wantedHwid;
    std::vector<std::string> openedPings;
    std::size_t unopenedPings = 0;
    int tokenCounter = 0;
    // last: stopped before the data its handlers read goes away
    FixtureServer srv;
};

} // namespace mc::test
