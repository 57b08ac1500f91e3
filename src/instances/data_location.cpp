#include "instances/data_location.h"

#include <system_error>
#include <vector>

#include "core/base/log.h"
#include "core/base/user_message.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/paths.h"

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

bool refuse(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

} // namespace

bool setDataDirLocation(const fs::path& folder, std::string* error) {
    std::error_code ec;
    if (folder.empty() || normalized(folder) == normalized(defaultDataDir())) {
        fs::remove(locationFile(), ec);
        return true;
    }
    // The rule of the next start, applied now: a folder it would refuse is
    // refused here, with the reason, instead of an empty launcher later.
    // What is stored is the folder as checked (absolute, links resolved):
    // a relative path would mean something else from another working folder.
    FolderCheck check = inspectDataFolder(folder);
    const fs::path dir = check.folder;
    const std::string shown = util::pathToUtf8(dir);
    if (check.refusal != FolderRefusal::None) {
        log::warn("paths", "Refused data folder {}: start-up would not use it", shown);
        return refuse(error, refusalText(check));
    }
    if (!isEmptyOrLauncherFolder(dir)) {
        log::warn("paths", "Refused data folder {}: not empty and not a launcher data folder", shown);
        return refuse(error, notLauncherFolderText());
    }
    // Java and the game run from the data folder: a noexec mount would fail every launch.
    if (!util::allowsPrograms(dir)) {
        log::warn("paths", "Refused data folder {}: its file system does not allow running programs", shown);
        return refuse(error, noProgramsText(dir) + ": Java и игра из неё не запустятся");
    }
    const bool existed = fs::exists(dir, ec);
    const std::vector<fs::path> missing = util::missingFolders(dir);
    if (!ensurePrivateDir(dir))
        return refuse(error, "Не удалось создать папку. Проверьте, что диск подключён и доступен для записи.");
    // The location file names it: the new folder is kept first.
    util::syncNewFolders(missing);
    // A drive that keeps no Unix modes shows only once the folder is made.
    if (check = inspectDataFolder(dir); check.refusal != FolderRefusal::None) {
        if (!existed) fs::remove(dir, ec);
        log::warn("paths", "Refused data folder {}: start-up would not use it", shown);
        return refuse(error, refusalText(check));
    }
    if (!util::writeFileAtomic(locationFile(), shown, 0600))
        return refuse(error, "Не удалось записать файл расположения");
    log::info("paths", "Data folder for the next start: {}", shown);
    return true;
}

} // namespace mc::paths
