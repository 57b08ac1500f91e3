#pragma once
// Protection of credentials at rest: AES-256-GCM under the per-user key of
// secret_key.h. A protected value is "enc1:" + base64(nonce[12] | ciphertext | tag[16]),
// with a fresh random nonce for every value.

#include <optional>
#include <string>
#include <string_view>

namespace mc::secret {

inline constexpr std::string_view kProtectedPrefix = "enc1:";

// Whether a stored value is in the protected form (whether or not it opens).
bool isProtected(std::string_view stored);

// The protected form of a value; the empty value stays empty. Makes the key on
// first use. Empty optional when no key can be had: the caller must then not
// store the value at all.
std::optional<std::string> protect(std::string_view plain);

// The plain value of a stored one. A value not in the protected form (written
// before protection) comes back unchanged. Empty optional when it is protected
// but cannot be opened: key missing or changed, or the value damaged.
std::optional<std::string> unprotect(std::string_view stored);

} // namespace mc::secret
