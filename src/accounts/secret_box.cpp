/*
 * Seals and opens credential strings for storage as text. protect gets the key through
 * loadOrCreateKey, so it may create one, while unprotect uses loadKey and only reads. Both hand
 * the key to a helper that runs the whole cipher sequence in one short-circuit chain, then wipe
 * their copy. Any failed step ends in an empty optional, never in partial output.
 */
#include "accounts/secret_box.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "accounts/secret_key.h"
#include "core/base/text.h"

namespace mc::secret {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::optional<std::string> seal(const Key& key, std::string_view plain) {
    // One buffer holds nonce, ciphertext and tag, since GCM ciphertext is as long as its
    // plaintext. 5 plain bytes need 12 + 5 + 16 = 33, which base64 turns into 44 characters after
    // the prefix.
    std::string out(kNonceSize + plain.size() + kTagSize, '\0');
    unsigned char* nonce = bytes(out);
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return std::nullopt;
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The order matters: cipher first, then nonce length, then key and nonce. The tag exists only
    // after the final call.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nonce + kNonceSize, &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), nonce + kNonceSize + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            nonce + kNonceSize + plain.size()) != 1)
        return std::nullopt;
    return std::string(kProtectedPrefix) + util::base64Encode(out);
}

std::optional<std::string> open(const Key& key, std::string_view sealed) {
    // Rejects input too short for nonce and tag, which also keeps the subtraction below from
    // wrapping around. Exactly 28 bytes means an empty text.
    if (sealed.size() < kNonceSize + kTagSize) return std::nullopt;
    const std::size_t textSize = sealed.size() - kNonceSize - kTagSize;
    const unsigned char* nonce = bytes(sealed);
    std::string tag(sealed.substr(kNonceSize + textSize));
    std::string out(textSize, '\0');
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The text lands in out before it is verified. Only the final call compares the tag, so out
    // may be returned only when that call yields 1.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), bytes(out), &len, nonce + kNonceSize, static_cast<int>(textSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), bytes(tag)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), bytes(out) + len, &len) != 1)
        return std::nullopt;
    return out;
}

} // namespace

bool isProtected(std::string_view stored) { return util::startsWith(stored, kProtectedPrefix); }

// Does not look for the prefix: a value protected twice is wrapped twice, and unprotect removes
// one layer per call.
std::optional<std::string> protect(std::string_view plain) {
    if (plain.empty()) return std::string();
    std::optional<Key> key = loadOrCreateKey();
    if (!key) return std::nullopt;
    std::optional<std::string> out = seal(*key, plain);
    OPENSSL_cleanse(key->data(), key->size());
    return out;
}

std::optional<std::string> unprotect(std::string_view stored) {
    if (!isProtected(stored)) return std::string(stored);
    std::optional<Key> key = loadKey();
    if (!key) return std::nullopt;
    std::optional<std::string> out = open(*key, util::base64Decode(stored.substr(kProtectedPrefix.size())));
    // Wipes the key whether or not opening succeeded, so there must be no return between loadKey's
    // success and this line.
    OPENSSL_cleanse(key->data(), key->size());
    return out;
}

} // namespace mc::secret
