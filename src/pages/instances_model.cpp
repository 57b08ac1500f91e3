/*
 * Computes what the instances page shows and says, from plain values and with no drawing calls.
 * The search filters the list into copies, the grid turns a content width into columns and card
 * sizes, and the offset and height functions reuse that same grid so that cards and scroll area
 * agree. The rest builds texts, the blank form and export names. Only deletion reaches the store,
 * and it reports leftovers by throwing.
 */
#include "pages/instances_model.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/base/text.h"
#include "core/files/file_names.h"
#include "core/files/files.h"
#include "install/mod_loaders.h"
#include "instances/instance_store.h"

namespace mc::pages::instances {

std::vector<Instance> visible(const std::vector<Instance>& all, std::string_view search) {
    if (search.empty()) return all;
    std::vector<Instance> out;
    for (const Instance& i : all)
        if (util::containsIgnoreCase(i.name, search) || util::containsIgnoreCase(i.mcVersion, search)) out.push_back(i);
    return out;
}

// The column count is rounded down and kept at one or more, then the cards share what the gaps
// leave. At scale 1 a width of 1000 gives 3 columns and cards of (1000 - 28) / 3 = 324.
Grid grid(float availX, float scale) {
    Grid g;
    g.gap = 14 * scale;
    g.cardHeight = 150 * scale;
    g.columns = std::max(1, int(std::floor(availX / (300 * scale))));
    g.cardWidth = (availX - float(g.columns - 1) * g.gap) / float(g.columns);
    return g;
}

Offset cardOffset(const Grid& g, int i) {
    return {float(i % g.columns) * (g.cardWidth + g.gap), float(i / g.columns) * (g.cardHeight + g.gap)};
}

// Rows round up, so 7 cards in 3 columns take 3 rows. The gap under the last row is counted too.
float gridHeight(const Grid& g, int shown) {
    const int rows = (shown + g.columns - 1) / g.columns;
    return float(rows) * (g.cardHeight + g.gap);
}

Instance freshForm(const std::vector<std::string>& versionIds) {
    Instance form;
    if (!versionIds.empty()) form.mcVersion = versionIds.front();
    return form;
}

std::string sizeText(const std::optional<std::uint64_t>& bytes) { return bytes ? util::formatSize(*bytes) : "…"; }

std::string cloneName(const std::string& name) { return name + " (копия)"; }

std::string createdToast(const std::string& name) { return "Сборка «" + name + "» создана"; }

std::string deleteMessage(const std::string& name) {
    return "«" + name + "» будет удалена вместе с модами и мирами. Это действие необратимо.";
}

void deleteInstance(const std::string& id) {
    std::filesystem::path left;
    std::vector<std::filesystem::path> mounts;
    // Throws only if remove returned false and named a leftover path. Mounts, when there are some,
    // are named in place of that path.
    if (InstanceStore::instance().remove(id, &left, &mounts) || left.empty()) return;
    std::string text = "Не удалось удалить сборку полностью: ";
    if (mounts.empty()) throw std::runtime_error(text + util::pathToUtf8(left));
    std::vector<std::string> named;
    for (const auto& m : mounts) named.push_back(util::mountLeftText(m));
    throw std::runtime_error(text + util::join(named, "; "));
}

ExportTarget exportTarget(const std::string& instanceName, bool mrpack) {
    // a long name is shortened so that the suffix still fits in a name
    const std::string base = util::sanitizeFileName(instanceName);
    if (mrpack) return {"Экспорт .mrpack", util::fitName(base, ".mrpack"), "Modrinth", "*.mrpack"};
    return {"Экспорт сборки", util::fitName(base, ".zip"), "ZIP архив", "*.zip"};
}

} // namespace mc::pages::instances
