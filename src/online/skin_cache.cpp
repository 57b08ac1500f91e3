#include "online/skin_cache.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "accounts/skin_decode.h"
#include "core/base/log.h"
#include "core/base/system.h"
#include "core/base/user_message.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/paths.h"
#include "core/net/http.h"
#include "online/backend_url.h"

namespace fs = std::filesystem;

namespace mc::skin {

namespace {

constexpr auto kFreshFor = std::chrono::hours(6);
constexpr int kRequestTimeoutSec = 10;
// Shorter answers are error pages, not skins.
constexpr std::size_t kMinSkinBytes = 100;
// A 64x64 skin is a few kilobytes; anything past this is not one.
constexpr std::uintmax_t kMaxSkinFileBytes = 1u << 20;

bool asciiAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::uint32_t bigEndian32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

} // namespace

bool isSkinPng(std::string_view bytes) {
    static constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
    if (bytes.size() > kMaxSkinFileBytes || !bytes.starts_with(kPngSignature))
        return false;
    std::vector<std::uint8_t> rgba;
    int w = 0, h = 0;
    return decodeSkinImage(bytes, rgba, w, h);
}

std::string skinCacheStem(const std::string& name) {
    const std::string safe = skinCacheSafeName(name);
    if (safe == name) return safe;
    // Dropped bytes would let names share a file ("Игрок" and "Гость" both
    // "player"): the digest of the whole name tells them apart. "~" never
    // occurs in a safe name, so no plain name can take one of these.
    return safe + "~" + hash::sha256Hex(name).substr(0, 16);
}

std::string skinCacheSafeName(const std::string& name) {
    std::string safe;
    for (unsigned char c : name)
        if (asciiAlnum(c) || c == '_' || c == '-')
            safe.push_back(static_cast<char>(c));
    return safe.empty() ? std::string("player") : safe;
}

fs::path fetchPlayerSkin(const std::string& name, bool cached) {
    const std::string stem = skinCacheStem(name);
    const std::string file = cached ? stem + "_default.png" : stem + "_" + std::to_string(util::nowMs()) + ".png";
    const fs::path path = paths::skinsDir() / util::utf8ToPath(file);

    bool haveCopy = false;
    if (cached) {
        std::error_code ec;
        const fs::file_status st = fs::status(path, ec);
        if (!ec && fs::exists(st)) {
            haveCopy = true;
            const auto written = fs::last_write_time(path, ec);
            // A time in the future counts as fresh.
            if (!ec && fs::file_time_type::clock::now() - written < kFreshFor)
                return path;
        }
    }

    const http::Response resp = http::get(backend::skinRawUrl(name), {}, kRequestTimeoutSec);
    // An error page sent with status 200 is neither a skin nor cached.
    if (resp.error.empty() && resp.status >= 200 && resp.status <= 299 && resp.body.size() >= kMinSkinBytes &&
        isSkinPng(resp.body)) {
        if (!util::writeFileAtomic(path, resp.body))
            log::warn("skin", "Could not write the skin cache file {}", util::pathToUtf8(path));
        return path;
    }
    log::info("skin", "No skin from the server for {} (HTTP {}{}{}, {} bytes)", name, resp.status,
              resp.error.empty() ? "" : ", ", resp.error, resp.body.size());
    if (haveCopy)
        return path;
    throw std::runtime_error(skinFailureText(name, resp));
}

std::string skinFailureText(const std::string& name, const http::Response& resp) {
    // Only an answer that says there is nothing is "not found"; a failed
    // request or a broken server knows nothing about the player.
    const bool answered = resp.error.empty();
    const bool success = resp.status >= 200 && resp.status <= 299;
    if (answered && (resp.status == 404 || resp.status == 204 || (success && resp.body.empty())))
        return "Скин игрока " + name + " не найден";
    const std::string why = success ? std::string("сервер прислал не изображение скина") : http::failureText(resp);
    return "Не удалось получить скин игрока " + name + ": " + why;
}

std::string validateSkinFile(const fs::path& file) {
    const std::string notPng = "Файл не является PNG";
    // Opened once: the header and the image checked are of one file.
    util::InputFile in = util::InputFile::open(file, util::kNoSizeBound);
    if (!in.ok())
        return in.error() == util::notRegularFile() ? notRegularFileText(util::pathToUtf8(file.filename())) : notPng;
    // Only the header is looked at, so only the header is read.
    const std::optional<std::string> header = in.readUpTo(24);
    if (!header || header->size() != 24)
        return notPng;
    const auto* head = reinterpret_cast<const unsigned char*>(header->data());
    if (head[1] != 'P' || head[2] != 'N' || head[3] != 'G')
        return notPng;
    const std::uint32_t w = bigEndian32(head + 16), h = bigEndian32(head + 20);
    if (w == 64 && (h == 32 || h == 64)) {
        // The header alone can lie: the whole image must decode.
        if (in.size() > kMaxSkinFileBytes || !in.rewind()) return "Файл скина повреждён";
        const std::optional<std::string> bytes = in.readUpTo(kMaxSkinFileBytes + 1);
        return bytes && bytes->size() <= kMaxSkinFileBytes && isSkinPng(*bytes) ? std::string() : "Файл скина повреждён";
    }
    return "Скин должен быть 64×64 или 64×32 (сейчас " + std::to_string(w) + "×" + std::to_string(h) + ")";
}

} // namespace mc::skin
