/*
 * Makes folders inside things that exist and refuses to make the things themselves.
 * ensureDirInThing climbs from the wanted folder to the nearest existing ancestor and asks
 * isThingRoot about each missing one. It calls mkdir only once the whole climb has passed, so a
 * refusal leaves nothing half made.
 */
#include "core/files/things.h"

#include <cerrno>
#include <vector>

#include <sys/stat.h>

#include "core/files/flush.h"
#include "core/files/paths.h"

namespace fs = std::filesystem;

namespace mc::util {

namespace {

fs::path normalFolder(const fs::path& p) {
    fs::path n = p.lexically_normal();
    // "/g/saves/w/" stays slashed when normalized and has no filename; parent_path() drops the
    // slash, so it compares equal to "/g/saves/w".
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
}

} // namespace

bool isThingRoot(const fs::path& dir) {
    const fs::path data = normalFolder(paths::dataDir());
    if (data.empty()) return false;
    const fs::path n = normalFolder(fs::absolute(dir));
    if (n == data) return true;
    const fs::path parent = n.parent_path();
    const fs::path instances = normalFolder(paths::instancesDir());
    if (parent == instances) return true;
    if (parent.filename() != "saves") return false;
    const fs::path game = parent.parent_path();
    return game == data || game.parent_path() == instances;
}

bool ensureDirInThing(const fs::path& dir, bool flushMade) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    // The missing folders, deepest first; none is made when one is a root.
    std::vector<fs::path> missing;
    for (fs::path p = normalFolder(fs::absolute(dir, ec)); !p.empty(); p = p.parent_path()) {
        struct stat st;
        if (::stat(p.c_str(), &st) == 0) break;
        if (errno != ENOENT) return false;
        // For instances/x/mods with x gone, mods is collected first, then x stops the climb here.
        if (isThingRoot(p)) {
            errno = ENOENT;
            return false;
        }
        missing.push_back(p);
        if (p == p.root_path()) break;
    }
    std::vector<fs::path> made;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0755) == 0) made.push_back(*it);
        else if (errno != EEXIST) return false;
    }
    // What is then written in them is flushed by its writer; their names too.
    if (flushMade) syncNewFolders(made);
    // EEXIST above may have meant a plain file, so the result is tested again.
    if (fs::is_directory(dir, ec)) return true;
    errno = ENOTDIR;
    return false;
}

} // namespace mc::util
