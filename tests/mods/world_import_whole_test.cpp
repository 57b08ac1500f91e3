// A many-world import publishes all its worlds or none: a world that cannot be
// put in place takes the ones published before it back (the rename shim makes
// one publication fail, in a road run in a process of its own).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/files/files.h"
#include "instances/instance_store.h"
#include "instances/leftovers.h"
#include "mods_helpers.h"
#include "support/build_paths.h"
#include "support/fixture_server.h"
#include "support/test_env.h"

namespace mc {
namespace {

namespace fs = std::filesystem;

TEST(WorldImport, PublishesEveryWorldOrNone) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    struct Row {
        const char* label;
        const char* failing;  // staged folder whose publication fails; "" for none
        std::vector<std::string> saves;
    };
    // the worlds are staged as "0", "1", "2" in archive order
    const std::vector<Row> rows = {
        {"all published", "", {"A", "A/level.dat", "B", "B/level.dat", "C", "C/level.dat"}},
        {"the first fails", "0", {}},
        {"the last fails", "2", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        test::TempDataDir data;
        const fs::path game = data / "game";
        test::writeZip(data / "w.zip", {{"A/level.dat", "a"}, {"B/level.dat", "b"}, {"C/level.dat", "c"}});
        const std::vector<std::string> argv{
            "env", "LD_PRELOAD=" + test::renameShim(),
            // a preloaded library comes before the sanitizer's runtime; what libcrypto
            // keeps until exit is not this road's to free
            std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0:detect_leaks=0",
            std::string("OLVANE_SHIM_FAIL_RENAME=") + row.failing, test::roadRunnerBinary(), data.path().string(),
            "kill", "world", game.string(), (data / "w.zip").string()};
        EXPECT_EQ(test::runProgram(argv, data / "runner.log"), 0) << util::readFile(data / "runner.log").value_or("");
        // nothing else: no world of a part of the archive, no staging folder left
        EXPECT_EQ(test::walk(game / "saves"), row.saves);
    }
}

// Killed between publishing two worlds: the next start publishes the rest.
TEST(WorldImport, KilledWhilePublishingEndsWithEveryWorldAtTheNextStart) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    test::TempDataDir data;
    InstanceStore::instance().load();
    const fs::path game = data.path();  // the data folder's own worlds
    // a world of the same name appeared meanwhile: the rest take free names
    test::writeTextFile(game / "saves/C/level.dat", "earlier");
    test::writeZip(data / "w.zip", {{"A/level.dat", "a"}, {"B/level.dat", "b"}, {"C/level.dat", "c"}});
    const std::vector<std::string> argv{
        "env", "LD_PRELOAD=" + test::renameShim(),
        std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0:detect_leaks=0",
        // the worlds are staged as "0", "1", "2": killed as the second goes
        "OLVANE_SHIM_KILL_AT_RENAME=1", test::roadRunnerBinary(), data.path().string(), "kill", "world",
        game.string(), (data / "w.zip").string()};
    EXPECT_NE(test::runProgram(argv, data / "runner.log"), 0) << util::readFile(data / "runner.log").value_or("");
    std::vector<std::string> left;
    for (const std::string& f : test::walk(game / "saves"))
        if (f.find('/') == std::string::npos) left.push_back(f);
    ASSERT_EQ(left.size(), 3u) << "A, C and the staging folder";
    EXPECT_EQ(left[0].rfind(".staging-", 0), 0u);
    EXPECT_EQ((std::vector<std::string>{left[1], left[2]}), (std::vector<std::string>{"A", "C"}));

    leftovers::removeUnfinished();
    EXPECT_EQ(test::walk(game / "saves"),
              (std::vector<std::string>{"A", "A/level.dat", "B", "B/level.dat", "C", "C (2)", "C (2)/level.dat",
                                        "C/level.dat"}));
    EXPECT_EQ(util::readFile(game / "saves/C/level.dat"), "earlier");
    EXPECT_EQ(util::readFile(game / "saves/C (2)/level.dat"), "c");
}

} // namespace
} // namespace mc
