#include "online/machine_id.h"

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/paths.h"

namespace mc::backend {

namespace {

struct MachineId {
    std::mutex mutex;
    std::filesystem::path folder;  // the data folder the id belongs to
    std::string id;
};

MachineId& machineId() {
    static MachineId& m = *new MachineId;  // never destroyed: detached threads may ask at exit
    return m;
}

// The non-empty string under "hwid", else empty; never throws.
std::string readId(const std::filesystem::path& file) {
    std::optional<std::string> text = util::readFile(file);
    if (!text) return {};
    std::optional<nlohmann::json> j = jsonutil::tryParse(*text);
    if (!j || !j->is_object()) return {};
    auto it = j->find("hwid");
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::string hwid() {
    MachineId& m = machineId();
    std::lock_guard lock(m.mutex);
    const std::filesystem::path folder = paths::dataDir();
    if (!m.id.empty() && m.folder == folder) return m.id;
    m.folder = folder;
    m.id = readId(folder / "hwid.json");
    if (m.id.empty()) {
        m.id = util::randomUuid();
        // A failed write only means another id next run.
        util::writeFileAtomic(folder / "hwid.json", nlohmann::json{{"hwid", m.id}}.dump());
    }
    return m.id;
}

} // namespace mc::backend
