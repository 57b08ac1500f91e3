/*
 * Signs a user in by device code: one request obtains a code to be entered on a web page, then a
 * loop asks the token service until the user has approved, refused or run out of time. The
 * DeviceCode returned by the first function carries everything the second needs, so they must be
 * called in that order. On approval the loop hands the Microsoft tokens to loginWithXbox and
 * returns its result. Cancelling works in both phases, by way of the job's current token in the
 * first and the token passed in for the second.
 */
#include "accounts/ms_device_code.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "accounts/ms_endpoints.h"
#include "accounts/redact.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/system.h"
#include "core/net/http_json.h"

using nlohmann::json;

namespace mc::auth {

namespace {

constexpr const char* kExpired = "Время ожидания входа истекло";

int intOr(const json& obj, const char* key, int def) {
    auto it = obj.find(key);
    if (it == obj.end()) return def;
    // Values are limited to a billion either way before the cast, since converting an out-of-range
    // double to int is undefined: 4e9 becomes 1000000000, and 5.9 becomes 5.
    if (it->is_number_float()) return static_cast<int>(std::clamp(it->get<double>(), -1e9, 1e9));
    // The unsigned test has to come first, because is_number_integer is also true for unsigned
    // values and a very large one would turn negative when read as int64.
    if (it->is_number_unsigned()) return static_cast<int>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1000000000));
    if (it->is_number_integer())
        return static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), -1000000000, 1000000000));
    return it->get<int>();
}

} // namespace

DeviceCode startDeviceCode() {
    http::Response resp = http::postForm(
        msOAuthHost() + "/oauth20_connect.srf",
        formEncode({{"client_id", clientId()}, {"scope", xboxScope()}, {"response_type", "device_code"}}));
    // Closing the dialog cancels the job, which stops this request: that ends
    // the sign-in as cancelled, not as a failure to start it.
    if (const CancelToken* cancel = currentCancelToken()) cancel->throwIfCancelled();
    if (!resp.error.empty() || resp.status < 200 || resp.status > 299) {
        const std::string reason = http::failureText(resp);
        throw std::runtime_error("Microsoft: не удалось начать вход (" + reason + ")");
    }
    try {
        json j = http::parseJson(resp);
        DeviceCode code;
        code.userCode = j.value("user_code", std::string());
        code.deviceCode = j.value("device_code", std::string());
        code.verificationUri = j.value("verification_uri", std::string(kMicrosoftLinkPage));
        // An answer without these fields means polling every 5 seconds for up to 900 seconds.
        code.interval = intOr(j, "interval", 5);
        code.expiresIn = intOr(j, "expires_in", 900);
        log::info("auth", "Device code issued; polling every {} s for up to {} s", code.interval, code.expiresIn);
        return code;
    } catch (const json::exception& e) {
        throw unexpectedAnswer(e);
    }
}

// Blocks until sign-in completes or throws. The lifetime is counted from this call, so it should
// follow startDeviceCode promptly. A null cancel or an empty sleep is allowed: there is then no
// cancelling, or a real sleep.
MsLoginResult pollDeviceCode(DeviceCode& code, const CancelToken* cancel, const SleepFn& sleep) {
    const std::int64_t deadline = util::nowMs() + static_cast<std::int64_t>(code.expiresIn) * 1000;
    // never longer than the code lives: a larger interval is no reason to wait past it
    const std::int64_t longest = std::max<std::int64_t>(code.expiresIn, 2);
    // The floor of 2 in longest keeps the clamp's bounds in order even when expiresIn is 0 or
    // negative. With a lifetime of 900, an interval of 0 becomes 2, 5 stays 5 and 2000 becomes
    // 900.
    std::int64_t waitSec = std::clamp<std::int64_t>(code.interval, 2, longest);
    const std::string client = clientId();

    for (;;) {
        if (util::nowMs() >= deadline) throw std::runtime_error(kExpired);
        // The wait is cut into tenths of a second so that a cancel is noticed quickly: 5 seconds
        // are 50 steps, each with its own check.
        for (std::int64_t step = 0; step < waitSec * 10; ++step) {
            if (cancel) cancel->throwIfCancelled();
            if (sleep) sleep(100);
            else std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }

        http::Response resp = http::postForm(msOAuthHost() + "/oauth20_token.srf",
                                             formEncode({{"client_id", client},
                                                         {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                                         {"device_code", code.deviceCode}}),
                                             {}, true);
        // The HTTP status is not checked, because the service reports a pending approval as an
        // error status with a JSON body; the body decides.
        std::optional<json> parsed = jsonutil::tryParse(resp.body);
        // Unreachable service or an unreadable answer: keep polling until the deadline.
        if (!parsed || !parsed->is_object()) continue;
        json answer = std::move(*parsed);

        std::string error;
        try {
            if (answer.contains("access_token")) {
                std::string access = answer["access_token"].get<std::string>();
                std::string refresh = answer.value("refresh_token", std::string());
                log::info("auth", "Microsoft sign-in approved");
                // Errors thrown by the Xbox chain are runtime errors, so the JSON handler below
                // does not catch them and they reach the caller with their own text.
                return loginWithXbox(access, refresh);
            }
            error = answer.value("error", std::string());
        } catch (const json::exception& e) {
            throw unexpectedAnswer(e);
        }

        if (error == "authorization_pending") continue;
        if (error == "slow_down") {
            // The slower pace lasts for the rest of the polling and grows with each request to
            // slow down: 5, 10, 15 seconds, up to longest.
            waitSec = std::min(waitSec + 5, longest);
            log::info("auth", "Asked to slow down; polling every {} s", waitSec);
            continue;
        }
        if (error == "authorization_declined") throw std::runtime_error("Вход отклонён пользователем");
        if (error == "expired_token" || error == "bad_verification_code") throw std::runtime_error(kExpired);

        // The user gets the description if there is one, otherwise the bare error code; the log
        // gets only the code. Both are redacted in case the service echoes the device or user
        // code.
        std::string description = error;
        if (auto it = answer.find("error_description"); it != answer.end() && it->is_string())
            description = it->get<std::string>();
        log::warn("auth", "Microsoft sign-in failed: {}",
                  error.empty() ? std::string("no error code") : redactSecrets(error, {code.deviceCode, code.userCode}));
        throw std::runtime_error("Microsoft: " + redactSecrets(description, {code.deviceCode, code.userCode}));
    }
}

} // namespace mc::auth
