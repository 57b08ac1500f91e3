// The pack installers own the folder they build from start to end: the world
// changed under them at each answer fails the install with its cause, and
// nothing is made again, published or listed.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/archive/zip.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/paths.h"
#include "core/files/staging.h"
#include "instances/instance_store.h"
#include "mods/modpacks.h"
#include "mods_helpers.h"
#include "support/store_fixtures.h"
#include "support/target_acts.h"
#include "support/test_env.h"

namespace mc::modpacks {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Act;
using test::FixtureRoute;
using test::Moment;

const Progress kQuiet = [](const std::string&, float) {};

// Finds the folder an install is building in by its staging name, looking at direct children only.
// The first match is returned, and an empty path when there is none or the directory cannot be
// read.
fs::path stagingIn(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (util::isStagingName(it->path().filename().native())) return it->path();
    return {};
}

// Removed, Renamed and MadeFile share one text: in all three the folder the installer made is no
// longer at its path.
std::string expectedText(Act a) {
    switch (a) {
    case Act::DiskFull: return "Недостаточно места на диске: сборка не установлена";
    case Act::ReadOnly: return "Диск доступен только для чтения: сборка не установлена";
    default: return "Папка сборки удалена или переименована во время установки: сборка не установлена";
    }
}

// All three jars have these 96 KiB, so one SHA-1 and one size describe each of them.
const std::string kModBytes(96 << 10, 'm');
// Begins with the eight-byte PNG signature, which keeps the icon recognisable as an image; the
// rest is filler.
const std::string kIcon = "\x89PNG\r\n\x1a\n" + std::string(64, 'i');

TEST(PackTargets, ChangedUnderTheInstallFailsWithItsCauseAndLeavesNothing) {
    // Two pack kinds, five acts and three moments make 30 rows, each with its own data folder and
    // servers.
    const Act acts[] = {Act::Removed, Act::Renamed, Act::MadeFile, Act::DiskFull, Act::ReadOnly};
    const Moment moments[] = {Moment::FirstAnswer, Moment::HalfWay, Moment::BeforePublish};
    for (const bool curse : {false, true}) {
        for (const Act act : acts) {
            for (const Moment moment : moments) {
                const std::string label = std::string(curse ? "CurseForge" : ".mrpack") + " × " + test::actName(act) +
                                          " × " + test::momentName(moment);
                SCOPED_TRACE(label);
                test::TempDataDir data;
                test::StoreServers s;
                test::TempDir work;
                // Built after the data folder, whose instances path it takes, and so destroyed
                // before it.
                test::TargetActs world(paths::instancesDir());
                // Only the full and the read-only disk depend on ok(); the other acts run
                // regardless.
                if (!world.ok() && (act == Act::DiskFull || act == Act::ReadOnly)) {
                    std::fprintf(stderr, "row \"%s\" skipped: %s\n", label.c_str(), world.why().c_str());
                    continue;
                }
                InstanceStore::instance().load();
                const auto countBefore = InstanceStore::instance().list().size();

                fs::path acted;  // the staging folder the act met
                // acted is set on a server thread and read by the test, hence the mutex.
                std::mutex actedMutex;
                auto actNow = [&] {
                    std::lock_guard lock(actedMutex);
                    const fs::path staging = stagingIn(paths::instancesDir());
                    // Inside a lambda this ASSERT leaves only the lambda. The row goes on, and the
                    // later check that acted is set stops it.
                    ASSERT_FALSE(staging.empty()) << "no staging folder at the act";
                    // Noted before the act, because afterwards the folder may no longer be found
                    // by its name.
                    acted = staging;
                    world.act(act, staging);
                };
                std::atomic<int> downloads{0};
                const Moment when = moment;
                auto modRoute = [&] {
                    return FixtureRoute{.handler = [&, when](const httplib::Request&, httplib::Response& res) {
                        const int n = ++downloads;
                        // n counts from 1, and one request alone gets each value even if downloads
                        // overlap, so the act happens once. FirstAnswer is n == 1 for a .mrpack;
                        // for CurseForge the first answer is the file lookup, which acts itself.
                        // HalfWay is the second jar of three.
                        if ((when == Moment::FirstAnswer && !curse && n == 1) || (when == Moment::HalfWay && n == 2))
                            actNow();
                        // The body sent after the act is whole and correct, so only the changed
                        // folder can make the install fail.
                        res.set_content(kModBytes, "application/java-archive");
                    }};
                };
                const char* names[] = {"a.jar", "b.jar", "c.jar"};
                for (const char* n : names) s.cdn.route(std::string("/m/") + n, modRoute());
                s.cdn.route("/icon.png", FixtureRoute{.handler = [&, when](const httplib::Request&, httplib::Response& res) {
                    // The icon request stands for the last moment before publishing: the row
                    // expects the staging folder still to be there.
                    if (when == Moment::BeforePublish) actNow();
                    res.set_content(kIcon, "image/png");
                }});

                const fs::path pack = work / (curse ? "cf.zip" : "p.mrpack");
                if (curse) {
                    json files = json::array();
                    json answer = json::array();
                    // Both lists are filled together: file 10 + i belongs to project 100 + i and
                    // is names[i], in the manifest as in the answer.
                    for (int i = 0; i < 3; ++i) {
                        files.push_back({{"projectID", 100 + i}, {"fileID", 10 + i}, {"required", true}});
                        answer.push_back(test::curseFile(10 + i, 100 + i, "M", names[i], s.cdn.url(std::string("/m/") + names[i]),
                                                         hash::sha1Hex(kModBytes),
                                                         static_cast<std::int64_t>(kModBytes.size())));
                    }
                    s.curse.route("/v1/mods/files", FixtureRoute{.handler = [&, when, answer](const httplib::Request&,
                                                                                               httplib::Response& res) {
                        if (when == Moment::FirstAnswer) actNow();
                        res.set_content(json{{"data", answer}}.dump(), "application/json");
                    }});
                    const json manifest = {{"name", "Pack"}, {"minecraft", {{"version", "1.20.1"}}}, {"files", files},
                                           {"overrides", "overrides"}};
                    test::writeZip(pack, {{"manifest.json", manifest.dump()}, {"overrides/config/c.txt", "cfg"},
                                          {"overrides/options.txt", "lang:ru_ru\n"}});
                } else {
                    json files = json::array();
                    for (const char* n : names)
                        files.push_back({{"path", std::string("mods/") + n},
                                         {"downloads", {s.cdn.url(std::string("/m/") + n)}},
                                         {"hashes", {{"sha1", hash::sha1Hex(kModBytes)}}},
                                         {"fileSize", kModBytes.size()}});
                    const json index = {{"formatVersion", 1}, {"name", "Pack"}, {"files", files},
                                        {"dependencies", {{"minecraft", "1.20.1"}}}};
                    test::writeZip(pack, {{"modrinth.index.json", index.dump()}, {"overrides/config/c.txt", "cfg"},
                                          {"overrides/options.txt", "lang:ru_ru\n"}});
                }

                ZipReader zip;
                ASSERT_TRUE(zip.open(pack));
                const std::string err = test::errorOf([&] {
                    if (curse) installCurse(zip, "", s.cdn.url("/icon.png"), kQuiet, nullptr);
                    else installMrpack(zip, "", s.cdn.url("/icon.png"), kQuiet, nullptr);
                });
                // The message is already caught; the disk must be writable again for the cleanup
                // below.
                world.undoReadOnly();
                EXPECT_EQ(err, expectedText(act));
                {
                    std::lock_guard lock(actedMutex);
                    ASSERT_FALSE(acted.empty());
                }

                // Nothing listed, nothing published, nothing made again.
                EXPECT_EQ(InstanceStore::instance().list().size(), countBefore);
                // The list in memory and the one read back from disk are checked apart, as an
                // instance could remain in just one of them.
                InstanceStore::instance().load();
                EXPECT_EQ(InstanceStore::instance().list().size(), countBefore);
                std::error_code ec;
                // symlink_status looks at the path itself and does not follow a link put there.
                const auto st = fs::symlink_status(acted, ec);
                if (act == Act::MadeFile) {
                    EXPECT_TRUE(fs::is_regular_file(st)) << "the file put there stays";
                } else if (act == Act::ReadOnly) {
                    EXPECT_TRUE(fs::is_directory(st)) << "nothing could go on a read-only disk";
                } else if (act != Act::DiskFull) {
                    // Left here are Removed and Renamed: the installer must not create the folder
                    // again.
                    EXPECT_FALSE(fs::exists(st)) << "made again";
                }
                // A renamed folder still belongs to the install, which has to remove it under its
                // new name.
                EXPECT_FALSE(fs::exists(world.renamedTo(acted))) << "the renamed staging folder stayed";
                if (act == Act::ReadOnly) {
                    // left for the next start, which removes it
                    util::removeStagingIn(paths::instancesDir());
                    EXPECT_FALSE(fs::exists(acted));
                }
                for (fs::directory_iterator it(paths::instancesDir(), ec), end; !ec && it != end; it.increment(ec)) {
                    const std::string name = it->path().filename().string();
                    // acted has been judged above and .filler is not the installer's; anything
                    // else under instances is a leftover.
                    if (name == ".filler" || it->path() == acted) continue;
                    ADD_FAILURE() << "left in instances: " << name;
                }
                EXPECT_TRUE(test::partFilesBelow(paths::instancesDir()).empty());
            }
        }
    }
}

} // namespace
} // namespace mc::modpacks
