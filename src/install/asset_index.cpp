/*
 * Finds the asset index JSON of a resolved version, preferring the copy under assets/indexes to
 * the network. The cached text is read and hashed first; if it cannot be used and downloading is
 * allowed, the fetched body has to pass the status, checksum and parse steps before it is stored.
 * Failures surface as exceptions, so a returned value is parsed JSON.
 */
#include "install/asset_index.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/paths.h"
#include "core/net/http.h"
#include "install/safe_names.h"

namespace fs = std::filesystem;

namespace mc {

using nlohmann::json;

namespace {

constexpr int kIndexTimeoutSec = 60;

} // namespace

json ensureAssetIndex(const ResolvedVersion& version, bool allowDownload) {
    // Lower-cased for the comparison with the computed digests. Empty when the version names no
    // SHA-1, and then neither checksum comparison is made.
    const std::string expected = util::toLower(version.assetIndex.value("sha1", std::string()));
    if (!versions::isPlainFileName(version.assets))
        throw std::runtime_error("Недопустимое имя индекса ресурсов: " + version.assets);
    const fs::path path = paths::assetsDir() / "indexes" / util::utf8ToPath(version.assets + ".json");

    std::optional<std::string> cached = util::readFile(path);
    if (cached && (expected.empty() || hash::sha1Hex(*cached) == expected)) {
        if (std::optional<json> parsed = jsonutil::tryParse(*cached)) return std::move(*parsed);
    }

    if (allowDownload && version.assetIndex.contains("url")) {
        const std::string url = version.assetIndex.at("url").get<std::string>();
        http::Response resp = http::get(url, {}, kIndexTimeoutSec);
        if (!resp.error.empty() || resp.status < 200 || resp.status > 299) {
            const std::string reason = http::failureText(resp);
            // A cached index that differs from the version's checksum is not
            // used in place of the fresh one.
            throw std::runtime_error("Не удалось скачать индекс ресурсов: " + reason);
        }
        if (!expected.empty() && hash::sha1Hex(resp.body) != expected)
            throw std::runtime_error("Не удалось скачать индекс ресурсов: контрольная сумма не совпала");
        // Parsed before the write, so a body whose parsing throws leaves the stored file as it
        // was.
        json parsed = jsonutil::parse(resp.body);
        util::writeFileAtomic(path, resp.body);
        return parsed;
    }

    cached = util::readFile(path);
    if (!cached) throw std::runtime_error("Нет индекса ресурсов " + version.assets);
    return jsonutil::parse(*cached);
}

} // namespace mc
