#include "launch/launch_game.h"

#include <stdexcept>
#include <system_error>

#include "accounts/ms_session.h"
#include "accounts/profile_store.h"
#include "core/base/log.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "install/game_files.h"
#include "install/version_files.h"
#include "instances/instance_store.h"
#include "launch/arg_file.h"
#include "launch/authlib.h"
#include "launch/command_line.h"
#include "launch/game_session.h"
#include "launch/options_file.h"
#include "online/backend.h"
#include "online/backend_skins.h"
#include "online/skin_cache.h"
#include "online/skin_pack.h"

namespace fs = std::filesystem;

namespace mc {

namespace {

// True when the backend serves the player's skin to the game.
bool backendServesSkin(const Profile& profile, const std::string& playerName) {
    try {
        if (!profile.skin.empty()) {
            const backend::SkinResult r = backend::uploadSkin(profile.id, false);
            if (r.ok) return true;
            if (!r.error.empty()) log::warn("launch", "Skin not on the server: {}", r.error);
            return false;
        }
        return backend::hasSkin(playerName);
    } catch (const std::exception& e) {
        log::warn("launch", "Skin sync: {}", e.what());
        return false;
    }
}

} // namespace

void syncOfflineSkin(const Profile& profile, const std::string& playerName, const fs::path& gameDir,
                     const fs::path& clientJar) {
    if (Settings::instance().get<bool>("authlib_injector_enabled", true) && backendServesSkin(profile, playerName)) {
        skin::removeSkinPack(gameDir);
        return;
    }
    fs::path picture;
    std::error_code ec;
    if (!profile.skin.empty() && fs::exists(util::utf8ToPath(profile.skin), ec)) {
        picture = util::utf8ToPath(profile.skin);
    } else {
        try {
            picture = skin::fetchPlayerSkin(playerName, true);
        } catch (const std::exception&) {
            picture.clear();
        }
    }
    if (picture.empty()) return;
    try {
        skin::writeSkinPack(gameDir, picture, clientJar);
    } catch (const std::exception& e) {
        // the game starts all the same; the player learns why the skin is missing
        log::warn("launch", "Skin pack: {}", e.what());
        warnCurrentJob("Скин не подключён: " + userMessage(std::current_exception()));
    }
}

namespace {

// An instance's folder went during the launch (renamed, deleted): nothing of
// the launch may bring it back, and the game is not started in an empty one.
void requireFolder(const Prepared& prep) {
    std::error_code ec;
    if (prep.instance && !fs::is_directory(prep.gameDir, ec)) throw std::runtime_error("Сборка удалена");
}

// What the preparation made must still stand when Java starts: a game
// without its natives or jar dies far from the cause, blamed on itself.
void requirePrepared(const Prepared& prep) {
    const auto missing = missingVersionFiles(prep.version, prep.files, true);
    if (missing.empty()) return;
    log::warn("launch", "Version files gone before the start: {}", util::join(missing, ", "));
    throw std::runtime_error("Файлы версии удалены во время запуска: " + util::join(missing, ", ") +
                             ", нажмите «Восстановить»");
}

} // namespace

std::shared_ptr<GameSession> launchGame(const LaunchRequest& request, Job& job) {
    std::optional<Profile> found = ProfileStore::instance().find(request.profileId);
    if (!found) throw std::runtime_error("Выберите или создайте профиль игрока");
    Profile profile = std::move(*found);

    Prepared prep = prepareAll(request, job);

    const bool microsoft = profile.type == "microsoft";
    if (microsoft) {
        job.setStatus("Проверка входа Microsoft…");
        profile = auth::ensureFreshSession(profile);
    }
    // the last point of return: from here the launch runs to its end or fails
    if (job.cancelToken()) job.cancelToken()->throwIfCancelled();

    const LaunchIdentity identity = identityFor(profile, microsoft ? std::string() : backend::tokenForProfile(profile.id));

    auto& settings = Settings::instance();
    const std::string language =
        settings.get<bool>("mc_force_lang", false) ? settings.get<std::string>("mc_launch_lang", "ru_ru") : std::string();
    writeOnboardingOptions(prep.gameDir, language, settings.get<bool>("mc_skip_onboarding", false));

    const std::string clientJarId = prep.version.jar.empty() ? prep.version.id : prep.version.jar;
    if (!microsoft) syncOfflineSkin(profile, identity.playerName, prep.gameDir, versions::versionJarPath(clientJarId));
    requireFolder(prep);

    LaunchInputs in;
    in.settings = LaunchSettings::read();
    if (!microsoft && in.settings.authlibEnabled) in.authlibOptions = authlibInjectorOptions(prep.java.major);
    in.version = prep.version;
    in.files = prep.files;
    in.java = prep.java;
    in.instance = prep.instance;
    in.gameDir = prep.gameDir;
    in.identity = identity;
    in.serverHost = request.serverHost;
    in.serverPort = request.serverPort;
    in.tempDir = argfile::privateFolder();
    in.nowMs = util::nowMs();
    in.argFileTag = argfile::uniqueTag();
    const LaunchCommand cmd = buildCommandLine(in);
    // only a launch that gives Java an argument file needs a private folder
    if (!cmd.argFile.empty() && in.tempDir.empty())
        throw std::runtime_error("Не удалось запустить игру: нет папки, закрытой от других пользователей, "
                                 "для файла аргументов запуска");

    auto session = std::make_shared<GameSession>();
    session->instanceId = request.instanceId.empty() ? std::string("Vanilla") : request.instanceId;
    session->instanceName = !request.instanceName.empty() ? request.instanceName
                            : prep.instance                ? prep.instance->name
                                                           : std::string("Vanilla");
    session->mcVersion = request.mcVersion;
    session->versionId = prep.version.id;
    session->profileId = profile.id;
    session->playerName = identity.playerName;
    session->gameDir = prep.gameDir;
    session->accessToken = identity.accessToken;
    session->argFile = cmd.argFile;
    session->argFileByBootClass = cmd.bootClass;

    session->commandLine = cmd.masked;
    // Java is never pointed at an argument file that is not there.
    if (!cmd.argFile.empty()) {
        std::error_code why;
        if (!argfile::write(cmd.argFile, cmd.argFileText, &why))
            throw std::runtime_error("Не удалось записать файл аргументов запуска: " +
                                     (why == std::errc::permission_denied ? std::string("папка не закрыта от других пользователей")
                                                                          : fileErrorText(why)));
        if (cmd.bootClass && !argfile::writeBootClass(bootClassFolder(in.tempDir), &why)) {
            argfile::removeFile(cmd.argFile);
            throw std::runtime_error("Не удалось записать класс запуска: " + fileErrorText(why));
        }
    }
    LaunchCommand rest = cmd;
    rest.argFile.clear();  // written above
    if (!writeLaunchFiles(rest)) log::warn("launch", "Could not write every launch file");
    // One left behind by a failure below goes at once, not with the next start.
    struct DropUnused {
        const fs::path& file;
        bool keep = false;
        ~DropUnused() {
            if (!keep && !file.empty()) argfile::removeFile(file);
        }
    } dropUnused{cmd.argFile};

    Process::Options options;
    options.exe = prep.java.java;
    options.args = cmd.args;
    options.cwd = prep.gameDir;
    // a CLASSPATH of the launcher's environment must not reach the game
    options.envRemove = {"CLASSPATH"};
    options.noWindow = true;
    options.capture = true;

    job.setStatus("Запуск игры…");
    job.setProgress(1.0f);
    wakeMainThread();

    session->stampStart();
    session->appendLine({OutputInfo, "[Olvane] Java " + std::to_string(prep.java.major) + " (" + prep.java.source +
                                         "): " + util::pathToUtf8(prep.java.java)});
    session->appendLine({OutputInfo, "[Olvane] Запуск " + prep.version.id + " в " + util::pathToUtf8(prep.gameDir)});

    requireFolder(prep);
    requirePrepared(prep);
    std::string error;
    if (!session->start(options, &error)) {
        requireFolder(prep);
        throw std::runtime_error("Не удалось запустить Java: " + error);
    }
    dropUnused.keep = true;

    if (prep.instance) InstanceStore::instance().touchLastPlayed(prep.instance->id);
    log::info("launch", "Started {} (pid {})", prep.version.id, session->process->pid());
    return session;
}

} // namespace mc
