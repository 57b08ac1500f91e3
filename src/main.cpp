// Program entry. It sits above every library: it hands the App the real
// pages, which the App itself may not name.

#include <cstdio>
#include <cstring>

#include "app/startup.h"
#include "online/updater.h"
#include "pages/page_table.h"

int main(int argc, char** argv) {
    // Installer-framework hook calls: leave at once, silently, no data folder.
    if (mc::updater::isInstallerHookInvocation(argc, argv)) return 0;
    // The updater's start check of a new version: it answers before anything
    // else, with no data folder or window.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("Olvane Launcher %s\n", mc::updater::kVersion);
        return 0;
    }
    return mc::app::run(argc, argv, mc::pages::table());
}
