/*
 * Asks CurseForge for the classes of a pack's projects, batch by batch, and maps a class to an
 * instance folder. One failed batch throws, so a caller gets the answers of all batches or none.
 */
#include "mods/curse_classes.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "core/net/http_json.h"
#include "store/repository.h"

namespace mc::modpacks::detail {

namespace {
constexpr std::size_t kBatch = 50;
} // namespace

std::map<std::int64_t, std::int64_t> curseProjectClasses(const std::vector<std::int64_t>& projectIds,
                                                         const CancelToken* cancel) {
    // The set drops duplicates, so a project named twice is asked for once.
    const std::set<std::int64_t> distinct(projectIds.begin(), projectIds.end());
    const std::vector<std::int64_t> ids(distinct.begin(), distinct.end());
    std::map<std::int64_t, std::int64_t> out;
    for (std::size_t from = 0; from < ids.size(); from += kBatch) {
        // 120 ids go as 50, 50 and 20; an empty list sends no request.
        const std::size_t to = std::min(ids.size(), from + kBatch);
        const store::json body = {{"modIds", std::vector<std::int64_t>(ids.begin() + from, ids.begin() + to)}};
        const http::Response resp = store::cursePostJson(store::curseApi() + "/mods", body, 30);
        // Checked before the response is judged, so a request that failed because of a cancel ends
        // as cancelled and not as a CurseForge error.
        if (cancel) cancel->throwIfCancelled();
        if (!resp.error.empty() || resp.status < 200 || resp.status > 299)
            throw std::runtime_error("Не удалось получить сведения о проектах сборки с CurseForge: " +
                                     http::failureText(resp));
        const store::json answer = http::parseJson(resp);
        store::requireObject(answer);
        for (const auto& mod : store::arrayField(answer, "data")) {
            store::requireObject(mod);
            const auto cls = mod.find("classId");
            // the documentation allows a project without a class
            if (cls == mod.end() || cls->is_null()) continue;
            out[store::idField(mod, "id")] = store::idField(mod, "classId");
        }
    }
    return out;
}

std::string curseClassFolder(std::int64_t classId) {
    // The default also takes in kCurseWorldsClass, so callers must pick worlds out beforehand.
    switch (classId) {
    case kCurseResourcePacksClass: return "resourcepacks";
    case kCurseShaderPacksClass: return "shaderpacks";
    default: return "mods";
    }
}

} // namespace mc::modpacks::detail
