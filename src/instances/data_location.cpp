#include "instances/data_location.h"

#include <system_error>

#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"

namespace fs = std::filesystem;

namespace mc::paths {
namespace {

fs::path normalized(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    abs = abs.lexically_normal();
    if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
    return abs;
}

// New, empty, or already ours: nothing of the user's can be lost there.
bool acceptable(const fs::path& dir) {
    std::error_code ec;
    auto st = fs::status(dir, ec);
    if (!fs::exists(st)) return true;
    if (!fs::is_directory(st)) return false;
    if (fs::is_empty(dir, ec) && !ec) return true;
    return fs::is_regular_file(dir / "launcher_settings.json", ec);
}

bool refuse(std::string* error, const char* text) {
    if (error) *error = text;
    return false;
}

} // namespace

bool setDataDirLocation(const fs::path& folder, std::string* error) {
    std::error_code ec;
    if (folder.empty() || normalized(folder) == normalized(defaultDataDir())) {
        fs::remove(locationFile(), ec);
        return true;
    }
    // Stored absolute: a relative path would mean something else from
    // whatever folder the next start runs in.
    const fs::path dir = normalized(folder);
    if (!acceptable(dir)) {
        log::warn("paths", "Refused data folder {}: not empty and not a launcher data folder", util::pathToUtf8(dir));
        return refuse(error, "Папка не пуста и не является папкой данных лаунчера. Выберите пустую или новую папку.");
    }
    if (!util::ensureDir(dir)) return refuse(error, "Папка недоступна");
    if (!util::writeFileAtomic(locationFile(), util::pathToUtf8(dir))) return refuse(error, "Не удалось записать файл расположения");
    log::info("paths", "Data folder for the next start: {}", util::pathToUtf8(dir));
    return true;
}

} // namespace mc::paths
