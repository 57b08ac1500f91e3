#pragma once
// Digests: SHA-1 (streaming), SHA-256, MD5 and the CurseForge fingerprint.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <openssl/sha.h>

namespace mc::hash {

// Streaming SHA-1; a plain value owning no resources.
struct Sha1 {
    SHA_CTX ctx;
    Sha1() { init(); }
    void init();
    void update(const void* data, std::size_t len);
    void transform(const unsigned char block[64]);
    std::array<unsigned char, 20> finish();
    std::string hexDigest();
};

std::string toHex(std::string_view bytes);
std::string toHex(const unsigned char* bytes, std::size_t len);
std::string sha1Hex(std::string_view bytes);
// Files larger than this are not hashed: no download or mod comes near it.
inline constexpr std::uint64_t kMaxHashedBytes = 16ull << 30;
// Digests of a file, opened as util::InputFile (a FIFO or device is refused at
// once, never waited on). Empty when it cannot be read whole; *why then says
// why (util::notRegularFile() for anything but a regular file).
std::optional<std::string> sha1File(const std::filesystem::path& p, std::error_code* why = nullptr);
std::optional<std::string> sha256File(const std::filesystem::path& p, std::error_code* why = nullptr);
std::string sha256Hex(std::string_view bytes);
std::array<unsigned char, 16> md5(std::string_view bytes);
std::string md5Hex(std::string_view bytes);
std::uint32_t curseFingerprint(std::string_view bytes);
std::optional<std::uint32_t> curseFingerprintFile(const std::filesystem::path& p);

} // namespace mc::hash
