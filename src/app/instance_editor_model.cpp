/*
 * Converts between the strings an instance record stores and the list positions a form works with.
 * Loader ids and labels are parallel lists, so one index serves both. Stored values become
 * positions for preselection; applyChoice takes the chosen positions back and writes game version,
 * loader and loader version into a record. copyEditedFields carries such values from one record to
 * another.
 */
#include "app/instance_editor_model.h"

#include <algorithm>

#include "app/loader_list.h"
#include "core/base/text.h"

namespace mc::common::editor {

const std::vector<std::string>& loaderIds() {
    static const std::vector<std::string> ids{"vanilla", "fabric", "quilt", "forge", "neoforge"};
    return ids;
}

const std::vector<std::string>& loaderLabels() {
    static const std::vector<std::string> labels{"Vanilla", "Fabric", "Quilt", "Forge", "NeoForge"};
    return labels;
}

int loaderIndexOf(const std::string& loaderType) {
    const auto& ids = loaderIds();
    const auto it = std::find(ids.begin(), ids.end(), loaderType);
    return it == ids.end() ? 0 : int(it - ids.begin());
}

std::string formKey(const Instance& instance, bool isNew) { return instance.id + (isNew ? "|c" : "|e"); }

std::string chosenVersion(const std::vector<std::string>& ids, int versionIndex, const std::string& current) {
    // An empty list or a position of -1 falls through to current, so a version already set
    // survives when there is nothing to pick from.
    if (versionIndex >= 0 && versionIndex < int(ids.size())) return ids[std::size_t(versionIndex)];
    return current;
}

int storedLoaderVersionIndex(const std::vector<std::string>& labels, const std::string& stored) {
    if (stored.empty()) return 0;
    int found = 0;
    for (std::size_t i = 1; i < labels.size(); ++i) {
        const std::string& label = labels[i];
        // The space check tells versions with a common start apart: stored 0.15.1 matches "0.15.1
        // (stable)" but not "0.15.11", where a 1 follows.
        if (label == stored || (label.size() > stored.size() && label.compare(0, stored.size(), stored) == 0 &&
                                label[stored.size()] == ' '))
            found = int(i);
    }
    return found;
}

bool formValid(const std::string& name, const std::string& chosenVersion) {
    return !util::trim(name).empty() && !chosenVersion.empty();
}

int ramSliderMaxGb(std::uint64_t totalBytes) {
    const auto gb = totalBytes / (1024ull * 1024 * 1024);
    // Whole GiB, rounded down: 15.9 gives 15, while 1 or 0 gives 2. The cap of 1048576 keeps the
    // conversion to int in range.
    return int(std::max<std::uint64_t>(2, std::min<std::uint64_t>(gb, 1u << 20)));
}

const char* ramSliderFormat(int gb) { return gb == 0 ? "Глобально" : "%d ГБ"; }

void applyChoice(Instance& instance, const Choice& choice, const std::vector<std::string>* labels, bool isNew) {
    instance.mcVersion = choice.gameVersion;
    // Read before loaderType is overwritten; afterwards the comparison below that keeps the
    // version would hold for every loader.
    const std::string previous = instance.loaderType;
    const auto& ids = loaderIds();
    const int loader = choice.loaderIndex >= 0 && choice.loaderIndex < int(ids.size()) ? choice.loaderIndex : 0;
    instance.loaderType = ids[std::size_t(loader)];
    if (instance.loaderType == "vanilla") {
        instance.loaderVersion.clear();
    } else if (labels && choice.loaderVersionIndex > 0 && choice.loaderVersionIndex < int(labels->size())) {
        instance.loaderVersion = loaderVersionOfLabel((*labels)[std::size_t(choice.loaderVersionIndex)]);
    } else if (!isNew && instance.loaderType == previous) {
        // kept: the list may not have arrived, or the stored version was not picked
    } else {
        // A version belongs to its loader: a fabric record switched to quilt at position 0 loses
        // its version, one staying on fabric keeps it.
        instance.loaderVersion.clear();
    }
}

void copyEditedFields(const Instance& form, Instance& stored) {
    stored.name = form.name;
    stored.mcVersion = form.mcVersion;
    stored.loaderType = form.loaderType;
    stored.loaderVersion = form.loaderVersion;
    stored.ramMb = form.ramMb;
    stored.jvmArgs = form.jvmArgs;
    stored.javaPath = form.javaPath;
}

} // namespace mc::common::editor
