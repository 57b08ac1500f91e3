/*
 * Turns each network action into a JSON POST and each answer into plain records. An action fills a
 * body and hands it to netRequest, which adds the machine id, sends it and folds transport errors,
 * unreadable answers and refusals into one NetResult. myNetworks goes a step further and converts
 * the answer through parseNetworks, whose helpers throw on a wrong shape, and it turns such a
 * throw into an error text. No state is kept here between calls.
 */
#include "online/networks.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <limits>

#include "core/files/settings.h"
#include "online/backend.h"
#include "online/machine_id.h"

namespace mc::backend {

using nlohmann::json;

namespace {

// Any JSON number or boolean as a 32-bit integer (fractions cut off, out of
// range clamped); anything else is a type error.
std::int32_t lenientInt(const json& v) {
    // Both bounds fit a double exactly, so clamping before the cast keeps the cast defined: 3e9
    // gives 2147483647 and -7.9 gives -7.
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_float()) {
        double d = v.get<double>();
        // NaN passes through clamp unchanged and has no defined integer conversion, so it is
        // caught first.
        if (std::isnan(d)) return 0;
        return static_cast<std::int32_t>(std::trunc(std::clamp(d, lo, hi)));
    }
    // The library counts unsigned numbers as integers too, so this test must precede the signed
    // one; otherwise a value above the int64 range would turn negative and clamp to the minimum.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(hi) ? std::numeric_limits<std::int32_t>::max()
                                                   : static_cast<std::int32_t>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(i, static_cast<std::int64_t>(lo),
                                                                  static_cast<std::int64_t>(hi)));
    }
    // The library's own error, as any other wrong kind of value gives.
    return v.get<std::int32_t>();
}

// Only a missing key gives def. A key that is present with null or text reaches lenientInt and
// throws.
std::int32_t intOr(const json& obj, const char* key, std::int32_t def) {
    auto it = obj.find(key);
    return it == obj.end() ? def : lenientInt(*it);
}

Network networkOf(const json& e) {
    if (!e.is_object()) throw std::runtime_error("network is not an object");
    Network n;
    const json& id = e.at("id");
    // An id sent as 12 becomes "12"; a missing id has already thrown in at().
    n.id = id.is_string() ? id.get<std::string>() : std::to_string(lenientInt(id));
    n.name = e.value("name", std::string());
    n.adminUsername = e.value("admin_username", std::string());
    n.isAdmin = e.value("is_admin", false);
    n.isKcp = e.value("is_kcp", false);
    n.maxMembers = intOr(e, "max_members", 6);
    // A null list iterates as empty, while a plain value iterates once as itself, so "members": 5
    // ends in the throw below.
    for (const json& m : e.value("members", json::array())) {
        if (!m.is_object()) throw std::runtime_error("member is not an object");
        n.members.push_back({m.value("username", std::string()), m.value("is_beta", false), m.value("is_dev", false)});
    }
    return n;
}

// Read anew for each request, so a changed setting counts from the next call on.
bool betaMode() { return Settings::instance().get<bool>("beta_tester_mode_enabled", false); }

} // namespace

// A missing "networks" key means an empty list. One malformed record throws and fails the whole
// answer, so no partial list is returned.
std::vector<Network> parseNetworks(const json& answer) {
    std::vector<Network> out;
    const json list = answer.value("networks", json::array());
    if (!list.is_array()) throw std::runtime_error("networks is not a list");
    for (const json& e : list) out.push_back(networkOf(e));
    return out;
}

NetResult netRequest(const std::string& path, json& body) {
    NetResult r;
    body["hwid"] = hwid();
    // the account's token, and for create and join the network's password
    http::Response resp = sendJson(baseUrl() + path, body, authHeaders(), 15, true);
    try {
        // Stored before the shape check, so an answer that is valid JSON but no object is still in
        // data for the caller.
        r.data = parseBody(resp);
        if (!r.data.is_object()) throw std::runtime_error("not an object");
        const bool answered = resp.error.empty() && resp.status >= 200 && resp.status <= 299;
        // The server's own "success" outranks the status: a 200 with false is a failure, and the
        // status decides only when the key is absent.
        r.ok = r.data.value("success", answered);
        r.error = r.data.value("error", r.ok ? std::string() : httpStatusText(resp.status));
    } catch (const std::exception&) {
        // Reset because r.ok may already be true when reading "error" throws on a value that is
        // not text.
        r.ok = false;
        r.error = resp.error.empty() ? unavailableText(resp.status) : resp.error;
    }
    return r;
}

std::vector<Network> myNetworks(std::string* errorOut, std::int32_t* limitOut) {
    json body{{"is_beta_mode", betaMode()}};
    NetResult r = netRequest("/api/networks/my", body);
    if (!r.ok) {
        if (errorOut) *errorOut = r.error;
        return {};
    }
    // An answer of the wrong shape is the server's failure, reported like one:
    // the page polls this from a pool worker.
    try {
        // Both conversions finish before limitOut is written, so a malformed list leaves the
        // caller's value untouched.
        std::int32_t limit = intOr(r.data, "limit", 2);
        std::vector<Network> list = parseNetworks(r.data);
        if (limitOut) *limitOut = limit;
        return list;
    } catch (const std::exception&) {
        if (errorOut) *errorOut = kBadNetworkList;
        return {};
    }
}

NetResult createNetwork(const std::string& name, const std::string& password, std::int32_t maxMembers, bool isKcp) {
    json body{{"name", name},
              {"password", password},
              {"max_members", maxMembers},
              {"is_kcp", isKcp},
              {"is_beta_mode", betaMode()}};
    return netRequest("/api/networks/create", body);
}

NetResult joinNetwork(const std::string& name, const std::string& password) {
    json body{{"name", name}, {"password", password}};
    return netRequest("/api/networks/join", body);
}

NetResult leaveNetwork(const std::string& networkId, bool forceDelete) {
    json body{{"network_id", networkId}, {"force_delete", forceDelete}};
    return netRequest("/api/networks/leave", body);
}

NetResult kickMember(const std::string& networkId, const std::string& username) {
    json body{{"network_id", networkId}, {"username", username}};
    return netRequest("/api/networks/kick", body);
}

NetResult transferAdmin(const std::string& networkId, const std::string& newAdmin) {
    json body{{"network_id", networkId}, {"new_admin", newAdmin}};
    return netRequest("/api/networks/transfer_admin", body);
}

NetResult updateMaxMembers(const std::string& networkId, std::int32_t maxMembers) {
    json body{{"network_id", networkId}, {"max_members", maxMembers}};
    return netRequest("/api/networks/update_max_members", body);
}

} // namespace mc::backend
