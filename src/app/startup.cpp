#include "app/startup.h"

#include "accounts/profile_store.h"
#include "core/files.h"
#include "core/http.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "instances/instance_store.h"
#include "platform/platform.h"

namespace mc::app {

int run() {
    platform::initProcess();

    paths::init();
    log::openFile(paths::dataDir() / "launcher_logs" / "launcher.log");
    log::info("app", "Olvane Launcher {} starting, data dir {}", kVersion,
              util::pathToUtf8(paths::dataDir()));

    auto& settings = Settings::instance();
    settings.load(paths::settingsFile());

    http::init();
    if (settings.get<bool>("ai_doh_bypass", false))
        http::setDohUrl(settings.get<std::string>("doh_resolver_url",
                                                  "https://cloudflare-dns.com/dns-query"));
    if (int kb = settings.get<int>("download_speed_limit_kb", 0); kb > 0)
        http::setSpeedLimit(static_cast<std::int64_t>(kb) * 1024);

    ProfileStore::instance().load();
    InstanceStore::instance().load();

    int result = 0;
    // The window and its frame loop come here.

    settings.save();
    http::shutdown();
    log::info("app", "Exit {}", result);
    return result;
}

} // namespace mc::app
