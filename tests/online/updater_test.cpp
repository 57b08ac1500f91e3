#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#include <sys/stat.h>

#include <iostream>
#include <optional>

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/net/http.h"

#include "core/files/hash.h"
#include "core/files/process.h"
#include "online/machine_id.h"
#include "online/roles.h"
#include "online/updater.h"
#include "online_test_util.h"
#include "support/build_paths.h"
#include "support/full_disk.h"

using namespace online_test;
namespace fs = std::filesystem;
using mc::updater::UpdateInfo;

namespace {

json feedOf(std::vector<json> entries) { return {{"Assets", std::move(entries)}}; }

json full(const std::string& version, const std::string& notes = "", const std::string& file = "pkg.tar.gz",
          const std::string& sha1 = std::string(40, 'A')) {
    return {{"Type", "Full"}, {"Version", version}, {"FileName", file}, {"SHA1", sha1}, {"Size", 1234},
            {"NotesMarkdown", notes}};
}

void writeExecutable(const fs::path& p, const std::string& text) {
    mc::test::writeTextFile(p, text);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A program that records which version of it started (in OLVANE_TEST_OUT when
// set, else the install root), and first what Update gave it to tell the user.
std::string programScript(const std::string& version) {
    return "#!/bin/sh\nout=\"${OLVANE_TEST_OUT:-$(dirname \"$0\")/..}\"\n"
           "[ -n \"$OLVANE_UPDATE_OUTCOME\" ] && printf '%s' \"$OLVANE_UPDATE_OUTCOME\" > \"$out/told\"\n"
           "echo " + version + " > \"$out/started\"\n";
}

bool waitForFile(const fs::path& p, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (fs::exists(p) && fs::file_size(p) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string readText(const fs::path& p) { return mc::util::readFile(p).value_or("(missing)"); }

bool waitForGone(const fs::path& p, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (!fs::exists(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// An install root: current/olvane (the old program) and the real Update beside it.
struct InstallRoot {
    mc::test::TempDir dir;
    fs::path root = dir.path();
    fs::path current = root / "current";
    fs::path exe = current / "olvane";

    InstallRoot() {
        writeExecutable(exe, programScript("old"));
        fs::copy_file(mc::test::updateBinary(), root / "Update");
    }
};

// A real program of this machine that reports version when started.
void stageProgram(const fs::path& dir, const std::string& version) {
    fs::create_directories(dir);
    fs::copy_file(mc::test::updateStandInBinary(), dir / "olvane", fs::copy_options::overwrite_existing);
    mc::test::writeTextFile(dir / "version.txt", version + "\n");
}

// The folder as an update package (.tar.gz, modes kept).
std::string packageOf(const fs::path& dir) {
    const fs::path pkg = dir.parent_path() / (dir.filename().string() + ".tar.gz");
    EXPECT_EQ(mc::test::runProgram({"tar", "-czf", pkg.string(), "-C", dir.string(), "."}), 0);
    const std::string bytes = readText(pkg);
    fs::remove(pkg);
    return bytes;
}

// The pid of a process that has already ended.
long endedPid() {
    mc::Process p;
    std::string error;
    mc::Process::Options o;
    o.exe = "true";
    EXPECT_TRUE(p.start(o, &error)) << error;
    p.wait();
    return static_cast<long>(p.pid());
}

struct UpdaterTest : BackendTest {
    void SetUp() override {
        BackendTest::SetUp();
        fake.setChannel(mc::backend::hwid(), "stable");
        mc::backend::fetchUpdateChannel();  // the stored channel starts from stable
    }
    void serveFeed(const std::string& channel, const json& feed) {
        fake.fail("/static/uploads/updates/" + channel + "/releases." + channel + ".json",
                  mc::test::FixtureRoute::json(feed.dump()));
    }
};

} // namespace

TEST(UpdaterHook, VeloappArgumentsOnly) {
    auto hook = [](std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        return mc::updater::isInstallerHookInvocation(static_cast<int>(argv.size()), argv.data());
    };
    EXPECT_FALSE(hook({"olvane"}));
    EXPECT_FALSE(hook({"--veloapp-install"}));  // the program name itself does not count
    EXPECT_TRUE(hook({"olvane", "--veloapp-install"}));
    EXPECT_TRUE(hook({"olvane", "x", "--veloapp-updated", "y"}));
    EXPECT_FALSE(hook({"olvane", "--Veloapp-install", "-veloapp-x"}));
}

TEST(UpdaterLayout, InstalledCopyNeedsCurrentAndUpdate) {
    mc::test::TempDir dir;
    mc::test::writeTextFile(dir / "Update", "x");
    EXPECT_EQ(mc::updater::installRootOf(dir / "current" / "olvane"), dir.path());
    EXPECT_TRUE(mc::updater::isInstalledAt(dir / "current" / "olvane"));
    EXPECT_FALSE(mc::updater::isInstalledAt(dir / "Current" / "olvane"));
    EXPECT_FALSE(mc::updater::isInstalledAt(dir / "bin" / "olvane"));
    fs::remove(dir / "Update");
    EXPECT_FALSE(mc::updater::isInstalledAt(dir / "current" / "olvane"));
}

// The launcher's side of the hand-over: one byte on the pipe Update gave it,
// named by descriptor and the pipe's inode; a value that names another pipe
// (inherited by a later process) is left alone.
TEST(UpdaterHandOver, ReportsItsStartOnTheGivenPipeOnly) {
    mc::test::TempDataDir data;
    auto pipeOf = [](int fds[2]) {
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    };
    auto inode = [](int fd) {
        struct stat st {};
        EXPECT_EQ(::fstat(fd, &st), 0);
        return static_cast<unsigned long long>(st.st_ino);
    };
    auto pending = [](int fd) {
        char buf[8];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        return n < 0 ? (errno == EAGAIN ? std::string("(nothing)") : std::string("(error)"))
                     : n == 0 ? std::string("(closed)") : std::string(buf, static_cast<std::size_t>(n));
    };
    int first[2], second[2];
    pipeOf(first);
    pipeOf(second);
    for (const std::string& stale : std::vector<std::string>{std::to_string(first[1]) + ":" + std::to_string(inode(first[1]) + 1),
                                    std::to_string(first[1]), "x:1", "0:" + std::to_string(inode(first[1]))}) {
        ::setenv("OLVANE_UPDATE_READY_FD", stale.c_str(), 1);
        mc::updater::reportStarted();
        EXPECT_EQ(pending(first[0]), "(nothing)") << stale;
    }
    ::setenv("OLVANE_UPDATE_READY_FD", (std::to_string(first[1]) + ":" + std::to_string(inode(first[1]))).c_str(), 1);
    mc::updater::reportStarted();
    EXPECT_EQ(pending(first[0]), "1");
    EXPECT_EQ(pending(first[0]), "(closed)");  // its end was closed after saying so
    // told once per process
    ::setenv("OLVANE_UPDATE_READY_FD", (std::to_string(second[1]) + ":" + std::to_string(inode(second[1]))).c_str(), 1);
    mc::updater::reportStarted();
    EXPECT_EQ(pending(second[0]), "(nothing)");
    ::unsetenv("OLVANE_UPDATE_READY_FD");
    for (int fd : {first[0], second[0], second[1]}) ::close(fd);
}

TEST(UpdaterFeed, DecisionTable) {
    ASSERT_LT(mc::util::compareVersions("2.0.0-beta", "2.0.0"), 0);
    struct Case {
        std::string name;
        std::vector<json> entries;
        std::string channel;
        bool installed;
        bool offered;
        std::string version = {};
        bool mandatory = false;
        bool toStable = false;
        std::string notes = {};
    };
    const Case cases[] = {
        {"same version", {full("2.0.0")}, "stable", true, false},
        {"newer", {full("2.0.1", " Fixes ")}, "stable", true, true, "2.0.1", false, false, "Fixes"},
        {"newest of several", {full("1.0"), full("2.1.0"), full("2.0.5")}, "stable", true, true, "2.1.0"},
        {"older, leading 1", {full("1.9.0")}, "stable", true, false},
        {"older, leading 2: back to stable", {full("2.0.0-beta")}, "stable", true, true, "2.0.0-beta", true, true,
         "Вы будете переведены на обычную версию."},
        {"back to stable, not installed", {full("2.0.0-beta", "notes")}, "dev", false, true, "2.0.0-beta", false, true, "notes"},
        {"back to stable on beta", {full("2.0.0-beta")}, "beta", true, false},
        {"MANDATORY alone, installed", {full("2.0.1", "MANDATORY")}, "stable", true, true, "2.0.1", true},
        {"MANDATORY alone, not installed", {full("2.0.1", "MANDATORY")}, "stable", false, true, "2.0.1", false},
        {"marker inside notes", {full("3", "a MANDATORY b")}, "stable", true, true, "3", true, false, "a  b"},
        {"only delta", {{{"Type", "Delta"}, {"Version", "9.0.0"}}}, "stable", true, false},
        {"no assets", {}, "stable", true, false},
    };
    for (const Case& c : cases) {
        std::optional<UpdateInfo> u = mc::updater::offerFromFeed(feedOf(c.entries), c.channel, c.installed);
        ASSERT_EQ(u.has_value(), c.offered) << c.name;
        if (!u) continue;
        EXPECT_EQ(u->version, c.version) << c.name;
        EXPECT_EQ(u->mandatory, c.mandatory) << c.name;
        EXPECT_EQ(u->toStable, c.toStable) << c.name;
        EXPECT_EQ(u->channel, c.channel) << c.name;
        if (!c.notes.empty() || c.version == "2.0.1") {
            EXPECT_EQ(u->notes, c.notes) << c.name;
        }
    }
}

TEST(UpdaterFeed, EntryFieldsAndVerifiability) {
    // Equal newest versions: the first wins; SHA-1 lower-cased; Size absent reads 0.
    json a = full("2.0.1", "", "first.tar.gz", std::string(40, 'B'));
    a.erase("Size");
    json b = full("2.0.1", "", "second.tar.gz");
    std::optional<UpdateInfo> u = mc::updater::offerFromFeed(feedOf({a, b}), "stable", true);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->fileName, "first.tar.gz");
    EXPECT_EQ(u->sha1, std::string(40, 'b'));
    EXPECT_EQ(u->size, 0);

    // Assets as an object: its values in key order.
    json byKey = {{"Assets", {{"x", full("2.0.2", "", "x.tar.gz")}, {"a", full("2.0.2", "", "a.tar.gz")}}}};
    EXPECT_EQ(mc::updater::offerFromFeed(byKey, "stable", true)->fileName, "a.tar.gz");

    // Names that leave the packages folder, and checksums that cannot verify: no offer.
    for (const std::string& name : std::vector<std::string>{"../x", "a/b", "a\\b", "", "..", ".", std::string("a\0b", 3)})
        EXPECT_FALSE(mc::updater::offerFromFeed(feedOf({full("2.0.1", "", name)}), "stable", true)) << name;
    for (const std::string& sha : std::vector<std::string>{"", "abc", std::string(40, 'g'), std::string(41, 'a')})
        EXPECT_FALSE(mc::updater::offerFromFeed(feedOf({full("2.0.1", "", "p.tar.gz", sha)}), "stable", true)) << sha;

    // Wrong shapes leave the check with the JSON library's type error.
    EXPECT_THROW(mc::updater::offerFromFeed(json::array(), "stable", true), json::type_error);
    EXPECT_THROW(mc::updater::offerFromFeed(feedOf({json(5)}), "stable", true), json::type_error);
    json badVersion = full("2.0.1");
    badVersion["Version"] = 201;
    EXPECT_THROW(mc::updater::offerFromFeed(feedOf({badVersion}), "stable", true), json::type_error);
}

TEST_F(UpdaterTest, FetchFollowsTheChannelAndKeepsItWhenTheQueryFails) {
    fake.setChannel(mc::backend::hwid(), "beta");
    serveFeed("beta", feedOf({full("2.5.0", "beta notes")}));
    std::optional<UpdateInfo> u = mc::updater::fetchUpdateInfo();
    ASSERT_TRUE(u) << data.readLog();
    EXPECT_EQ(u->channel, "beta");
    EXPECT_EQ(u->version, "2.5.0");
    EXPECT_FALSE(u->mandatory);  // the test program is not an installed copy

    // The channel query fails: still the beta feed, not a move back to stable.
    serveFeed("stable", feedOf({full("2.0.0-beta")}));
    fake.fail("/api/update/channel", mc::test::FixtureRoute::dropped());
    u = mc::updater::fetchUpdateInfo();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->channel, "beta");

    // A real answer of stable is followed: the back-to-stable offer.
    fake.restore("/api/update/channel");
    fake.setChannel(mc::backend::hwid(), "stable");
    u = mc::updater::fetchUpdateInfo();
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->toStable);
    EXPECT_EQ(mc::backend::updateChannel(), "stable");
}

TEST_F(UpdaterTest, AFeedThatCannotBeHadIsAFailureNotTheLatestVersion) {
    auto failure = [] {
        try {
            mc::updater::fetchUpdateInfo();
        } catch (const mc::updater::FeedUnavailable& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    };
    EXPECT_EQ(failure().rfind("Не удалось проверить обновления: ", 0), 0u) << failure();
    EXPECT_NE(failure().find("404"), std::string::npos) << failure();
    EXPECT_NE(data.readLog().find("No feed for stable (404)"), std::string::npos);

    fake.fail("/static/uploads/updates/stable/releases.stable.json", mc::test::FixtureRoute::ok("<html>"));
    EXPECT_EQ(failure(), "Не удалось проверить обновления: сервер ответил не списком версий");

    fake.fail("/static/uploads/updates/stable/releases.stable.json", mc::test::FixtureRoute::dropped());
    EXPECT_EQ(failure().rfind("Не удалось проверить обновления: ", 0), 0u) << failure();

    settings.set("server_url", "http://example.invalid/olvane");
    EXPECT_EQ(failure(), "Не удалось проверить обновления: сервер обновлений доступен только по http://");
}

TEST_F(UpdaterTest, DownloadRefusals) {
    InstallRoot inst;
    UpdateInfo u{"2.0.1", "stable", "", "pkg.tar.gz", std::string(40, '0'), 0, false, false};
    fake.fail("/static/uploads/updates/stable/pkg.tar.gz", mc::test::FixtureRoute::ok("not the package"));
    bool exited = false;
    mc::updater::HandOver h{inst.exe, endedPid(), [&] { exited = true; }};
    auto progress = [](const std::string&, float) {};

    // Bad SHA-1: nothing stays, nothing starts.
    std::string error = mc::test::errorOf([&] { mc::updater::downloadAndApply(u, progress, nullptr, h); });
    EXPECT_TRUE(error.starts_with("Ошибка загрузки ")) << error;
    EXPECT_FALSE(fs::exists(inst.root / "packages" / "pkg.tar.gz"));
    EXPECT_FALSE(exited);

    // A body past the size the feed states ends there, fetched once, kept nowhere.
    fake.clearLog();
    u.size = 10;
    error = mc::test::errorOf([&] { mc::updater::downloadAndApply(u, progress, nullptr, h); });
    EXPECT_TRUE(error.ends_with(mc::http::kBodyTooLarge)) << error;
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(inst.root / "packages" / "pkg.tar.gz"));
    EXPECT_TRUE(mc::test::partFilesBelow(inst.root / "packages").empty());
    EXPECT_FALSE(exited);
    u.size = 0;

    // A name outside the packages folder is refused before any request.
    fake.clearLog();
    u.fileName = "../x";
    EXPECT_EQ(mc::test::errorOf([&] { mc::updater::downloadAndApply(u, progress, nullptr, h); }),
              "Обновление отклонено: нет проверяемого имени или контрольной суммы пакета");
    EXPECT_TRUE(fake.requests().empty());

    // Not an installed copy.
    u.fileName = "pkg.tar.gz";
    h.exe = inst.root / "bin" / "olvane";
    EXPECT_EQ(mc::test::errorOf([&] { mc::updater::downloadAndApply(u, progress, nullptr, h); }),
              "Автообновление доступно только для установленной версии (Setup.exe)");
    EXPECT_FALSE(exited);
    EXPECT_FALSE(fs::exists(inst.root / "started"));
}

TEST_F(UpdaterTest, AppliesARealPackageEndToEnd) {
    InstallRoot inst;
    mc::test::writeTextFile(inst.current / "lib" / "data.txt", "v1");
    mc::test::TempDir staging;
    stageProgram(staging.path(), "new");
    mc::test::writeTextFile(staging / "lib" / "data.txt", "v2");
    const std::string bytes = packageOf(staging.path());
    fake.fail("/static/uploads/updates/beta/olvane%202.0.1.tar.gz", mc::test::FixtureRoute::ok(bytes));
    fake.fail("/static/uploads/updates/beta/olvane 2.0.1.tar.gz", mc::test::FixtureRoute::ok(bytes));

    UpdateInfo u{"2.0.1", "beta", "", "olvane 2.0.1.tar.gz", mc::hash::sha1Hex(bytes), 0, false, false};
    // The launcher to wait for: still running when the updater starts.
    mc::Process launcher;
    mc::Process::Options o;
    o.exe = "sleep";
    o.args = {"0.5"};
    std::string error;
    ASSERT_TRUE(launcher.start(o, &error)) << error;
    bool exited = false;
    std::vector<std::pair<std::string, float>> reports;
    mc::updater::downloadAndApply(
        u, [&](const std::string& text, float f) { reports.emplace_back(text, f); }, nullptr,
        {inst.exe, static_cast<long>(launcher.pid()), [&] { exited = true; }});

    EXPECT_TRUE(exited);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), (std::pair<std::string, float>{"Перезапуск для установки…", 1.0f}));
    EXPECT_TRUE(reports.front().first.starts_with("Скачивание обновления 2.0.1: ")) << reports.front().first;
    EXPECT_TRUE(fs::exists(inst.root / "packages" / "olvane 2.0.1.tar.gz"));

    ASSERT_TRUE(waitForFile(inst.root / "started"));
    EXPECT_EQ(readText(inst.root / "started"), "new\n");
    EXPECT_TRUE(launcher.wait() == 0 || !launcher.running());
    EXPECT_EQ(readText(inst.current / "lib" / "data.txt"), "v2");
    EXPECT_FALSE(fs::exists(inst.root / "current.new"));
    // the old program goes once the new one said it works, just after it started
    EXPECT_TRUE(waitForGone(inst.root / "current.old"));
}

TEST(UpdateProgram, RefusesUnsafePackagesAndKeepsTheOldProgram) {
    const char* script = R"(
import io, sys, tarfile
out, kind = sys.argv[1], sys.argv[2]
with tarfile.open(out, "w:gz") as t:
    def add(name, data=b"#!/bin/sh\n", typ=tarfile.REGTYPE, link=""):
        i = tarfile.TarInfo(name); i.type = typ; i.linkname = link; i.mode = 0o755
        if typ == tarfile.REGTYPE:
            i.size = len(data); t.addfile(i, io.BytesIO(data))
        else:
            t.addfile(i)
    if kind != "noprogram": add("olvane")
    if kind == "dotdot": add("../x")
    if kind == "nested": add("lib/../../x")
    if kind == "absolute": add("/tmp/olvane-abs-x")
    if kind == "symlink": add("lib", typ=tarfile.SYMTYPE, link="/etc")
    if kind == "hardlink": add("h", typ=tarfile.LNKTYPE, link="olvane")
    if kind == "fifo": add("f", typ=tarfile.FIFOTYPE)
    if kind == "noprogram": add("readme.txt")
)";
    for (const std::string kind : {"dotdot", "nested", "absolute", "symlink", "hardlink", "fifo", "noprogram", "garbage"}) {
        InstallRoot inst;
        const fs::path pkg = inst.root / "bad.tar.gz";
        if (kind == "garbage") mc::test::writeTextFile(pkg, "not an archive");
        else ASSERT_EQ(mc::test::runProgram({"python3", "-c", script, pkg.string(), kind}), 0) << kind;

        EXPECT_EQ(mc::test::runProgram({(inst.root / "Update").string(), "apply", "--waitPid",
                                        std::to_string(endedPid()), "--package", pkg.string()}),
                  1)
            << kind;
        EXPECT_EQ(readText(inst.exe), programScript("old")) << kind;
        EXPECT_FALSE(fs::exists(inst.root / "current.new")) << kind;
        EXPECT_FALSE(fs::exists(inst.root / "x")) << kind;
        EXPECT_FALSE(fs::exists("/tmp/olvane-abs-x")) << kind;
        // The user is not left without a launcher: the old one starts again.
        ASSERT_TRUE(waitForFile(inst.root / "started")) << kind;
        EXPECT_EQ(readText(inst.root / "started"), "old\n") << kind;
    }
    EXPECT_EQ(mc::test::runProgram({mc::test::updateBinary(), "apply", "--waitPid", "x", "--package", "p"}), 2);
}

// A package whose program would not start (no execute bit, a script, another
// machine's program) never replaces the working one; the next start of the
// launcher gets the reason once and is not offered that package again.
TEST(UpdateProgram, RefusesAProgramThatCannotRunAndTellsTheNextStart) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no execute bit", [](const fs::path& p) { fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write); },
         "программа в пакете не помечена как исполняемая"},
        {"a script", [](const fs::path& p) { writeExecutable(p, programScript("new")); },
         "программа в пакете не подходит для этого компьютера"},
        {"another machine", [](const fs::path& p) {
             std::string elf = readText(p);
             elf[18] = static_cast<char>(elf[18] ^ 0x7f);  // e_machine
             mc::test::writeTextFile(p, elf);
             fs::permissions(p, fs::perms::owner_all);
         },
         "программа в пакете не подходит для этого компьютера"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallRoot inst;
        mc::test::TempDir staging;
        stageProgram(staging.path(), "new");
        c.spoil(staging / "olvane");
        const fs::path pkg = inst.root / "packages" / "olvane 2.0.1.tar.gz";
        mc::test::writeTextFile(pkg, packageOf(staging.path()));

        EXPECT_EQ(mc::test::runProgram({(inst.root / "Update").string(), "apply", "--waitPid",
                                        std::to_string(endedPid()), "--package", pkg.string()}),
                  1);
        EXPECT_EQ(readText(inst.exe), programScript("old"));
        ASSERT_TRUE(waitForFile(inst.root / "started"));
        EXPECT_EQ(readText(inst.root / "started"), "old\n");

        // the restarted launcher: the reason once, and no second offer of that package
        EXPECT_EQ(mc::updater::takeRefusedUpdate(inst.exe), std::optional<std::string>(c.reason));
        EXPECT_EQ(mc::updater::takeRefusedUpdate(inst.exe), std::nullopt);
        UpdateInfo same{"2.0.1", "stable", "", "olvane 2.0.1.tar.gz", mc::hash::sha1Hex(readText(pkg)), 0, false, false};
        EXPECT_TRUE(mc::updater::wasRefused(same, inst.exe));
    }
}

// A package the Update program refused is kept on disk by version and SHA-1:
// later starts neither offer nor fetch it again, even a mandatory one, and
// the user reads the reason once for it. Another build of that version is
// offered again.
TEST_F(UpdaterTest, ARefusedPackageIsRememberedAcrossStarts) {
    InstallRoot inst;
    mc::test::TempDir staging;
    stageProgram(staging.path(), "new");
    fs::permissions(staging / "olvane", fs::perms::owner_read | fs::perms::owner_write);  // cannot run
    const std::string bytes = packageOf(staging.path());
    const std::string sha1 = mc::hash::sha1Hex(bytes);
    const std::string name = "olvane 2.0.1.tar.gz";
    fake.fail("/static/uploads/updates/stable/olvane%202.0.1.tar.gz", mc::test::FixtureRoute::ok(bytes));
    fake.fail("/static/uploads/updates/stable/olvane 2.0.1.tar.gz", mc::test::FixtureRoute::ok(bytes));
    json entry = full("2.0.1", "MANDATORY", name, sha1);
    entry["Size"] = bytes.size();
    serveFeed("stable", feedOf({entry}));

    std::optional<UpdateInfo> offer = mc::updater::fetchUpdateInfo(inst.exe);
    ASSERT_TRUE(offer);
    EXPECT_TRUE(offer->mandatory);
    bool exited = false;
    mc::updater::downloadAndApply(*offer, [](const std::string&, float) {}, nullptr,
                                  {inst.exe, endedPid(), [&] { exited = true; }});
    ASSERT_TRUE(exited);
    // the Update program refuses it and starts the old program again
    ASSERT_TRUE(waitForFile(inst.root / "started"));
    EXPECT_EQ(readText(inst.root / "started"), "old\n");

    // the next start: told once, and the package is remembered by version and checksum
    EXPECT_EQ(mc::updater::takeRefusedUpdate(inst.exe),
              std::optional<std::string>("программа в пакете не помечена как исполняемая"));
    EXPECT_EQ(mc::updater::takeRefusedUpdate(inst.exe), std::nullopt);
    const json kept = json::parse(readText(inst.root / "update_refused.json"));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["version"], "2.0.1");
    EXPECT_EQ(kept[0]["sha1"], sha1);
    EXPECT_FALSE(fs::exists(inst.root / "update_pending.json"));

    // neither offered nor fetched at this start or a later one
    fake.clearLog();
    EXPECT_EQ(mc::updater::fetchUpdateInfo(inst.exe), std::nullopt);
    EXPECT_EQ(fake.hits("/static/uploads/updates/stable/olvane 2.0.1.tar.gz"), 0u);
    EXPECT_TRUE(mc::updater::wasRefused(*offer, inst.exe));

    // the same package refused again (an older launcher handed it over): not told twice
    mc::test::writeTextFile(inst.root / "update_failed.txt", name + "\nпрограмма в пакете не помечена как исполняемая\n");
    EXPECT_EQ(mc::updater::takeRefusedUpdate(inst.exe), std::nullopt);
    EXPECT_EQ(json::parse(readText(inst.root / "update_refused.json")).size(), 1u);

    // another build of the version is another package
    serveFeed("stable", feedOf({full("2.0.1", "MANDATORY", name, std::string(40, 'b'))}));
    std::optional<UpdateInfo> rebuilt = mc::updater::fetchUpdateInfo(inst.exe);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->sha1, std::string(40, 'b'));
}

namespace {

// Spoilers of a real program of this machine: each still passes the header
// check (an ELF program of this machine, executable) but cannot start.
void missLibrary(const fs::path& program) {
    std::string elf = readText(program);
    // a library it needs renamed to one no machine has (same length)
    const std::string need = "libstdc++.so.6", gone = "libmissing.so9";
    std::size_t found = 0;
    for (std::size_t at = elf.find(need); at != std::string::npos; at = elf.find(need, at)) {
        elf.replace(at, need.size(), gone);
        ++found;
    }
    ASSERT_GT(found, 0u);
    mc::test::writeTextFile(program, elf);
    fs::permissions(program, fs::perms::owner_all);
}

void cutShort(const fs::path& program) {
    const std::string elf = readText(program);
    mc::test::writeTextFile(program, elf.substr(0, elf.size() / 4));
    fs::permissions(program, fs::perms::owner_all);
}

void notTheLauncher(const fs::path& program) {
    fs::copy_file("/bin/true", program, fs::copy_options::overwrite_existing);
}

int runUpdate(const InstallRoot& inst, const fs::path& pkg) {
    return mc::test::runProgram(
        {(inst.root / "Update").string(), "apply", "--waitPid", std::to_string(endedPid()), "--package", pkg.string()});
}

// After a failed update: the old program in place and started again, nothing
// of the attempt left, the reason written for the next start.
void expectOldKept(const InstallRoot& inst) {
    EXPECT_EQ(readText(inst.exe), programScript("old"));
    EXPECT_FALSE(fs::exists(inst.root / "current.new"));
    EXPECT_FALSE(fs::exists(inst.root / "current.old"));
    EXPECT_FALSE(fs::exists(inst.root / "update-check"));
    ASSERT_TRUE(waitForFile(inst.root / "started"));
    EXPECT_EQ(readText(inst.root / "started"), "old\n");
}

} // namespace

// A package whose program passes the header check but does not start here is
// tried before it replaces anything: the old version stays, starts again, and
// the next start of the launcher reads why, once; the package is not offered
// again.
TEST(UpdateProgram, KeepsTheOldVersionWhenTheNewOneDoesNotStart) {
    struct Case {
        const char* name;
        void (*spoil)(const fs::path&);
        std::string reasonStart;
    };
    const std::vector<Case> cases = {
        {"a library it needs is missing", missLibrary,
         "новая версия не запускается: на компьютере нет нужной ей библиотеки"},
        {"the file is cut short", cutShort, "новая версия не запускается"},
        {"another program that does not answer as the launcher", notTheLauncher,
         "новая версия не ответила на проверку запуска"},
    };
    mc::test::TempDataDir data;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallRoot inst;
        mc::test::TempDir staging;
        stageProgram(staging.path(), "new");
        c.spoil(staging / "olvane");
        const fs::path pkg = inst.root / "packages" / (std::string(c.name) + ".tar.gz");
        mc::test::writeTextFile(pkg, packageOf(staging.path()));

        EXPECT_EQ(runUpdate(inst, pkg), 1);
        expectOldKept(inst);
        const std::optional<std::string> reason = mc::updater::takeRefusedUpdate(inst.exe);
        ASSERT_TRUE(reason);
        EXPECT_TRUE(reason->starts_with(c.reasonStart)) << *reason;
        UpdateInfo same{"2.0.1", "stable", "", pkg.filename().string(), mc::hash::sha1Hex(readText(pkg)), 0, false, false};
        EXPECT_TRUE(mc::updater::wasRefused(same, inst.exe));
    }
}

// A new program that never answers is stopped at the bound; the old one
// stays. A slow answer may be a busy machine's, so the package is offered again.
TEST(UpdateProgram, ANewVersionThatNeverAnswersIsStoppedAndTriedAgainLater) {
    mc::test::TempDataDir data;
    InstallRoot inst;
    mc::test::TempDir staging;
    stageProgram(staging.path(), "hang");
    const fs::path pkg = inst.root / "packages" / "olvane-hang.tar.gz";
    mc::test::writeTextFile(pkg, packageOf(staging.path()));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runUpdate(inst, pkg), 1);
    // the bound is 20 s; ten times that on a busy machine
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(200));
    expectOldKept(inst);
    EXPECT_EQ(mc::updater::takeRefusedUpdate(inst.exe),
              std::optional<std::string>("новая версия не ответила за 20 с"));
    UpdateInfo same{"2.0.1", "stable", "", pkg.filename().string(), mc::hash::sha1Hex(readText(pkg)), 0, false, false};
    EXPECT_FALSE(mc::updater::wasRefused(same, inst.exe));
}

// The new program answered its check, but the swap does not end with it
// running: it cannot be moved into place (the second of two renames, on a
// file system without an atomic exchange), or once in place it cannot be
// started. The old program goes back, starts again, and the next start reads
// why; the package is not at fault for the machine, so it is offered again.
TEST(UpdateProgram, AFailedSwapPutsTheOldVersionBack) {
    struct Case {
        const char* name;
        std::string version;      // of the new program
        bool exchange;            // the file system swaps two folders in one step
        std::string failRename;   // an entry whose rename fails
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"started after an exchange", "unstartable", true, "", "не удалось запустить новую версию"},
        {"started after two renames", "unstartable", false, "", "не удалось запустить новую версию"},
        {"moved into place", "new", false, "current.new", "не удалось заменить программу новой версией"},
        {"swapped, then the old one cannot move aside", "unstartable", true, "current.new",
         "не удалось запустить новую версию"},
    };
    mc::test::TempDataDir data;
    const char* asan = std::getenv("ASAN_OPTIONS");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallRoot inst;
        mc::test::TempDir staging;
        stageProgram(staging.path(), c.version);
        const fs::path pkg = inst.root / "packages" / "olvane-next.tar.gz";
        mc::test::writeTextFile(pkg, packageOf(staging.path()));

        const int rc = mc::test::runProgram(
            {"env", "LD_PRELOAD=" + mc::test::renameShim(),
             // a preloaded library comes before the sanitizer's runtime
             std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0",
             std::string("OLVANE_SHIM_NO_EXCHANGE=") + (c.exchange ? "0" : "1"), "OLVANE_SHIM_FAIL_RENAME=" + c.failRename,
             (inst.root / "Update").string(), "apply", "--waitPid", std::to_string(endedPid()), "--package", pkg.string()});
        EXPECT_EQ(rc, 1);
        expectOldKept(inst);
        EXPECT_TRUE(fs::exists(inst.exe)) << "no program left";
        EXPECT_FALSE(fs::exists(inst.root / "current.failed"));
        EXPECT_EQ(mc::updater::takeRefusedUpdate(inst.exe), std::optional<std::string>(c.reason));
        UpdateInfo same{"2.0.1", "stable", "", pkg.filename().string(), mc::hash::sha1Hex(readText(pkg)), 0, false, false};
        EXPECT_FALSE(mc::updater::wasRefused(same, inst.exe));
    }
}

// Two Update runs on one install root at once: one updates, the other leaves
// without touching anything or writing a refusal.
TEST(UpdateProgram, OneRunAtATimePerInstallRoot) {
    mc::test::TempDataDir data;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        InstallRoot inst;
        mc::test::TempDir staging;
        stageProgram(staging.path(), "new");
        const fs::path pkg = inst.root / "packages" / "olvane 2.0.1.tar.gz";
        mc::test::writeTextFile(pkg, packageOf(staging.path()));
        // both wait for the same launcher, still running when they start
        mc::Process launcher;
        mc::Process::Options lo;
        lo.exe = "sleep";
        lo.args = {"0.3"};
        std::string error;
        ASSERT_TRUE(launcher.start(lo, &error)) << error;
        mc::Process runs[2];
        for (mc::Process& run : runs) {
            mc::Process::Options o;
            o.exe = inst.root / "Update";
            o.args = {"apply", "--waitPid", std::to_string(launcher.pid()), "--package", pkg.string()};
            ASSERT_TRUE(run.start(o, &error)) << error;
        }
        std::vector<int> codes = {runs[0].wait(), runs[1].wait()};
        std::sort(codes.begin(), codes.end());
        EXPECT_EQ(codes, (std::vector<int>{0, 3}));
        launcher.wait();

        ASSERT_TRUE(waitForFile(inst.root / "started"));
        EXPECT_EQ(readText(inst.root / "started"), "new\n");
        EXPECT_EQ(readText(inst.current / "version.txt"), "new\n");
        EXPECT_FALSE(fs::exists(inst.root / "update_failed.txt"));
        EXPECT_EQ(mc::updater::takeRefusedUpdate(inst.exe), std::nullopt);
        EXPECT_FALSE(fs::exists(inst.root / "current.new"));
        EXPECT_FALSE(fs::exists(inst.root / "current.old"));
    }
}

// No room to unpack is this machine's trouble, not the package's: the old
// version stays and starts, the user is told, and the package is offered again.
TEST(UpdateProgram, AFullDiskIsToldButThePackageIsOfferedAgain) {
    mc::test::TempDataDir data;
    mc::test::TempDir outside;
    const fs::path root = outside / "root";
    mc::test::SmallDisk disk(root, 16 << 20);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    const fs::path exe = root / "current" / "olvane";
    writeExecutable(exe, programScript("old"));
    fs::copy_file(mc::test::updateBinary(), root / "Update");

    mc::test::TempDir staging;
    stageProgram(staging.path(), "new");
    {
        std::ofstream big(staging / "big.bin");  // zeros: a small package, a large folder
    }
    fs::resize_file(staging / "big.bin", 32 << 20);
    const fs::path pkg = outside / "olvane 2.0.1.tar.gz";
    mc::test::writeTextFile(pkg, packageOf(staging.path()));

    EXPECT_EQ(mc::test::runProgram({(root / "Update").string(), "apply", "--waitPid", std::to_string(endedPid()),
                                    "--package", pkg.string()}),
              1);
    EXPECT_EQ(readText(exe), programScript("old"));
    EXPECT_FALSE(fs::exists(root / "current.new"));
    ASSERT_TRUE(waitForFile(root / "started"));
    EXPECT_EQ(readText(root / "started"), "old\n");

    EXPECT_EQ(mc::updater::takeRefusedUpdate(exe),
              std::optional<std::string>("не удалось распаковать обновление: недостаточно места на диске"));
    UpdateInfo same{"2.0.1", "stable", "", pkg.filename().string(), mc::hash::sha1Hex(readText(pkg)), 0, false, false};
    EXPECT_FALSE(mc::updater::wasRefused(same, exe));
    EXPECT_FALSE(fs::exists(root / "update_refused.json"));
}

// The hand-over ends only when the new program says it works (its first
// frame): until then the old program is kept. Whatever goes wrong, the new
// program or Update itself, the old program is in place and runs afterwards
// and the user is told which version failed and why.
TEST(UpdateProgram, HandOverTable) {
    enum class Fault { None, LockIsAFolder, ReadOnlyRoot, FullDisk };
    struct Case {
        const char* name;
        std::string version;  // of the new program (the stand-in's mode)
        Fault fault;
        std::string startLimitMs;  // empty: Update's own bound
        std::string runs;          // the program running afterwards
        std::string told;          // what the next start says; empty: nothing
        bool offeredAgain;         // not the package's fault
    };
    const std::vector<Case> cases = {
        {"new program works", "2.0.1", Fault::None, "", "2.0.1", "", true},
        {"dies at once", "2.0.1-dies", Fault::None, "", "old",
         "новая версия 2.0.1-dies завершилась, не открыв окно (код 1)", false},
        {"killed before its first frame", "2.0.1-killed", Fault::None, "", "old",
         "новая версия 2.0.1-killed завершилась аварийно, не открыв окно (сигнал 9)", false},
        // never says so: the bound is short, the outcome does not hang on timing
        {"hangs past the bound", "2.0.1-silent", Fault::None, "1000", "old",
         "новая версия 2.0.1-silent не открыла окно за 1 с", true},
        // the launcher's own report that it cannot take over here: not the package's fault
        {"another copy runs on the data folder", "2.0.1-busy", Fault::None, "", "old",
         "новая версия 2.0.1-busy не запущена: лаунчер уже работает с этой папкой данных", true},
        {"the data folder is refused", "2.0.1-refused", Fault::None, "", "old",
         "новая версия 2.0.1-refused не запущена: папка данных недоступна", true},
        {"lock cannot be made", "2.0.1", Fault::LockIsAFolder, "", "old",
         "не удалось начать обновление: не удалось создать Update.lock", true},
        {"read-only install folder", "2.0.1", Fault::ReadOnlyRoot, "", "old",
         "не удалось начать обновление: папка программы недоступна для записи", true},
        {"disk full", "2.0.1", Fault::FullDisk, "", "old",
         "не удалось распаковать обновление: недостаточно места на диске", true},
    };
    mc::test::TempDataDir data;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mc::test::TempDir outside;
        const fs::path root = outside / "root", told = outside / "out";
        fs::create_directories(told);
        std::optional<mc::test::SmallDisk> disk;
        if (c.fault == Fault::ReadOnlyRoot || c.fault == Fault::FullDisk) {
            disk.emplace(root, 16 << 20);
            if (!disk->ok()) {
                std::cerr << "skipped: " << disk->why() << "\n";
                continue;
            }
        }
        const fs::path exe = root / "current" / "olvane";
        writeExecutable(exe, programScript("old"));
        fs::copy_file(mc::test::updateBinary(), root / "Update");
        mc::test::TempDir staging;
        stageProgram(staging.path(), c.version);
        if (c.fault == Fault::FullDisk) {
            std::ofstream big(staging / "big.bin");  // zeros: a small package, a large folder
            big.close();
            fs::resize_file(staging / "big.bin", 32 << 20);
        }
        // a name of its own: a refusal is remembered by name for the rest of the process
        const fs::path pkg = outside / ("olvane " + std::string(c.name) + ".tar.gz");
        mc::test::writeTextFile(pkg, packageOf(staging.path()));
        if (c.fault == Fault::LockIsAFolder) fs::create_directory(root / "Update.lock");
        if (c.fault == Fault::ReadOnlyRoot) {
            ASSERT_EQ(mc::test::runProgram({"mount", "-o", "remount,ro", root.string()}), 0);
        }

        // the old program reports to a folder that is writable in every case
        std::vector<std::string> args = {"env", "OLVANE_TEST_OUT=" + told.string(), (root / "Update").string(), "apply",
                                         "--waitPid", std::to_string(endedPid()), "--package", pkg.string()};
        if (!c.startLimitMs.empty()) args.insert(args.end(), {"--startLimitMs", c.startLimitMs});
        EXPECT_EQ(mc::test::runProgram(args), c.runs == "old" ? 1 : 0);

        // the started program: the new one in place, or the old one back in place
        const fs::path started = c.runs == "old" ? told / "started" : root / "started";
        ASSERT_TRUE(waitForFile(started));
        EXPECT_EQ(readText(started), c.runs + "\n");
        if (c.runs == "old") {
            EXPECT_EQ(readText(exe), programScript("old"));
        } else {
            EXPECT_EQ(readText(root / "current" / "version.txt"), c.version + "\n");
        }
        EXPECT_FALSE(fs::exists(root / "current.new"));
        EXPECT_FALSE(fs::exists(root / "current.old"));
        // a new program that did not come up is not left running
        if (fs::exists(root / "tried")) {
            const long pid = std::stol(readText(root / "tried"));
            EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "still running";
        }

        // what the restarted launcher tells: from the root, or (a root that
        // cannot hold it) from its environment
        std::optional<std::string> reason;
        if (c.fault == Fault::ReadOnlyRoot) {
            EXPECT_FALSE(fs::exists(root / "update_failed.txt"));
            const std::string given = readText(told / "told");
            ::setenv("OLVANE_UPDATE_OUTCOME", given.c_str(), 1);
            reason = mc::updater::takeRefusedUpdate(exe);
            EXPECT_EQ(mc::updater::takeRefusedUpdate(exe), std::nullopt) << "told once";
            ::unsetenv("OLVANE_UPDATE_OUTCOME");
        } else {
            EXPECT_FALSE(fs::exists(told / "told"));
            reason = mc::updater::takeRefusedUpdate(exe);
        }
        EXPECT_EQ(reason.value_or(""), c.told);
        UpdateInfo same{"2.0.1", "stable", "", pkg.filename().string(), mc::hash::sha1Hex(readText(pkg)), 0, false, false};
        EXPECT_EQ(mc::updater::wasRefused(same, exe), !c.offeredAgain);
    }
}

// A run killed mid-way left the unpacked new program and the old one kept
// aside: the next run starts by removing them, whatever becomes of it.
TEST(UpdateProgram, TheNextRunRemovesWhatAKilledOneLeft) {
    mc::test::TempDataDir data;
    for (const std::string version : {"2.0.1", "2.0.1-dies"}) {
        SCOPED_TRACE(version);
        InstallRoot inst;
        for (const char* name : {"current.new", "current.old", "current.failed"})
            mc::test::writeTextFile(inst.root / name / "olvane", "left");
        mc::test::TempDir staging;
        stageProgram(staging.path(), version);
        const fs::path pkg = inst.root / "packages" / ("olvane " + version + ".tar.gz");
        mc::test::writeTextFile(pkg, packageOf(staging.path()));
        EXPECT_EQ(runUpdate(inst, pkg), version == "2.0.1" ? 0 : 1);
        ASSERT_TRUE(waitForFile(inst.root / "started"));
        for (const char* name : {"current.new", "current.old", "current.failed"})
            EXPECT_FALSE(fs::exists(inst.root / name)) << name;
    }
}

// What a killed update left beside "current/" goes at the launcher's next
// start, unless an Update run holds the install root.
TEST(UpdaterLeftovers, AKilledUpdatesCopiesGoUnlessAnUpdateRuns) {
    const std::vector<std::string> left = {"current.new", "current.old", "current.failed", "update-check"};
    struct Case {
        const char* name;
        bool lockFile;  // an Update ran here
        bool held;      // and runs now
        bool removed;
    };
    const Case cases[] = {
        {"after a killed update", true, false, true},
        {"while an update runs", true, true, false},
        {"no update ever ran", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallRoot inst;
        for (const std::string& name : left) mc::test::writeTextFile(inst.root / name / "olvane", "left");
        int fd = -1;
        if (c.lockFile) {
            fd = ::open((inst.root / "Update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            if (c.held) ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        }
        mc::updater::removeUpdateLeftovers(inst.exe);
        for (const std::string& name : left) EXPECT_EQ(fs::exists(inst.root / name), !c.removed) << name;
        EXPECT_EQ(readText(inst.exe), programScript("old"));
        if (fd >= 0) ::close(fd);
    }
}

// The updater's files are read at start: a damaged one, or one holding a
// value of the wrong type, is set aside with a WARN and never stops the start.
TEST(UpdaterFiles, DamagedUpdateFilesAreSetAsideNotThrown) {
    struct Case {
        const char* file;
        std::string text;
    };
    const std::string sha1(40, 'c');
    const std::vector<Case> cases = {
        {"update_pending.json", R"({"fileName": 5, "version": "2.0.1", "sha1": "x"})"},
        {"update_pending.json", R"({"fileName": "p0.tar.gz", "version": ["2"], "sha1": "x"})"},
        {"update_pending.json", "[1, 2]"},
        {"update_pending.json", "{not json"},
        {"update_refused.json", R"([{"sha1": 7, "version": "2.0.1"}])"},
        {"update_refused.json", R"([1, 2])"},
        {"update_refused.json", R"({"sha1": "x"})"},
        {"update_refused.json", "[{"},
    };
    mc::test::TempDataDir data;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        InstallRoot inst;
        const std::string name = "p" + std::to_string(n++) + ".tar.gz";
        if (std::string(c.file) == "update_refused.json")
            mc::test::writeTextFile(inst.root / "update_pending.json",
                                    json{{"fileName", name}, {"version", "2.0.1"}, {"sha1", sha1}}.dump());
        mc::test::writeTextFile(inst.root / c.file, c.text);
        mc::test::writeTextFile(inst.root / "update_failed.txt", name + "\nпрограмма в пакете повреждена\n");

        std::optional<std::string> reason;
        EXPECT_NO_THROW(reason = mc::updater::takeRefusedUpdate(inst.exe));
        EXPECT_EQ(reason, std::optional<std::string>("программа в пакете повреждена"));
        EXPECT_EQ(readText(inst.root / (std::string(c.file) + ".damaged")), c.text);
        EXPECT_NE(data.readLog().find(std::string("[WARN] [update] ") + c.file + " is damaged"), std::string::npos);
        if (std::string(c.file) == "update_refused.json") {
            // a fresh list holds the new refusal
            const json kept = json::parse(readText(inst.root / "update_refused.json"));
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(kept[0]["sha1"], sha1);
        }
    }
    // an update check reads the list too
    InstallRoot inst;
    mc::test::writeTextFile(inst.root / "update_refused.json", R"([{"sha1": {"a": 1}}])");
    UpdateInfo u{"2.0.1", "stable", "", "x.tar.gz", sha1, 0, false, false};
    bool refusedBefore = true;
    EXPECT_NO_THROW(refusedBefore = mc::updater::wasRefused(u, inst.exe));
    EXPECT_FALSE(refusedBefore);
    EXPECT_TRUE(fs::exists(inst.root / "update_refused.json.damaged"));
}
