// Temporaries are ours by proof: a record that a living process keeps locked
// names each one, and the start sweep takes only what a dead process's record
// names, when the thing there is still the one recorded.

#include "core/held.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/paths.h"
#include "core/staging.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

using mc::util::HeldTemporary;
using mc::test::writeTextFile;

bool there(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// An abandoned record is what a dead process leaves: unlocked, still there.
TEST(HeldTemporary, TheSweepTakesWhatADeadRecordNamesWhenItIsStillTheRecordedThing) {
    mc::test::TempDataDir data;
    const fs::path dir = data / "work";
    fs::create_directories(dir);
    struct Case {
        std::string what;
        HeldTemporary::Kind kind;
        std::function<void(const fs::path&, HeldTemporary&)> make;  // makes it (and what happens after)
        bool dead;                                                    // its holder gone
        std::vector<std::string> gone, kept;                          // names in dir after the sweep
    };
    const std::vector<Case> cases = {
        {"a dead run's folder", HeldTemporary::Kind::Folder,
         [](const fs::path& p, HeldTemporary& h) {
             writeTextFile(p / "deep" / "f", "x");
             h.made();
         },
         true, {"c0"}, {}},
        {"a living run's folder", HeldTemporary::Kind::Folder,
         [](const fs::path& p, HeldTemporary& h) {
             writeTextFile(p / "f", "x");
             h.made();
         },
         false, {}, {"c1"}},
        {"another folder now at the recorded path", HeldTemporary::Kind::Folder,
         [](const fs::path& p, HeldTemporary& h) {
             fs::create_directories(p);
             h.made();
             writeTextFile(p.string() + "-users" + "/users", "the user's");  // made while p lives: another inode
             fs::remove(p);
             fs::rename(p.string() + "-users", p);
         },
         true, {}, {"c2"}},
        {"killed before it said what it made", HeldTemporary::Kind::Folder,
         [](const fs::path& p, HeldTemporary&) { fs::create_directories(p); }, true, {}, {"c3"}},
        {"a dead run's file", HeldTemporary::Kind::File,
         [](const fs::path& p, HeldTemporary& h) {
             writeTextFile(p, "x");
             h.made();
         },
         true, {"c4"}, {}},
        {"a link now at the recorded path", HeldTemporary::Kind::File,
         [dir](const fs::path& p, HeldTemporary& h) {
             writeTextFile(p, "x");
             h.made();
             fs::remove(p);
             writeTextFile(dir / "target", "the user's");
             fs::create_symlink(dir / "target", p);
         },
         true, {}, {"c5", "target"}},
        {"a file a library wrote over, and its own temporaries", HeldTemporary::Kind::FileRewritten,
         [dir](const fs::path& p, HeldTemporary& h) {
             writeTextFile(p, "x");
             h.made();
             writeTextFile(dir / "c6.Ab12Cd", "half");
             fs::rename(dir / "c6.Ab12Cd", p);
             writeTextFile(dir / "c6.Ab12Cd", "half");
             writeTextFile(dir / "c6.longer1", "not its form");
         },
         true, {"c6", "c6.Ab12Cd"}, {"c6.longer1"}},
        {"a living run's file", HeldTemporary::Kind::FileRewritten,
         [](const fs::path& p, HeldTemporary& h) {
             writeTextFile(p, "x");
             h.made();
         },
         false, {}, {"c7"}},
    };
    std::vector<HeldTemporary> living;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        HeldTemporary h(dir / ("c" + std::to_string(i)), cases[i].kind);
        ASSERT_TRUE(h.ok());
        cases[i].make(h.path(), h);
        if (cases[i].dead) h.abandon();
        else living.push_back(std::move(h));
    }
    // the living ones are told apart by their lock, this process's own included
    auto held = mc::util::heldTemporaries();
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<fs::path>{dir / "c1", dir / "c7"}));

    EXPECT_EQ(mc::util::removeUnheldTemporaries(), 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& n : c.gone) EXPECT_FALSE(there(dir / n)) << n;
        for (const std::string& n : c.kept) EXPECT_TRUE(there(dir / n)) << n;
    }
    EXPECT_EQ(mc::util::readFile(dir / "c2" / "users"), "the user's");
    EXPECT_EQ(mc::util::readFile(dir / "target"), "the user's");
    // the dead records went with the judgement; the living ones stay until dropped
    EXPECT_EQ(std::distance(fs::directory_iterator(mc::util::heldRecordsDir()), fs::directory_iterator()), 2);
    living.clear();
    EXPECT_FALSE(there(mc::util::heldRecordsDir()));  // the last record took its folder along
    EXPECT_NE(data.readLog().find("Left alone " + (dir / "c2").string()), std::string::npos);
}

// A staging folder is recorded while it lives and dropped from the records
// once published or removed; the folder sweep takes only its own folder's.
TEST(HeldTemporary, StagingFoldersAreRecordedWhileTheyLive) {
    mc::test::TempDataDir data;
    const fs::path a = data / "a", b = data / "b";
    {
        mc::util::StagingDir published(a), dropped(a);
        ASSERT_EQ(published.publish(a / "done"), 0);
        EXPECT_EQ(mc::util::heldTemporaries(), std::vector<fs::path>{dropped.path()});
    }
    EXPECT_FALSE(there(mc::util::heldRecordsDir()));
    EXPECT_TRUE(there(a / "done"));

    // what dead runs left in a and in b: the sweep of a takes a's only
    for (const fs::path& where : {a, b}) {
        HeldTemporary h(where / ".staging-dead", HeldTemporary::Kind::Folder);
        fs::create_directories(h.path());
        h.made();
        h.abandon();
    }
    EXPECT_EQ(mc::util::removeStagingIn(a), 1);
    EXPECT_FALSE(there(a / ".staging-dead"));
    EXPECT_TRUE(there(b / ".staging-dead"));
    EXPECT_EQ(mc::util::removeStagingIn(b / "."), 1);  // however the folder is written
    EXPECT_FALSE(there(b / ".staging-dead"));
}

// Names from outside never become hidden names, nor ours.
TEST(HeldTemporary, NamesFromOutsideAreVisible) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {".staging-keep", "staging-keep"}, {".mysave", "mysave"}, {". .x", "x"},
        {"..", "unnamed"},                 {"a/b", "a_b"},        {"World.", "World"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(mc::util::visibleName(in), out) << in;
}

} // namespace
