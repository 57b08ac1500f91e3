/*
 * Asks the backend about this machine id and turns a failed query into the default answer. Both
 * queries go through answerOf, which reduces them to an object or null. The channel is also stored
 * under a mutex, so updateChannel can answer without a request.
 */
#include "online/roles.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/net/http.h"
#include "online/backend_url.h"
#include "online/machine_id.h"

namespace mc::backend {

using nlohmann::json;

namespace {

struct StoredChannel {
    std::mutex mutex;
    std::string channel;
};

StoredChannel& storedChannel() {
    static StoredChannel& s = *new StoredChannel;
    return s;
}

// The answer's object, or null for a failed query or an unreadable body.
json answerOf(const std::string& path) {
    http::Response resp = http::get(baseUrl() + path + "?hwid=" + util::urlEncode(hwid()), {}, 8);
    if (!resp.error.empty() || resp.status < 200 || resp.status > 299) return nullptr;
    std::optional<json> j = jsonutil::tryParse(resp.body);
    return j && j->is_object() ? *j : json();
}

} // namespace

Roles fetchRoles() {
    json j = answerOf("/api/user/roles");
    if (j.is_null()) return {};
    try {
        // A single field of the wrong kind throws and drops both roles, so a half-read answer
        // grants nothing.
        return Roles{j.value("is_developer", false), j.value("beta_access", false)};
    } catch (const json::exception&) {
        return {};
    }
}

std::string fetchUpdateChannel() {
    std::string channel = "stable";
    json j = answerOf("/api/update/channel");
    if (!j.is_null()) {
        try {
            channel = j.value("channel", std::string("stable"));
        } catch (const json::exception&) {
            channel = "stable";
        }
    }
    // Locked only after the request is over, so updateChannel never waits for the network.
    StoredChannel& s = storedChannel();
    std::lock_guard lock(s.mutex);
    s.channel = channel;
    return channel;
}

std::string updateChannel() {
    StoredChannel& s = storedChannel();
    std::lock_guard lock(s.mutex);
    return s.channel.empty() ? std::string("stable") : s.channel;
}

} // namespace mc::backend
