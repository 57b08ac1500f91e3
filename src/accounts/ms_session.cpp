#include "accounts/ms_session.h"

#include <limits>
#include <string>

#include "accounts/ms_endpoints.h"
#include "accounts/profile_store.h"
#include "core/base/log.h"
#include "core/base/ownership.h"
#include "core/base/system.h"
#include "core/files/settings.h"

using nlohmann::json;

namespace mc::auth {

namespace {

// "exp" of the sign-in data in ms; 0 when missing or not a number. Values up to
// 99999999999 are seconds, as older sign-in data wrote them.
std::int64_t expiryMs(const json& meta) {
    if (!meta.is_object()) return 0;
    auto it = meta.find("exp");
    if (it == meta.end() || !it->is_number()) return 0;
    std::int64_t exp = 0;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        exp = u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    } else if (it->is_number_integer()) {
        exp = it->get<std::int64_t>();
    } else {
        const double d = it->get<double>();
        // Cut the fraction; clamp what the integer cannot hold.
        if (d >= 9.2e18) exp = kMax;
        else if (d <= -9.2e18) exp = std::numeric_limits<std::int64_t>::min();
        else exp = static_cast<std::int64_t>(d);
    }
    if (exp >= 1 && exp <= 99999999999) exp *= 1000;
    return exp;
}

bool hasAccessToken(const json& authData) {
    auto it = authData.find("access_token");
    return it != authData.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

} // namespace

Profile ensureFreshSession(const Profile& p) {
    if (p.type != "microsoft" || !p.authData.is_object()) return p;
    const json meta = p.authData.value("meta", json::object());
    // Compared without subtracting, so extreme stored values cannot overflow.
    // A session whose access token is gone (unreadable at rest) is renewed too.
    if (expiryMs(meta) > util::nowMs() + kRenewMarginMs && hasAccessToken(p.authData)) return p;

    log::info("auth", "Refreshing Microsoft session for {}", p.name);
    // The profile stays while its sign-in is renewed: its deletion waits or is refused.
    const own::Hold hold = own::tryTake({{own::profileKey(p.id), own::Use::Keep}}, "Обновление входа " + p.name);
    MsLoginResult r = refreshLogin(p.authData);

    json authData = makeAuthData(r);
    std::string oldClient = legacyClientId();
    if (meta.is_object()) {
        if (auto it = meta.find("client_id"); it != meta.end() && it->is_string()) oldClient = it->get<std::string>();
    }
    authData["meta"]["client_id"] = oldClient;
    // Only the sign-in data: what else changed meanwhile (a link, a skin) stays,
    // and a profile removed meanwhile is not brought back.
    return ProfileStore::instance().update(p.id, [&](Profile& stored) {
        stored.authData = std::move(authData);
        stored.uuid = r.uuid;
        if (!r.name.empty()) stored.name = r.name;
    });
}

Profile storeSignIn(const MsLoginResult& r) {
    Profile p;
    for (Profile& stored : ProfileStore::instance().list())
        if (stored.type == "microsoft" && stored.uuid == r.uuid) p = std::move(stored);
    p.type = "microsoft";
    p.name = r.name;
    p.uuid = r.uuid;
    p.authData = makeAuthData(r);
    Profile saved = ProfileStore::instance().upsert(std::move(p));
    Settings::instance().set<std::string>("mc_profile_id", saved.id);
    return saved;
}

} // namespace mc::auth
