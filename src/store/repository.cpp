/*
 * Supplies the addresses, headers and CurseForge transfers for repository requests, and reads
 * fields out of the JSON answers. The CurseForge calls take their headers from one function and
 * refuse to send anything when its key is empty. GET retries and throws, while POST makes one
 * attempt and hands back the response. The numeric readers share one lookup that decides between
 * throwing and treating a value as absent; they differ in how they convert the number and treat
 * negatives.
 */
#include "store/repository.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/base/log.h"
#include "core/base/user_message.h"
#include "core/files/settings.h"
#include "core/files/util.h"
#include "core/net/http.h"
#include "core/net/services.h"
#include "store/types.h"

namespace mc::store {

namespace {

const char* const kNoKey = kNoCurseKeyText;

// Redirects are not followed for CurseForge, so a 3xx answer arrives here and counts as a failure.
bool isSuccess(int status) {
    return status >= 200 && status <= 299;
}

// The range starts after the space (0x20), so inner blanks, line breaks and control characters are
// refused; an empty string passes.
bool isPrintableAscii(std::string_view s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

} // namespace

std::string modrinthApi() { return services::baseAddress("service_modrinth_api", "https://api.modrinth.com/v2"); }
std::string modrinthWeb() { return services::baseAddress("service_modrinth_web", "https://modrinth.com") + "/"; }
std::string curseApi() { return services::baseAddress("service_curseforge_api", "https://api.curseforge.com/v1"); }
std::string curseCdn() { return services::baseAddress("service_curseforge_cdn", "https://edge.forgecdn.net"); }
std::string curseCdnFallback() {
    return services::baseAddress("service_curseforge_cdn2", "https://mediafilez.forgecdn.net");
}
std::string translateApi() { return services::baseAddress("service_translate", "https://translate.googleapis.com"); }

http::Headers modrinthHeaders() {
    return {{"Accept", "application/json"}};
}

// The setting wins over the environment, which is read only when the trimmed setting is empty. A
// malformed setting therefore yields no key, even if the variable holds a good one.
std::string curseApiKey() {
    std::string key = util::trim(Settings::instance().get<std::string>(kCurseKeySetting, ""));
    if (key.empty()) {
        const char* env = std::getenv(kCurseKeyEnv);
        if (env) key = util::trim(env);
    }
    if (!isPrintableAscii(key)) return {};
    return key;
}

// The key must stay the last entry: both CurseForge calls look at back() to learn whether one is
// configured.
http::Headers curseHeaders() {
    return {{"Accept", "application/json"}, {"x-api-key", curseApiKey()}};
}

// Plain division without zero padding: id 1234005 gives "/files/1234/5/<name>".
std::string curseCdnPath(std::int64_t fileId, const std::string& fileName) {
    return "/files/" + std::to_string(fileId / 1000) + "/" + std::to_string(fileId % 1000) + "/" +
           util::urlEncode(fileName);
}

// The digits are returned as text and never converted, so leading zeros survive; more than 19
// digits are refused.
std::string curseNumericId(const std::string& projectId) {
    std::string n = stripCursePrefix(projectId);
    bool digits = !n.empty() && n.size() <= 19;
    for (char c : n)
        if (c < '0' || c > '9') digits = false;
    if (!digits) throw std::runtime_error("Некорректный идентификатор проекта CurseForge: " + projectId);
    return n;
}

json curseGetJson(const std::string& url, int retries) {
    http::Headers headers = curseHeaders();
    if (headers.back().second.empty()) throw std::runtime_error(kNoKey);
    std::string failure;
    int status = 0;
    // With retries = 2 this makes three attempts. Each one overwrites failure and status, so the
    // final error describes the last attempt.
    for (int k = 1; k <= retries + 1; ++k) {
        http::Request r;
        r.url = url;
        r.headers = headers;
        r.timeout = 30;
        r.followRedirects = false;
        http::Response resp = http::request(r);
        // Comes before the failure handling, so that a cancelled request leaves the loop instead
        // of being retried.
        http::throwIfCancelled(resp);
        status = resp.status;
        if (!resp.error.empty()) {
            failure = resp.error;
        } else if (isSuccess(resp.status)) {
            try {
                return http::parseJson(resp);
            } catch (const std::exception& e) {
                log::debug("store", "{}: {}", http::redactUrl(url), e.what());
                // A broken body is retried like a failed transfer. If it was the last attempt, the
                // HttpError carries the 2xx status.
                failure = "Сервер прислал повреждённые данные";
            }
        } else {
            failure = httpStatusMessage(resp.status);
        }
        int s = resp.status;
        // Asking again would not change these answers. Other statuses, 429 and 5xx among them, use
        // up the retries.
        if (resp.error.empty() && (s == 400 || s == 401 || s == 403 || s == 404)) break;
        // The pause grows by attempt, 400 ms and then 800 ms; none follows the last one.
        if (k <= retries) std::this_thread::sleep_for(std::chrono::milliseconds(400 * k));
    }
    throw HttpError(failure + " (" + http::redactUrl(url) + ")", status);
}

http::Response cursePostJson(const std::string& url, const json& body, int timeoutSec) {
    http::Request r;
    r.url = url;
    r.method = "POST";
    r.headers = curseHeaders();
    // Must run before Content-Type is appended, while the key is still the last header.
    if (r.headers.back().second.empty()) {
        http::Response none;
        none.error = kNoKey;
        return none;
    }
    r.body = body.dump();
    r.headers.emplace_back("Content-Type", "application/json");
    r.timeout = timeoutSec;
    r.followRedirects = false;
    return http::request(r);
}

// The result refers into obj or to the static empty array, so obj must outlive its use.
const json& arrayField(const json& obj, std::string_view key) {
    static const json empty = json::array();
    if (obj.is_object()) {
        auto it = obj.find(key);
        if (it != obj.end() && it->is_array()) return *it;
    }
    return empty;
}

namespace detail {
// The pointer refers into obj. In strict mode a non-object throws inside requireObject, so the
// null return after it serves lenient reads only.
const json* numberAt(const json& obj, std::string_view key, bool strict) {
    if (!obj.is_object()) {
        if (strict) requireObject(obj);
        return nullptr;
    }
    auto it = obj.find(key);
    if (it == obj.end()) return nullptr;
    if (it->is_number()) return &*it;
    if (strict)
        throw json::type_error::create(302, "\"" + std::string(key) + "\" must be a number, but is " +
                                                std::string(it->type_name()), &*it);
    return nullptr;
}
} // namespace detail

std::int64_t countField(const json& obj, std::string_view key, bool strict) {
    const json* v = detail::numberAt(obj, key, strict);
    const std::int64_t n = v ? jsonutil::number<std::int64_t>(*v).value_or(0) : 0;
    return n > 0 ? n : 0;
}

// Unlike countField, a fraction is not cut: 12.5 gives 0 here and 12 there.
std::int64_t sizeField(const json& obj, std::string_view key, bool strict) {
    const json* v = detail::numberAt(obj, key, strict);
    const std::int64_t n = v ? jsonutil::wholeNumber<std::int64_t>(*v).value_or(0) : 0;
    return n > 0 ? n : 0;
}

// Negative codes are kept, and the read is always strict.
std::int64_t codeField(const json& obj, std::string_view key) {
    const json* v = detail::numberAt(obj, key, true);
    return v ? jsonutil::number<std::int64_t>(*v).value_or(0) : 0;
}

std::string stringField(const json& obj, std::string_view key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// value() throws on anything but an object, so it is called just for that error and its result is
// dropped.
void requireObject(const json& j) {
    if (!j.is_object()) (void)j.value("", 0);
}

} // namespace mc::store
