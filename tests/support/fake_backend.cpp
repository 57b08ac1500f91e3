/*
 * Plays an HTTP backend for tests, keeping accounts, skins and networks in memory and answering
 * API calls in JSON. The constructor routes the listed paths on the fixture server to handle(),
 * which picks a branch by path; a skin upload adds a further route that serves the image. Tests
 * seed and inspect the same state through the public methods, and can put a route of their own on
 * a path with fail() and install the handler again with restore(). One mutex guards the state
 * between requests and test code. The helpers caller(), username() and findNetwork() take no lock
 * themselves and rely on handle() holding it.
 */
#include "support/fake_backend.h"

#include <algorithm>
#include <memory>

#include <openssl/evp.h>

#include "core/base/text.h"

namespace mc::test {

namespace {

// Added to paths when routes are installed and when the log is searched, so tests name paths
// without it; baseUrl() already includes it.
constexpr const char* kPrefix = "/olvane";

// The constructor installs just these, so a new branch in handle() also needs its path here to be
// reachable by default.
const char* const kApiPaths[] = {
    "/api/profile/login",      "/api/profile/register",   "/api/profile/me",
    "/api/profile/set_status", "/api/profile/set_nickname", "/api/skin/info",
    "/api/skin/upload",        "/api/skin/reset",         "/api/networks/my",
    "/api/networks/create",    "/api/networks/join",      "/api/networks/leave",
    "/api/networks/kick",      "/api/networks/transfer_admin", "/api/networks/update_max_members",
    "/api/user/roles",         "/api/update/channel",     "/api/stats/ping",
};

// Sets the status through the reference and returns the body, which lets handle() refuse a request
// in a single return statement.
nlohmann::json failure(int& status, int code, const std::string& error) {
    status = code;
    return {{"success", false}, {"error", error}};
}

bool sameName(const std::string& a, const std::string& b) { return util::toLower(a) == util::toLower(b); }

// A missing key and a value of another type both give an empty string, so {"login": 5} is refused
// just like a body without a login.
std::string bodyString(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

FakeBackend::FakeBackend() {
    for (const char* path : kApiPaths) install(path);
}

std::string FakeBackend::baseUrl() const { return srv.baseUrl() + kPrefix; }

std::vector<LoggedRequest> FakeBackend::requests(std::string_view path) const {
    return srv.requests(kPrefix + std::string(path));
}

std::vector<LoggedRequest> FakeBackend::requests() const { return srv.requests(); }

std::size_t FakeBackend::hits(std::string_view path) const { return srv.hits(kPrefix + std::string(path)); }

void FakeBackend::clearLog() { srv.clearLog(); }

void FakeBackend::fail(const std::string& path, FixtureRoute route) { srv.route(kPrefix + path, std::move(route)); }

void FakeBackend::restore(const std::string& path) { install(path); }

void FakeBackend::install(const std::string& path) {
    FixtureRoute r;
    // The path is captured by value because the handler outlives this call. The status stays 200
    // unless failure() changes it.
    r.handler = [this, path](const httplib::Request& req, httplib::Response& res) {
        int status = 200;
        nlohmann::json answer = handle(path, req, status);
        res.status = status;
        res.set_content(answer.dump(), "application/json");
    };
    srv.route(kPrefix + path, std::move(r));
}

// Unlike registration, this overwrites an account with the same login. The replacement gets a new
// token, so the old one no longer matches in caller(). The counter keeps tokens distinct.
FakeBackend::Account FakeBackend::addAccount(const std::string& login, const std::string& password,
                                             const std::string& nickname) {
    std::lock_guard lock(mutex);
    Account a{login, password, nickname, "tok-" + std::to_string(++tokenCounter) + "-" + util::randomUuid(), ""};
    accounts[login] = a;
    return a;
}

std::optional<FakeBackend::Account> FakeBackend::account(const std::string& login) const {
    std::lock_guard lock(mutex);
    auto it = accounts.find(login);
    if (it == accounts.end()) return std::nullopt;
    return it->second;
}

// Skins are keyed by the nickname as it was spelled at upload, so a lookup that ignores case has
// to scan the map.
std::optional<FakeBackend::Skin> FakeBackend::skin(const std::string& nickname) const {
    std::lock_guard lock(mutex);
    for (const auto& [name, s] : skins)
        if (sameName(name, nickname)) return s;
    return std::nullopt;
}

std::size_t FakeBackend::uploads() const {
    std::lock_guard lock(mutex);
    return uploadCount;
}

std::vector<FakeBackend::Network> FakeBackend::networks() const {
    std::lock_guard lock(mutex);
    return nets;
}

// The limit is checked when a network is created; networks that already exist stay even if they
// exceed a lowered limit.
void FakeBackend::setNetworkLimit(int limit) {
    std::lock_guard lock(mutex);
    networkLimit = limit;
}

void FakeBackend::setRoles(const std::string& hwid, Roles r) {
    std::lock_guard lock(mutex);
    roles[hwid] = r;
}

void FakeBackend::setChannel(const std::string& hwid, const std::string& channel) {
    std::lock_guard lock(mutex);
    channels[hwid] = channel;
}

// While this is empty, the network calls accept any non-empty hwid; once set, they require exactly
// this one.
void FakeBackend::expectHwid(const std::string& hwid) {
    std::lock_guard lock(mutex);
    wantedHwid = hwid;
}

std::vector<std::string> FakeBackend::pings() const {
    std::lock_guard lock(mutex);
    return openedPings;
}

std::size_t FakeBackend::badPings() const {
    std::lock_guard lock(mutex);
    return unopenedPings;
}

// Collects the current tokens, the account passwords and the network passwords. A network without
// a password adds nothing.
std::vector<std::string> FakeBackend::secrets() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [login, a] : accounts) {
        out.push_back(a.token);
        out.push_back(a.password);
    }
    for (const auto& n : nets)
        if (!n.password.empty()) out.push_back(n.password);
    return out;
}

// Decrypts base64 of a 12-byte nonce, the ciphertext and a 16-byte GCM tag. The nonce and tag make
// up the 28 bytes taken off: a 40-byte blob holds 12 bytes of ciphertext, with the tag at offset
// 24. Gives nullopt for a short blob, a key that is not 32 bytes, or data that fails
// authentication.
std::optional<std::string> FakeBackend::openPayload(const std::string& base64, std::string_view key) {
    const std::string blob = util::base64Decode(base64);
    if (blob.size() < 28 || key.size() != 32) return std::nullopt;
    const std::size_t n = blob.size() - 28;
    auto u = [](const char* p) { return reinterpret_cast<const unsigned char*>(p); };
    // The unique_ptr frees the context on every return path.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string plain(n, '\0');
    // A copy, because the ctrl call takes a non-const pointer and blob is const.
    std::string tag = blob.substr(12 + n);
    int len = 0;
    // The order matters: the cipher is chosen first, then the nonce length, then key and nonce are
    // loaded. The tag must be set before DecryptFinal, which is the step that verifies it. Until
    // that succeeds the decrypted bytes are unauthenticated, so plain is returned only afterwards.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key.data()), u(blob.data())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, u(blob.data() + 12),
                          static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1)
        return std::nullopt;
    return plain;
}

// The whole header value is compared with the token, so a "Bearer " prefix would not match. The
// result points into accounts and is meant for use while the mutex is held.
FakeBackend::Account* FakeBackend::caller(const httplib::Request& req) {
    if (!req.has_header("Authorization")) return nullptr;
    const std::string raw = req.get_header_value("Authorization");
    for (auto& [login, a] : accounts)
        if (a.token == raw) return &a;
    return nullptr;
}

// Networks record their admin and members under this name, so membership checks compare against it
// and not the login.
std::string FakeBackend::username(const Account& a) const { return a.nickname.empty() ? a.login : a.nickname; }

// The pointer goes into the nets vector, so adding or erasing a network can invalidate it.
FakeBackend::Network* FakeBackend::findNetwork(const std::string& id) {
    for (auto& n : nets)
        if (n.id == id) return &n;
    return nullptr;
}

// The handler looks the skin up on each request instead of capturing the image. A later upload
// under the same nickname is therefore served by the same route, and a reset turns it into a 404.
// It takes the mutex itself because it runs later, outside handle().
void FakeBackend::serveSkin(const std::string& nickname) {
    FixtureRoute r;
    r.handler = [this, nickname](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        auto it = skins.find(nickname);
        if (it == skins.end()) {
            res.status = 404;
            res.set_content("no skin", "text/plain");
            return;
        }
        res.set_content(it->second.png, "image/png");
    };
    srv.route(std::string(kPrefix) + "/api/skin/raw/" + nickname, std::move(r));
}

// The order of the branches sets what a request must bring. Machine id and skin queries come
// first, then the upload with its raw body, then calls that need a JSON object, then those that
// also need a token, and finally the network calls, which need a hwid too. The mutex is held
// throughout, so each request sees and changes the state as one step.
nlohmann::json FakeBackend::handle(const std::string& path, const httplib::Request& req, int& status) {
    using Json = nlohmann::json;
    std::lock_guard lock(mutex);

    // Queries with the machine id, no account.
    if (path == "/api/user/roles") {
        // Checking count() first keeps the [] operator from inserting an entry for an unknown
        // hwid, which gets default roles instead.
        Roles r = roles.count(req.get_param_value("hwid")) ? roles[req.get_param_value("hwid")] : Roles{};
        return {{"success", true}, {"is_developer", r.isDeveloper}, {"beta_access", r.betaAccess}};
    }
    if (path == "/api/update/channel") {
        auto it = channels.find(req.get_param_value("hwid"));
        return {{"success", true}, {"channel", it == channels.end() ? "stable" : it->second}};
    }
    if (path == "/api/skin/info") {
        const std::string name = req.get_param_value("name");
        bool has = std::any_of(skins.begin(), skins.end(), [&](const auto& s) { return sameName(s.first, name); });
        return {{"success", true}, {"has_skin", has}};
    }

    // Handled before the JSON parsing below, which would reject an image body.
    if (path == "/api/skin/upload") {
        Account* a = caller(req);
        if (!a) return failure(status, 401, "Unauthorized");
        if (a->nickname.empty()) return failure(status, 400, "Сначала задайте ник");
        // Searching backwards from position 0 can match only at the start, so this tests whether
        // the body begins with the PNG signature.
        if (req.get_header_value("Content-Type") != "image/png" || req.body.rfind("\x89PNG\r\n\x1a\n", 0) != 0)
            return failure(status, 400, "Ожидался PNG");
        // Another upload under the same nickname replaces the image and model, while uploadCount
        // still goes up.
        skins[a->nickname] = Skin{req.body, req.get_param_value("model")};
        ++uploadCount;
        serveSkin(a->nickname);
        return {{"success", true}};
    }

    // With exceptions turned off, broken text parses to a discarded value. That is not an object,
    // so the check below refuses it along with arrays and bare values. An empty body counts as {},
    // which lets calls without parameters through.
    Json body = Json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (!body.is_object()) return failure(status, 400, "Bad JSON");

    if (path == "/api/stats/ping") {
        // No account is needed here. Payloads that fail to open are counted apart, so a test can
        // tell them from the ones whose plain text is kept.
        std::optional<std::string> plain = openPayload(bodyString(body, "payload"), kTelemetryKey);
        if (!plain) {
            ++unopenedPings;
            return failure(status, 400, "Bad payload");
        }
        openedPings.push_back(*plain);
        return {{"success", true}};
    }

    if (path == "/api/profile/register" || path == "/api/profile/login") {
        const std::string login = bodyString(body, "login"), password = bodyString(body, "password");
        if (login.empty() || password.empty()) return failure(status, 400, "Введите логин и пароль");
        // Registration adds the account and then runs on into the login code, which finds it with
        // the same password and sends the same answer as a login.
        if (path == "/api/profile/register") {
            if (accounts.count(login)) return failure(status, 409, "Логин уже занят");
            accounts[login] =
                Account{login, password, "", "tok-" + std::to_string(++tokenCounter) + "-" + util::randomUuid(), ""};
        }
        auto it = accounts.find(login);
        if (it == accounts.end() || it->second.password != password)
            return failure(status, 401, "Неверный логин или пароль");
        const Account& a = it->second;
        // An unset nickname is sent as JSON null, not as an empty string.
        return {{"success", true},
                {"token", a.token},
                {"login", a.login},
                {"nickname", a.nickname.empty() ? Json() : Json(a.nickname)}};
    }

    // Everything below acts for the account that owns the token.
    Account* a = caller(req);
    if (!a) return failure(status, 401, "Unauthorized");

    if (path == "/api/profile/me") {
        return {{"success", true},
                {"login", a->login},
                {"nickname", a->nickname.empty() ? Json() : Json(a->nickname)},
                {"friends", Json::array()},
                {"incoming_requests", Json::array()},
                {"outgoing_requests", Json::array()}};
    }
    if (path == "/api/profile/set_status") {
        a->status = bodyString(body, "status");
        return {{"success", true}};
    }
    if (path == "/api/profile/set_nickname") {
        const std::string nick = bodyString(body, "nickname");
        if (nick.empty()) return failure(status, 400, "Пустой ник");
        // The caller's own account is skipped, so changing "Steve" to "steve" is allowed, while
        // another account holding either spelling causes a 409.
        for (const auto& [login, other] : accounts)
            if (login != a->login && sameName(other.nickname, nick)) return failure(status, 409, "Nickname taken");
        a->nickname = nick;
        return {{"success", true}, {"nickname", nick}};
    }
    if (path == "/api/skin/reset") {
        // Erasing a skin that does not exist does nothing and still reports success.
        skins.erase(a->nickname);
        return {{"success", true}};
    }

    // Networks: every body carries the machine id.
    const std::string hwid = bodyString(body, "hwid");
    if (hwid.empty() || (!wantedHwid.empty() && hwid != wantedHwid)) return failure(status, 400, "Bad hwid");
    const std::string me = username(*a);
    auto isMember = [&](const Network& n) { return std::find(n.members.begin(), n.members.end(), me) != n.members.end(); };

    if (path == "/api/networks/my") {
        // The flag must be present and boolean, but its value does not affect the list.
        if (!body.contains("is_beta_mode") || !body["is_beta_mode"].is_boolean()) return failure(status, 400, "is_beta_mode");
        Json list = Json::array();
        for (const auto& n : nets) {
            if (!isMember(n)) continue;
            Json members = Json::array();
            for (const auto& m : n.members) members.push_back({{"username", m}, {"is_beta", false}, {"is_dev", false}});
            // Ids are stored as strings and listed as numbers: the network created as "7" appears
            // here as 7. The conversion holds because create makes them with to_string from a
            // counter.
            list.push_back({{"id", std::stoi(n.id)},
                            {"name", n.name},
                            {"admin_username", n.admin},
                            {"is_admin", n.admin == me},
                            {"is_kcp", n.isKcp},
                            {"max_members", n.maxMembers},
                            {"members", members}});
        }
        return {{"success", true}, {"limit", networkLimit}, {"networks", list}};
    }
    if (path == "/api/networks/create") {
        const std::string name = bodyString(body, "name");
        if (name.empty() || !body.contains("max_members") || !body["max_members"].is_number_integer() ||
            !body.contains("is_kcp") || !body["is_kcp"].is_boolean() || !body.contains("is_beta_mode"))
            return failure(status, 400, "Bad request");
        for (const auto& n : nets)
            if (sameName(n.name, name)) return failure(status, 409, "Сеть с таким именем уже есть");
        // The limit covers networks the caller administers, not those merely joined. With a limit
        // of 2, an admin of two networks gets a 403 here but can still join others.
        auto owned = std::count_if(nets.begin(), nets.end(), [&](const Network& n) { return n.admin == me; });
        if (owned >= networkLimit) return failure(status, 403, "Достигнут лимит сетей");
        // The creator becomes both the admin and the first member, so a new network is never
        // empty.
        Network n{std::to_string(nextNetworkId++), name, bodyString(body, "password"), me,
                  body["is_kcp"].get<bool>(), body["max_members"].get<int>(), {me}};
        nets.push_back(n);
        return {{"success", true}, {"network_id", n.id}};
    }
    if (path == "/api/networks/join") {
        const std::string name = bodyString(body, "name");
        auto it = std::find_if(nets.begin(), nets.end(), [&](const Network& n) { return sameName(n.name, name); });
        if (it == nets.end()) return failure(status, 404, "Сеть не найдена");
        // The password is checked before membership, so even a member who joins again needs the
        // right one.
        if (it->password != bodyString(body, "password")) return failure(status, 403, "Неверный пароль");
        // Joining twice succeeds without adding a second entry, and works even when the network is
        // full.
        if (isMember(*it)) return {{"success", true}};
        if (static_cast<int>(it->members.size()) >= it->maxMembers) return failure(status, 403, "Сеть заполнена");
        it->members.push_back(me);
        return {{"success", true}};
    }

    // The rest name a network by its id, sent as a string.
    if (!body.contains("network_id") || !body["network_id"].is_string()) return failure(status, 400, "network_id");
    Network* n = findNetwork(body["network_id"].get<std::string>());
    // A caller outside the network gets the same answer as for an unknown id. Past this point me
    // is known to be in n->members.
    if (!n || !isMember(*n)) return failure(status, 404, "Сеть не найдена");

    if (path == "/api/networks/leave") {
        const bool force = body.value("force_delete", false);
        if (force && n->admin == me) {
            // Subtracting the data pointer turns n into an index for erase. After that n no longer
            // refers to this network, so the code returns at once.
            nets.erase(nets.begin() + (n - nets.data()));
            return {{"success", true}};
        }
        n->members.erase(std::find(n->members.begin(), n->members.end(), me));
        // The last member to leave takes the network along. Otherwise a departing admin is
        // followed by the first remaining member, the one who joined earliest: from {host, guest1,
        // guest2}, guest1 takes over when host leaves. Testing for empty first keeps front()
        // valid.
        if (n->members.empty()) nets.erase(nets.begin() + (n - nets.data()));
        else if (n->admin == me) n->admin = n->members.front();
        return {{"success", true}};
    }
    // Leaving is open to any member; the operations below are for the admin alone.
    if (n->admin != me) return failure(status, 403, "Только администратор сети");
    if (path == "/api/networks/kick") {
        const std::string who = bodyString(body, "username");
        auto it = std::find(n->members.begin(), n->members.end(), who);
        // The admin cannot kick themselves; giving up the network goes through leave or
        // transfer_admin.
        if (it == n->members.end() || who == me) return failure(status, 400, "Нет такого участника");
        n->members.erase(it);
        return {{"success", true}};
    }
    if (path == "/api/networks/transfer_admin") {
        const std::string who = bodyString(body, "new_admin");
        if (std::find(n->members.begin(), n->members.end(), who) == n->members.end())
            return failure(status, 400, "Нет такого участника");
        // The former admin stays on as an ordinary member.
        n->admin = who;
        return {{"success", true}};
    }
    if (path == "/api/networks/update_max_members") {
        if (!body.contains("max_members") || !body["max_members"].is_number_integer())
            return failure(status, 400, "max_members");
        const int max = body["max_members"].get<int>();
        // The current member count is the lower bound, so nobody is pushed out by a change. With 5
        // members, 5 to 100 are accepted while 4 and 101 are refused.
        if (max < static_cast<int>(n->members.size()) || max > 100) return failure(status, 400, "Недопустимый лимит");
        n->maxMembers = max;
        return {{"success", true}};
    }
    // Reached when the path has no branch above, which can happen if restore() is given a path
    // outside the list.
    return failure(status, 404, "Unknown");
}

} // namespace mc::test
