// Program entry: the start-up steps in their fixed order, then shut-down.

#include <cstring>
#include <filesystem>

#include "app/startup.h"

int main(int argc, char** argv) {
    // Installer-framework hook calls: leave at once, silently.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--veloapp-", 10) == 0) return 0;
    return mc::app::run();
}
