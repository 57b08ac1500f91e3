// Temporaries are ours by proof: a record that a living process keeps locked
// names each one, and the start sweep takes only what a dead process's record
// names, when the thing there is still the one recorded.

#include "core/files/atomic_write.h"
#include "core/files/held.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/files/files.h"
#include "core/files/part_file.h"
#include "core/files/paths.h"
#include "core/files/staging.h"
#include "core/base/text.h"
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

// A name with a random part only its record knows is the record's even when
// its maker died between making it and saying so; the recorded folder is the
// only place the sweep looks, whatever now stands at its path; a file put
// aside goes back to its name unless its replacement stands.
TEST(HeldTemporary, ANameOnlyItsRecordKnowsIsSweptOnlyWhereItWasMade) {
    mc::test::TempDataDir data;
    struct Case {
        std::string what;
        // in its own folder: makes what a dead run left, and says what must be
        // gone and what must stay (paths below the folder, with their content)
        std::function<void(const fs::path& dir, std::vector<std::string>& gone,
                           std::vector<std::pair<std::string, std::string>>& kept)>
            run;
    };
    const fs::path elsewhere = data / "elsewhere";
    const std::vector<Case> cases = {
        {"a file, killed before it said what it made",
         [](const fs::path& dir, auto& gone, auto&) {
             HeldTemporary h = HeldTemporary::fresh(dir, "settings.json", ".tmp-", HeldTemporary::Kind::File);
             writeTextFile(h.path(), "half");
             gone.push_back(h.path().filename().string());
             h.abandon();
         }},
        {"a folder, killed before it said what it made",
         [](const fs::path& dir, auto& gone, auto&) {
             const std::string token = HeldTemporary::freshToken();
             HeldTemporary h(dir / (".staging-" + token), HeldTemporary::Kind::Folder, token);
             writeTextFile(h.path() / "level.dat", "half");
             gone.push_back(h.path().filename().string());
             h.abandon();
         }},
        {"a folder where a file was recorded",
         [](const fs::path& dir, auto&, auto& kept) {
             HeldTemporary h = HeldTemporary::fresh(dir, "a.jar", ".update-", HeldTemporary::Kind::File);
             writeTextFile(h.path() / "inside", "not a file of ours");
             kept.push_back({h.path().filename().string() + "/inside", "not a file of ours"});
             h.abandon();
         }},
        {"its folder moved away and a link to another put in its place",
         [elsewhere](const fs::path& dir, auto&, auto& kept) {
             HeldTemporary h = HeldTemporary::fresh(dir / "chosen", ".out.zip", ".olvane-partial.tmp-",
                                                    HeldTemporary::Kind::FileRewritten);
             writeTextFile(h.path(), "half");
             h.made();
             const std::string leaf = h.path().filename().string();
             h.abandon();
             fs::rename(dir / "chosen", dir / "moved");
             writeTextFile(elsewhere / leaf, "someone else's");
             writeTextFile(elsewhere / (leaf + ".Ab12Cd"), "someone else's");
             fs::create_directory_symlink(elsewhere, dir / "chosen");
             kept.push_back({"moved/" + leaf, "half"});
             kept.push_back({"chosen/" + leaf, "someone else's"});
             kept.push_back({"chosen/" + leaf + ".Ab12Cd", "someone else's"});
         }},
        {"an extraction's temporaries below a folder, never through a link",
         [elsewhere](const fs::path& dir, auto& gone, auto& kept) {
             const std::string token = HeldTemporary::freshToken();
             HeldTemporary h(dir / "chosen", HeldTemporary::Kind::FilesBelow, token);
             h.made();
             const std::string part = ".olvane-part-" + token + "-";
             writeTextFile(dir / "chosen" / (part + "0"), "half");
             writeTextFile(dir / "chosen" / "sub" / "deeper" / (part + "7"), "half");
             gone.push_back("chosen/" + part + "0");
             gone.push_back("chosen/sub/deeper/" + part + "7");
             writeTextFile(dir / "chosen" / "sub" / "lib.so", "extracted");
             writeTextFile(dir / "chosen" / ".olvane-part-anotherrun123-0", "another extraction's");
             writeTextFile(elsewhere / "linked" / (part + "1"), "someone else's");
             fs::create_directory_symlink(elsewhere / "linked", dir / "chosen" / "link");
             kept.push_back({"chosen/sub/lib.so", "extracted"});
             kept.push_back({"chosen/.olvane-part-anotherrun123-0", "another extraction's"});
             kept.push_back({"chosen/link/" + part + "1", "someone else's"});
             h.abandon();
         }},
        {"a file put aside, its replacement never placed",
         [](const fs::path& dir, auto& gone, auto& kept) {
             writeTextFile(dir / "a-1.jar", "old");
             HeldTemporary h = HeldTemporary::putAside(dir / "a-1.jar", dir / "a-2.jar", ".replaced-");
             fs::rename(dir / "a-1.jar", h.path());
             gone.push_back(h.path().filename().string());
             kept.push_back({"a-1.jar", "old"});
             h.abandon();
         }},
        {"a file put aside, its replacement placed",
         [](const fs::path& dir, auto& gone, auto& kept) {
             writeTextFile(dir / "a-1.jar", "old");
             HeldTemporary h = HeldTemporary::putAside(dir / "a-1.jar", dir / "a-2.jar", ".replaced-");
             fs::rename(dir / "a-1.jar", h.path());
             h.made();
             writeTextFile(dir / "a-2.jar", "new");
             gone.push_back(h.path().filename().string());
             gone.push_back("a-1.jar");
             kept.push_back({"a-2.jar", "new"});
             h.abandon();
         }},
    };
    std::vector<std::vector<std::string>> gone(cases.size());
    std::vector<std::vector<std::pair<std::string, std::string>>> kept(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        fs::create_directories(data / ("r" + std::to_string(i)) / "chosen");
        cases[i].run(data / ("r" + std::to_string(i)), gone[i], kept[i]);
    }
    mc::util::removeUnheldTemporaries();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const fs::path dir = data / ("r" + std::to_string(i));
        for (const std::string& n : gone[i]) EXPECT_FALSE(there(dir / n)) << n;
        for (const auto& [n, text] : kept[i]) EXPECT_EQ(mc::util::readFile(dir / n), text) << n;
    }
    EXPECT_FALSE(there(mc::util::heldRecordsDir()));
}

// A file whose name has the most bytes a name may have: every temporary of
// it fits the limit (a library's own temporary beside an archive's too), is
// recorded, and the file is written.
TEST(HeldTemporary, TemporariesOfTheLongestNamesFitTheNameLimit) {
    mc::test::TempDataDir data;
    const fs::path dir = data / "long";
    fs::create_directories(dir);
    // 255 bytes, two-byte letters: a cut never splits one
    std::string name = "a";
    for (int i = 0; i < 127; ++i) name += "ж";
    ASSERT_EQ(name.size(), 255u);
    struct Case {
        std::string what;
        std::function<fs::path()> make;  // makes it, held; its path
        std::size_t room;                // bytes a library may add to it
    };
    std::vector<mc::util::PartFile> parts;
    const std::vector<Case> cases = {
        {"an atomic write's",
         [&] { return HeldTemporary::fresh(dir, name, ".tmp1-2-", HeldTemporary::Kind::File).path(); }, 0},
        {"an archive's", [&] { return mc::util::holdPartialBeside(dir / name).path(); }, 7},
        {"a part file", [&] {
             parts.push_back(mc::util::PartFile::create(dir / name));
             return parts.back().path();
         }, 0},
        {"a file moved aside",
         [&] { return HeldTemporary::putAside(dir / name, dir / "b.jar", ".replaced-").path(); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = c.make();
        ASSERT_FALSE(p.empty());
        EXPECT_LE(p.filename().native().size() + c.room, 255u) << p.filename();
        EXPECT_EQ(p.parent_path(), dir);
    }
    EXPECT_TRUE(parts.back().ok());
    EXPECT_TRUE(mc::util::writeFileAtomic(dir / name, "whole"));
    EXPECT_EQ(mc::util::readFile(dir / name), "whole");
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

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The records set aside in "<temp>/planted", moved to `to` (a folder someone
// else made), as a forger would plant them.
void moveRecords(const fs::path& to) {
    const fs::path from = mc::paths::tempDir() / "planted";
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(from)) fs::rename(e.path(), to / e.path().filename());
    fs::remove(from);
}

// Records drive deletions only from a folder of records the launcher made:
// ours, 0700, a real folder, judged through its descriptor. Another user's
// "held" (temp a link to /tmp), a folder others may write in, a link, or a
// file there is neither believed nor removed, told once, and new records go
// to a folder of our own beside it. One an earlier version made (ours, the
// usual mode) is believed once made 0700.
TEST(HeldTemporary, RecordsAreBelievedOnlyFromAFolderOfOurOwn) {
    struct Case {
        std::string what;
        // makes "held" in temp with the planted records (in from), or a
        // folder of ours of an earlier version holding them
        std::function<void(const fs::path& held, const fs::path& data)> make;
        bool believed;
    };
    const uid_t nobody = 65534;
    const std::vector<Case> cases = {
        {"another user's folder",
         [nobody](const fs::path& held, const fs::path&) {
             fs::create_directory(held);
             ::chmod(held.c_str(), 0700);
             moveRecords(held);
             for (const auto& e : fs::directory_iterator(held)) ASSERT_EQ(::chown(e.path().c_str(), nobody, nobody), 0);
             ASSERT_EQ(::chown(held.c_str(), nobody, nobody), 0);
         },
         false},
        {"ours, but anyone may write in it",
         [](const fs::path& held, const fs::path&) {
             fs::create_directory(held);
             moveRecords(held);
             ASSERT_EQ(::chmod(held.c_str(), 0777), 0);
         },
         false},
        {"ours, but our group may write in it",
         [](const fs::path& held, const fs::path&) {
             fs::create_directory(held);
             moveRecords(held);
             ASSERT_EQ(::chmod(held.c_str(), 0770), 0);
         },
         false},
        {"a link to a folder of ours elsewhere",
         [](const fs::path& held, const fs::path& data) {
             fs::create_directories(data / "elsewhere");
             ::chmod((data / "elsewhere").c_str(), 0700);
             moveRecords(data / "elsewhere");
             fs::create_directory_symlink(data / "elsewhere", held);
         },
         false},
        {"a file", [](const fs::path& held, const fs::path& data) {
             moveRecords(data / "elsewhere");
             writeTextFile(held, "not a folder");
         },
         false},
        {"an earlier version's folder of ours",
         [](const fs::path& held, const fs::path&) {
             fs::create_directory(held);
             moveRecords(held);
             ASSERT_EQ(::chmod(held.c_str(), 0755), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mc::test::TempDataDir data;
        const fs::path temp = mc::paths::tempDir(), held = temp / "held";
        fs::create_directories(temp);
        // what a forged record names: a file of the user's whose name holds the "token"
        const std::string token = "abcdefghijkl";
        const fs::path victim = data / "docs" / ("notes-" + token + ".txt");
        writeTextFile(victim, "the user's");
        {
            HeldTemporary forged(victim, HeldTemporary::Kind::File, token);
            ASSERT_TRUE(forged.ok());
            forged.made();
            forged.abandon();
        }
        fs::rename(held, temp / "planted");
        c.make(held, data.path());
        if (::testing::Test::HasFatalFailure()) return;

        mc::util::removeUnheldTemporaries();
        mc::util::removeUnheldTemporaries();  // told once, however often it is met
        EXPECT_EQ(there(victim), !c.believed);
        const std::string log = data.readLog();
        if (c.believed) {
            EXPECT_FALSE(there(held));  // emptied, so gone
            EXPECT_EQ(count(log, "Left alone " + held.string()), 0u) << log;
            continue;
        }
        EXPECT_TRUE(there(held));  // left as it was
        EXPECT_EQ(count(log, "Left alone " + held.string() + ": not a folder of records of ours"), 1u) << log;

        // new records go to a folder of our own beside it, which the sweep believes
        HeldTemporary ours = HeldTemporary::fresh(data / "work", "a.json", ".tmp-", HeldTemporary::Kind::File);
        ASSERT_TRUE(ours.ok());
        const fs::path own = mc::util::heldRecordsDir();
        EXPECT_NE(own, held);
        EXPECT_EQ(own.parent_path(), temp);
        struct stat st{};
        ASSERT_EQ(::lstat(own.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        writeTextFile(ours.path(), "half");
        ours.abandon();
        mc::util::removeUnheldTemporaries();
        EXPECT_FALSE(there(ours.path()));
        EXPECT_FALSE(there(own));
        EXPECT_TRUE(there(victim));
        EXPECT_EQ(count(data.readLog(), "Left alone " + held.string() + ": not a folder of records of ours"), 1u);
    }
}

// A record in our own folder that names a path outside the data folder is
// refused and told; the temporaries we make beside a file the user chose (an
// export's archive) are known by their names there.
TEST(HeldTemporary, ARecordNamingAPathOutsideTheDataFolderIsRefused) {
    mc::test::TempDataDir data;
    mc::test::TempDir outside;
    const std::string token = "abcdefghijkl";
    // beside the data folder, its name beginning with the data folder's
    const fs::path sibling = data.path().string() + "-other";
    struct Case {
        std::string what;
        fs::path path;
        HeldTemporary::Kind kind;
    };
    const std::vector<Case> refused = {
        {"a file of the user's", outside / ("notes-" + token + ".txt"), HeldTemporary::Kind::File},
        {"a folder of the user's", outside / ("photos-" + token), HeldTemporary::Kind::Folder},
        {"a folder whose name begins with the data folder's", sibling / ("x-" + token), HeldTemporary::Kind::File},
    };
    for (const Case& c : refused) {
        if (c.kind == HeldTemporary::Kind::Folder) fs::create_directories(c.path);
        else writeTextFile(c.path, "the user's");
        HeldTemporary h(c.path, c.kind, token);
        ASSERT_TRUE(h.ok());
        h.made();
        h.abandon();
    }
    HeldTemporary exported = mc::util::holdPartialBeside(outside / "out.zip");
    ASSERT_TRUE(exported.ok());
    writeTextFile(exported.path(), "half");
    exported.made();
    exported.abandon();

    mc::util::removeUnheldTemporaries();
    for (const Case& c : refused) EXPECT_TRUE(there(c.path)) << c.what;
    EXPECT_FALSE(there(exported.path()));
    EXPECT_EQ(count(data.readLog(), "Refused the record"), refused.size()) << data.readLog();
    EXPECT_FALSE(there(mc::util::heldRecordsDir()));  // refused records go too
    fs::remove_all(sibling);
}

// A leftover is known by the token in its name and the record that named it:
// started again on a drive with another device number and other inode
// numbers (a reboot that renumbered it, a FAT-like driver), the sweep takes
// every one, puts back a file moved aside, and reads the records earlier
// versions left, judging them by the random part of the names they made.
TEST(HeldTemporary, ALeftoverIsKnownByItsTokenOnADriveNumberedAnew) {
    mc::test::TempDataDir data;
    const fs::path dir = data / "work";
    fs::create_directories(dir);
    std::vector<fs::path> gone;
    std::vector<std::pair<fs::path, std::string>> kept;

    // a staging folder of a run killed while it filled it
    const pid_t child = ::fork();
    if (child == 0) {
        mc::util::StagingDir staging(dir);
        writeTextFile(staging.path() / "level.dat", "half");
        ::_exit(0);  // no destructor runs, as with a kill
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (const auto& e : fs::directory_iterator(dir)) gone.push_back(e.path());
    ASSERT_EQ(gone.size(), 1u);

    HeldTemporary update = HeldTemporary::fresh(dir, ".b.jar", ".update-", HeldTemporary::Kind::File);
    writeTextFile(update.path(), "new, half");
    update.made();
    gone.push_back(update.path());
    update.abandon();

    writeTextFile(dir / "a-1.jar", "old");
    HeldTemporary aside = HeldTemporary::putAside(dir / "a-1.jar", dir / "a-2.jar", ".replaced-");
    fs::rename(dir / "a-1.jar", aside.path());
    aside.made();
    gone.push_back(aside.path());
    kept.push_back({dir / "a-1.jar", "old"});  // the new one never came: the old one is back
    aside.abandon();

    writeTextFile(dir / "c-1.jar", "old");
    HeldTemporary replaced = HeldTemporary::putAside(dir / "c-1.jar", dir / "c-2.jar", ".replaced-");
    fs::rename(dir / "c-1.jar", replaced.path());
    replaced.made();
    writeTextFile(dir / "c-2.jar", "new");
    gone.push_back(replaced.path());
    kept.push_back({dir / "c-2.jar", "new"});
    replaced.abandon();

    const std::string token = HeldTemporary::freshToken();
    HeldTemporary below(dir / "natives", HeldTemporary::Kind::FilesBelow, token);
    fs::create_directories(dir / "natives");
    below.made();
    writeTextFile(dir / "natives" / "sub" / (".olvane-part-" + token + "-3"), "half");
    writeTextFile(dir / "natives" / "sub" / "lib.so", "whole");
    gone.push_back(dir / "natives" / "sub" / (".olvane-part-" + token + "-3"));
    kept.push_back({dir / "natives" / "sub" / "lib.so", "whole"});
    below.abandon();

    // records earlier versions left: the oldest form (no token: the random
    // part of the name it made), and the one with its folder's numbers
    const fs::path records = mc::util::heldRecordsDir();
    fs::create_directories(records);
    ::chmod(records.c_str(), 0700);
    auto record = [&](const std::string& id, const std::string& text) {
        writeTextFile(records / id, text);
    };
    const fs::path oldStaging = dir / ".staging-1734370000000_ab3x9";
    writeTextFile(oldStaging / "level.dat", "half");
    record("1-0-a", std::string("d\t") + oldStaging.string() + '\0' + "1 2\n");
    gone.push_back(oldStaging);
    const fs::path oldPlain = dir / "plain.tmp";  // no random part, other numbers: not proven ours
    writeTextFile(oldPlain, "maybe the user's");
    record("1-1-a", std::string("f\t") + oldPlain.string() + '\0' + "1 3\n");
    kept.push_back({oldPlain, "maybe the user's"});
    const std::string earlierToken = HeldTemporary::freshToken();
    const fs::path earlier = dir / (".d.jar.update-" + earlierToken);
    writeTextFile(earlier, "half");
    record("1-2-a", std::string("F\t") + earlier.string() + '\0' + earlierToken + '\0' + "1 4" + '\0' + '\0' +
                        "1 5\n");
    gone.push_back(earlier);

    struct Renumbered {
        Renumbered() { mc::util::shiftIdentitiesForTests(1u << 20, 7777); }
        ~Renumbered() { mc::util::shiftIdentitiesForTests(0, 0); }
    } renumbered;
    mc::util::removeUnheldTemporaries();
    for (const fs::path& p : gone) EXPECT_FALSE(there(p)) << p;
    for (const auto& [p, text] : kept) EXPECT_EQ(mc::util::readFile(p), text) << p;
    EXPECT_FALSE(there(records));  // every record judged, and gone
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
