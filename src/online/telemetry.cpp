/*
 * Builds, encrypts and posts the presence ping. sendTelemetryPing checks the setting and the key
 * first, so a disabled or keyless run never reads the play statistics or touches the network; then
 * the JSON text is sealed and sent. The only state kept here is the override key behind its own
 * mutex, which the setter writes and each ping copies out.
 */
#include "online/telemetry.h"

#include <memory>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/files/settings.h"
#include "core/net/http_json.h"
#include "online/backend_url.h"
#include "online/machine_id.h"
#include "online/play_stats.h"
#include "online/telemetry_key.h"

namespace mc::backend {

using nlohmann::json;

namespace {

constexpr const char* kLauncherVersion = "2.0.0";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct KeyOverride {
    std::mutex mutex;
    std::optional<std::string> key;
};

KeyOverride& keyOverride() {
    // Never destroyed, so the mutex and the key stay usable for a ping that runs during static
    // destruction.
    static KeyOverride& k = *new KeyOverride;
    return k;
}

std::string pingKey() {
    KeyOverride& k = keyOverride();
    std::lock_guard lock(k.mutex);
    // Returned by value, so the caller holds no reference into the override once the lock is gone.
    // An override holding an empty string still wins over the built-in key and makes the ping
    // skip.
    return k.key ? *k.key : std::string(kBuiltInTelemetryKey);
}

} // namespace

void setTelemetryKeyForTesting(std::optional<std::string> key) {
    KeyOverride& k = keyOverride();
    std::lock_guard lock(k.mutex);
    k.key = std::move(key);
}

std::string telemetryPlaintext(const std::string& status) {
    std::lock_guard lock(playStatsMutex());
    const json& doc = loadPlayStats();
    const json plain{{"hwid", hwid()},
                     {"status", status},
                     {"version", kLauncherVersion},
                     {"minecraftVersion", statsText(doc, "lastVersion")},
                     {"assemblyName", statsText(doc, "lastAssembly")},
                     {"launcherTime", statsCounter(doc, "launcherTime")},
                     {"gameTime", statsCounter(doc, "gameTime")},
                     {"launcher", "native"}};
    // Invalid UTF-8 in a value becomes U+FFFD; the default handler would throw out of the ping.
    return plain.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> sealTelemetry(const std::string& plain, const std::string& key) {
    if (key.size() != 32) return std::nullopt;
    // Sized once for all three parts: 100 bytes of text give 128, with the nonce at 0-11, the
    // ciphertext at 12-111 and the tag at 112-127.
    std::string blob(kNonceSize + plain.size() + kTagSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    // A fresh non-deterministic source per ping; one byte from each 32-bit draw.
    std::random_device source;
    // GCM breaks when a nonce repeats under one key, so it is drawn anew for each call.
    for (std::size_t i = 0; i < kNonceSize; ++i) out[i] = static_cast<unsigned char>(source() & 0xFF);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    // The order matters: the cipher is chosen before the nonce length, the length is set before
    // key and nonce go in, and the tag exists only after the final step. GCM adds no padding, so
    // the ciphertext is as long as the text.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), out) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            out + kNonceSize + plain.size()) != 1)
        return std::nullopt;
    return blob;
}

void sendTelemetryPing(const std::string& status) {
    if (!Settings::instance().get<bool>("telemetry_enabled", true)) return;
    const std::string key = pingKey();
    if (key.empty()) {
        // Once per run: the App pings every half minute.
        static std::once_flag told;
        std::call_once(told, [] { log::debug("backend", "telemetry ping skipped: no key built in"); });
        return;
    }
    std::optional<std::string> blob = sealTelemetry(telemetryPlaintext(status), key);
    if (!blob) return;
    // The sealed bytes are arbitrary binary, which a JSON string cannot carry, hence base64.
    http::Response resp = http::postJson(baseUrl() + "/api/stats/ping",
                                         json{{"payload", util::base64Encode(*blob)}}, {}, 8);
    if (!resp.error.empty() || resp.status < 200 || resp.status > 299)
        log::debug("backend", "telemetry ping failed: {} {}", resp.status, resp.error);
}

} // namespace mc::backend
