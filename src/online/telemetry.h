#pragma once
// The presence ping: the play totals and the machine id as compact JSON,
// sealed with AES-256-GCM under the backend's ping key and posted as one
// base64 string. The key is a deployment value built in from the build
// option OLVANE_TELEMETRY_KEY; a build without it sends no ping.

#include <optional>
#include <string>

namespace mc::backend {

// Sends one ping ("online", "in_minecraft" or "offline") when the setting
// telemetry_enabled (default true) is on and a key is built in. Never throws;
// a failure leaves one DEBUG line.
void sendTelemetryPing(const std::string& status);

// The plain JSON text a ping would carry now. Takes the play-statistics mutex
// and, under it, the machine-id mutex.
std::string telemetryPlaintext(const std::string& status);

// Seals the text: nonce[12] | ciphertext | tag[16] with a 32-byte key; empty
// optional when the cipher reports an error or the key has the wrong size.
std::optional<std::string> sealTelemetry(const std::string& plain, const std::string& key);

// Replaces the built-in key for tests; nullopt returns to the built-in one.
void setTelemetryKeyForTesting(std::optional<std::string> key);

} // namespace mc::backend
