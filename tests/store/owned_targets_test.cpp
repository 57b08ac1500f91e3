// A store install owns the instance it installs into to its end: the world
// changed under it at each answer fails it with its cause, never makes the
// instance again, and leaves no part file wherever the folder went.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/paths.h"
#include "store/install.h"
#include "store/versions.h"
#include "support/store_fixtures.h"
#include "support/target_acts.h"
#include "support/test_env.h"

namespace mc::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Act;
using test::FixtureRoute;
using test::Moment;

const std::string kBytes(96 << 10, 'j');

TEST(StoreTargets, ChangedUnderTheInstallFailsWithItsCauseAndMakesNothingAgain) {
    const Act acts[] = {Act::Removed, Act::Renamed, Act::MadeFile, Act::DiskFull, Act::ReadOnly};
    const Moment moments[] = {Moment::FirstAnswer, Moment::HalfWay, Moment::BeforePublish};
    for (const Act act : acts) {
        for (const Moment moment : moments) {
            const std::string label = std::string(test::actName(act)) + " × " + test::momentName(moment);
            SCOPED_TRACE(label);
            test::TempDataDir data;
            test::StoreServers s;
            test::TargetActs world(paths::instancesDir());
            if (!world.ok() && (act == Act::DiskFull || act == Act::ReadOnly)) {
                std::fprintf(stderr, "row \"%s\" skipped: %s\n", label.c_str(), world.why().c_str());
                continue;
            }
            const fs::path gameDir = paths::instancesDir() / "inst";
            fs::create_directories(gameDir);
            // the instance for the folder acts, its mods folder for a file in its place
            const fs::path target = act == Act::MadeFile ? gameDir / "mods" : gameDir;

            // Three files, asked for at once: the act comes with the first,
            // the second or the last answer.
            const int actAt = moment == Moment::FirstAnswer ? 1 : moment == Moment::HalfWay ? 2 : 3;
            std::atomic<int> answers{0};
            std::vector<json> versions;
            const std::pair<std::string, std::string> files[] = {{"req", "REQ"}, {"a", "A"}, {"c", "C"}};
            for (const auto& [name, project] : files) {
                s.cdn.route("/data/" + name + ".jar", FixtureRoute{.handler = [&](const httplib::Request&,
                                                                                   httplib::Response& res) {
                    if (++answers == actAt) world.act(act, target);
                    res.set_content(kBytes, "application/java-archive");
                }});
                versions.push_back(test::modrinthVersion(
                    "V" + name, project, "1.0",
                    {test::modrinthFile(s.cdn.url("/data/" + name + ".jar"), name + ".jar", hash::sha1Hex(kBytes),
                                        static_cast<std::int64_t>(kBytes.size()), true)},
                    name == "req" ? std::vector<json>{test::modrinthDependency("A", "", "required"),
                                                      test::modrinthDependency("C", "", "required")}
                                  : std::vector<json>{}));
            }
            s.modrinth.route("/v2/project/A/version", FixtureRoute::json(json::array({versions[1]}).dump()));
            s.modrinth.route("/v2/project/C/version", FixtureRoute::json(json::array({versions[2]}).dump()));
            const ProjectVersion requested = parseModrinthVersion(versions[0]);

            const std::string err =
                test::errorOf([&] { install(gameDir, requested, Mods, "", "", true, {}, nullptr); });
            world.undoReadOnly();
            std::string cause;
            switch (act) {
            case Act::Removed:
            case Act::Renamed: cause = "Папка сборки удалена или переименована во время установки"; break;
            case Act::MadeFile: cause = "«mods» — не папка"; break;
            case Act::DiskFull: cause = "Недостаточно места на диске"; break;
            case Act::ReadOnly: cause = "Диск доступен только для чтения"; break;
            }
            if (act == Act::Removed || act == Act::Renamed) {
                EXPECT_EQ(err, cause);
            } else {
                // whichever file met it first is named
                EXPECT_TRUE(util::startsWith(err, "«") && util::endsWith(err, "» не установлен: " + cause)) << err;
            }

            std::error_code ec;
            if (act == Act::Removed || act == Act::Renamed) {
                EXPECT_FALSE(fs::exists(gameDir, ec)) << "made again";
            }
            if (act == Act::MadeFile) {
                EXPECT_TRUE(fs::is_regular_file(target, ec));
            }
            // no part file left, the renamed folder included
            EXPECT_TRUE(test::partFilesBelow(paths::instancesDir()).empty());
        }
    }
}

} // namespace
} // namespace mc::store
