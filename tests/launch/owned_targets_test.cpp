// What a launch prepared must still stand when Java starts: the natives, the
// version's folder or the instance taken away during the last answer before
// the start (the skin lookup) fails the launch with its cause, makes nothing
// again and starts no game. A read-only options.txt stays as the player made it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>

#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "instances/instance_store.h"
#include "launch/launch_game.h"
#include "launch/prepare.h"
#include "launch/session_registry.h"
#include "launch_fixture.h"
#include "launch_test_util.h"
#include "support/stand_in_game.h"
#include "support/target_acts.h"
#include "support/test_env.h"

namespace mc {
namespace {

namespace fs = std::filesystem;
using test::Act;
using test::FixtureRoute;

using LaunchTargets = test::LaunchFixture;

// Nine rounds pair each of three targets with each of three acts. Every round prepares the game
// fully, then takes one thing away while the launch is already under way.
TEST_F(LaunchTargets, WhatWasPreparedIsTakenAwayBeforeTheStart) {
    if (!needGame()) GTEST_SKIP() << "no JDK on PATH";
    enum What { Natives, VersionFolder, InstanceFolder };
    const What whats[] = {Natives, VersionFolder, InstanceFolder};
    const Act acts[] = {Act::Removed, Act::Renamed, Act::MadeFile};
    const fs::path version = paths::versionsDir() / test::StandInVersion::kVersion;
    for (const What what : whats) {
        for (const Act act : acts) {
            SCOPED_TRACE(std::string(what == Natives ? "natives" : what == VersionFolder ? "version folder" : "instance") +
                         " " + test::actName(act));
            // Games and sessions of the round before must be gone, or the check for no latest
            // session could find an old one.
            test::endGames();
            SessionRegistry::instance().clear();
            drainMainThread();
            InstanceStore::instance().load();
            const Instance inst = standInInstance("normal", "Игра");
            const LaunchRequest r = requestFor(inst);
            {
                // The preparation ends in its own block, so the target stands complete before the
                // launch begins.
                Job job("prepare");
                prepareGame(r, job);
            }
            // The natives lie inside the version folder, so losing that folder loses them too.
            // That is why both cases expect the error to name them.
            const fs::path target = what == Natives ? version / "natives" : what == VersionFolder ? version : inst.gameDir();
            test::TargetActs world(paths::dataDir(), 0);  // no disk of its own: folder acts only
            // The act runs inside the answer to the skin request, at a fixed point of the launch.
            // The handler holds this round's variables by reference, so the route is restored
            // before they go out of scope.
            backend.fail("/api/skin/info", FixtureRoute{.handler = [&](const httplib::Request&, httplib::Response& res) {
                world.act(act, target);
                res.status = 404;
            }});
            std::string err;
            {
                Job job("launch");
                err = test::errorOf([&] { launchGame(r, job); });
            }
            backend.restore("/api/skin/info");
            // A lost instance has its own message, since repairing the version files would not
            // bring it back.
            if (what == InstanceFolder) {
                EXPECT_EQ(err, "Сборка удалена");
            } else {
                EXPECT_TRUE(util::startsWith(err, "Файлы версии удалены во время запуска: ") &&
                            util::endsWith(err, ", нажмите «Восстановить»"))
                    << err;
                EXPECT_NE(err.find("natives"), std::string::npos) << err;
            }
            EXPECT_EQ(SessionRegistry::instance().latest(), nullptr);
            std::error_code ec;
            // The status is taken without following links, so even a dangling link left at the
            // path would count as something there.
            const auto st = fs::symlink_status(target, ec);
            if (act == Act::MadeFile) {
                EXPECT_TRUE(fs::is_regular_file(st)) << "the file put there stays";
            } else {
                EXPECT_FALSE(fs::exists(st)) << "made again";
            }
            // All rounds use the same version, so both the renamed copy and whatever stands at the
            // old path must go before the next preparation.
            if (what != InstanceFolder) {
                // the next launch repairs it
                fs::remove_all(world.renamedTo(target), ec);
                fs::remove_all(target, ec);
            }
            InstanceStore::instance().remove(inst.id);
            fs::remove_all(world.renamedTo(target), ec);
        }
    }
}

TEST_F(LaunchTargets, AReadOnlyOptionsFileStaysAsThePlayerMadeIt) {
    if (!needGame()) GTEST_SKIP() << "no JDK on PATH";
    // These settings give the launch both a language and onboarding answers to write, so an
    // unchanged file shows that it held back.
    Settings::instance().set<bool>("mc_force_lang", true);
    Settings::instance().set<std::string>("mc_launch_lang", "en_us");
    Settings::instance().set<bool>("mc_skip_onboarding", true);
    const Instance inst = standInInstance("normal", "Замороженная");
    const fs::path options = inst.gameDir() / "options.txt";
    // The CRLF endings would show a rewrite too, even one that kept the values.
    test::writeTextFile(options, "lang:de_de\r\nfov:0.5\r\n");
    ASSERT_EQ(::chmod(options.c_str(), 0444), 0);
    struct stat before {};
    ASSERT_EQ(::stat(options.c_str(), &before), 0);

    // The launch must still succeed: the file that cannot be changed costs a warning, not the
    // start.
    const std::string warning = test::warningOf([&] {
        Job launch("launch");
        auto session = launchGame(requestFor(inst), launch);
        ASSERT_NE(session, nullptr);
    });
    test::endGames();
    EXPECT_NE(warning.find("«" + util::pathToUtf8(options) + "» только для чтения"), std::string::npos) << warning;
    EXPECT_EQ(util::readFile(options).value_or(""), "lang:de_de\r\nfov:0.5\r\n");
    struct stat after {};
    ASSERT_EQ(::stat(options.c_str(), &after), 0);
    // The mask drops the file type bits and leaves the permissions, which must still be 0444.
    EXPECT_EQ(after.st_mode & 07777, 0444u);
    // A new file renamed over this one needs write access to the folder only, so it could get past
    // the read-only mode. The inode number would then differ.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

} // namespace
} // namespace mc
