#include "app/startup.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/files.h"
#include "platform/platform.h"

namespace mc::app {

int run() {
    platform::initProcess();

    paths::init();
    log::openFile(paths::dataDir() / "launcher_logs" / "launcher.log");
    log::info("app", "Olvane Launcher {} starting, data dir {}", kVersion,
              util::pathToUtf8(paths::dataDir()));

    Settings::instance().load(paths::settingsFile());

    int result = 0;
    // The window and its frame loop come here.

    Settings::instance().save();
    log::info("app", "Exit {}", result);
    return result;
}

} // namespace mc::app
