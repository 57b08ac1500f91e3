// Helper program of bench/publish: one road that builds many files aside,
// flushes them and publishes them, run once.
//
//   bench_publish world DATA_DIR ARCHIVE     import the archive's world into DATA_DIR/instances/game
//   bench_publish modpack DATA_DIR ARCHIVE   install the .mrpack (overrides only) as a new instance
//
// Prints nothing: the script counts what was published, outside the timing.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "core/files/files.h"
#include "core/files/paths.h"
#include "instances/instance_store.h"
#include "instances/worlds.h"
#include "mods/modpacks.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_publish world|modpack DATA_DIR ARCHIVE\n");
        return 2;
    }
    const std::string road = argv[1];
    if (!mc::paths::init(argv[2])) return 1;
    mc::InstanceStore::instance().load();
    try {
        if (road == "world") {
            const fs::path game = mc::paths::instancesDir() / "game";
            fs::create_directories(game);
            mc::saves::importArchive(game, argv[3], nullptr);
        } else if (road == "modpack") {
            mc::modpacks::importArchive(argv[3], [](const std::string&, float) {}, nullptr);
        } else {
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_publish: %s\n", e.what());
        return 1;
    }
    return 0;
}
