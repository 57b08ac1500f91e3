// Two preparations of one version at once (a launch and a repair of two
// instances of it): one builds the natives folder, the other waits for it and
// uses what it built; neither empties the folder the other fills.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/archive/zip.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "install/natives.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace mc {
namespace {

using test::namesIn;

// A few kilobytes each, every library's bytes its own.
std::string bytesOf(char c, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(c + i % 7));
    return s;
}

Library nativesJar(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    ZipWriter zip;
    EXPECT_TRUE(zip.open(paths::librariesDir() / path));
    for (const auto& [name, bytes] : entries) EXPECT_TRUE(zip.addBytes(name, bytes, 0));
    EXPECT_TRUE(zip.finish());
    Library lib;
    lib.name = lib.path = path;
    lib.sha1 = "sha-of-" + path;
    lib.native = true;
    lib.extractExclude = {"META-INF/"};
    return lib;
}

// The rounds hunt a race, so their number is what counts; they are split in
// shards that ctest runs side by side, each in a data folder of its own.
constexpr int kShards = 4;
constexpr int kRoundsPerShard = 100;

class NativesRace : public ::testing::TestWithParam<int> {};

TEST_P(NativesRace, TwoPreparationsAtOnceBuildOneWholeFolder) {
    test::TempDataDir data;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"liblwjgl.so", bytesOf('a', 3000)},
        {"libglfw.so", bytesOf('k', 2000)},
        {"libopenal.so", bytesOf('u', 2500)},
    };
    ResolvedVersion version;
    version.id = version.jar = "1.20.1";
    version.libraries = {nativesJar("lwjgl.jar", {{"META-INF/MANIFEST.MF", "m"}, files[0]}),
                         nativesJar("glfw.jar", {files[1]}), nativesJar("openal.jar", {files[2]})};
    const fs::path folder = paths::versionsDir() / version.id / "natives";

    for (int round = 0; round < kRoundsPerShard; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // every round starts from a folder that must be built: none, or one
        // whose marker stands over another library's bytes
        if (round % 2 == 0) util::removeAll(folder);
        else test::writeTextFile(folder / "liblwjgl.so", files[2].second);

        std::atomic<int> ready{0};
        std::string errors[2];
        std::vector<std::thread> preparations;
        for (int i = 0; i < 2; ++i)
            preparations.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < 2) std::this_thread::yield();
                errors[i] = test::errorOf([&] { extractNatives(version, folder); });
            });
        for (auto& t : preparations) t.join();
        EXPECT_EQ(errors[0], "(no error)");
        EXPECT_EQ(errors[1], "(no error)");

        // the marker stands only over the right bytes
        std::set<std::string> expected{".olvane_natives"};
        for (const auto& [name, bytes] : files) {
            expected.insert(name);
            EXPECT_EQ(util::readFile(folder / name).value_or("<missing>"), bytes) << name;
        }
        EXPECT_EQ(namesIn(folder), expected);
        const auto marker = nlohmann::json::parse(util::readFile(folder / ".olvane_natives").value_or("{}"));
        EXPECT_EQ(marker.value("jars", std::string()), nativesKey(version));
        // nothing of either build is left beside it
        EXPECT_EQ(namesIn(folder.parent_path()), std::set<std::string>{"natives"});
        if (::testing::Test::HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, NativesRace, ::testing::Range(0, kShards));

} // namespace
} // namespace mc
