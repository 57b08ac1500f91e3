// Installing Java runtimes from the publisher's runtime index and from
// Adoptium, against fixture services on 127.0.0.1.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/archive/zip.h"
#include "core/base/jobs.h"
#include "core/base/log.h"
#include "core/base/user_message.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "core/net/http.h"
#include "install/java_install.h"
#include "support/closed_port.h"
#include "support/full_disk.h"
#include "support/java_fixtures.h"
#include "support/refusing_names.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace mc {
namespace {

// A data folder one level below a temporary root, so a test can see that
// nothing was written beside it.
class NestedData {
public:
    // paths is set globally here, so a test makes its NestedData before anything that asks for a
    // folder, and a loop that wants a fresh state makes a new one in each pass. The log goes to
    // the same path that readLog() reads back.
    NestedData() {
        paths::init(root / "data");
        log::openFile(root / "data" / "launcher_logs" / "launcher.log");
    }
    // The destructor body runs before the member root is destroyed, so the log file is already
    // closed when its folder's owner goes away.
    ~NestedData() { log::closeFile(); }
    const fs::path& top() const { return root.path(); }
    // A log that cannot be read gives "", so a search in it ends in npos and the check fails with
    // a plain message instead of an exception.
    std::string readLog() const {
        return util::readFile(root / "data" / "launcher_logs" / "launcher.log").value_or("");
    }
    // Names directly in the root.
    std::vector<std::string> topNames() const {
        // Directory order is unspecified, so the names are sorted before tests compare them with a
        // written list such as {"data", "outside"}.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    test::TempDir root;
};

// Records what an install reports, in order. The callback keeps a pointer to this object, so the
// Progress has to stay where it is and outlive the call it was passed to. Nothing locks calls, so
// it suits one reporting thread at a time.
struct Progress {
    std::vector<std::pair<std::string, float>> calls;
    ProgressCallback callback() {
        return [this](const std::string& text, float fraction) { calls.emplace_back(text, fraction); };
    }
    // rfind(prefix, 0) can match at position 0 alone, which makes it a "starts with" test. Callers
    // pass the fixed beginning of a text, such as "Загрузка Java 11 (", and leave out the changing
    // amounts after it.
    bool saw(const std::string& prefix) const {
        return std::any_of(calls.begin(), calls.end(), [&](const auto& c) { return c.first.rfind(prefix, 0) == 0; });
    }
};

// Looks at the owner's execute bit and follows links, so for a link the answer is about its
// target.
bool isExecutable(const fs::path& p) {
    return (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// Asks about the name itself and does not follow a link, so a dangling link counts as present;
// fs::exists would call it absent and hide a link that should not have been made. A path below a
// plain file counts as absent, while other errors, such as a refused permission, count as present
// and so fail an EXPECT_FALSE.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// The path comes from the current runtime folder, so it is only meaningful while the test's data
// folder is set up.
fs::path marker(const std::string& folder) { return paths::runtimeDir() / folder / java::kCompleteMarker; }

// The version a runtime's marker holds.
std::string markedVersion(const std::string& folder) {
    return java::markerVersion(util::readFile(marker(folder)).value_or("<none>"));
}

// Adoptium's work folders ("jre-<major>-<random>") left in temp.
std::vector<std::string> workFolders() {
    // Gives bare names, so a caller that needs the path joins them to tempDir() again. If temp
    // does not exist the iterator starts at its end with ec set, and the result is empty, the same
    // as for a temp without work folders.
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(paths::tempDir(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("jre-", 0) == 0) out.push_back(it->path().filename().string());
    return out;
}

// The two services name the same system differently, so each row holds both spellings. For arm64
// on osx the runtime index has "mac-os-arm64" while Adoptium has "mac" and "aarch64"; x64 on linux
// and osx carries no architecture in the index key at all.
TEST(JavaInstall, PlatformKeysAndAdoptiumValues) {
    const struct {
        const char* os;
        const char* arch;
        const char* key;
        const char* adoptOs;
        const char* adoptArch;
    } rows[] = {
        {"windows", "x64", "windows-x64", "windows", "x64"}, {"windows", "x86", "windows-x86", "windows", "x86"},
        {"windows", "arm64", "windows-arm64", "windows", "aarch64"}, {"osx", "x64", "mac-os", "mac", "x64"},
        {"osx", "arm64", "mac-os-arm64", "mac", "aarch64"},     {"linux", "x64", "linux", "linux", "x64"},
        {"linux", "x86", "linux-i386", "linux", "x86"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(java::runtimePlatformKey(r.os, r.arch), r.key) << r.os << " " << r.arch;
        EXPECT_EQ(java::adoptiumOs(r.os), r.adoptOs);
        EXPECT_EQ(java::adoptiumArch(r.arch), r.adoptArch);
    }
}

TEST(JavaInstall, MojangRuntimeInstallsOnceWithExecutableBits) {
    NestedData data;
    test::JavaServices svc;
    svc.publishRuntime("java-runtime-gamma", "17.0.8", svc.standardFiles("17.0.8"));
    // The Windows build has its own version text, so choosing the wrong platform would show up in
    // inst.version and in the marker, not just in the files.
    svc.publishRuntime("java-runtime-gamma", "17.0.8-win", svc.standardFiles("17.0.8"), "windows-x64");

    Progress progress;
    java::Installation inst = java::ensureRuntime("java-runtime-gamma", 17, progress.callback(), nullptr);

    const fs::path root = paths::runtimeDir() / "java-runtime-gamma";
    EXPECT_EQ(inst.source, "mojang");
    EXPECT_EQ(inst.version, "17.0.8");
    EXPECT_EQ(inst.major, 17);
    EXPECT_EQ(inst.java, root / "bin" / "java");
    // Here there is no separate windowless launcher, so both fields name the same file.
    EXPECT_EQ(inst.javaw, inst.java);
    EXPECT_TRUE(isExecutable(root / "bin" / "java"));
    // The execute bit follows the manifest entry: the launcher has it and a library from the same
    // install does not.
    EXPECT_FALSE(isExecutable(root / "lib" / "libjli.so"));
    EXPECT_EQ(markedVersion("java-runtime-gamma"), "17.0.8");
    EXPECT_TRUE(fs::is_directory(root / "conf" / "empty"));
    // An ASSERT, because read_symlink below throws on anything that is not a link.
    ASSERT_TRUE(fs::is_symlink(root / "legal" / "java.compiler" / "LICENSE"));
    // The link text is kept as the manifest gives it, not resolved to an absolute path. From
    // legal/java.compiler it climbs one level to legal and then goes down into java.base, so it
    // would still hold if the whole runtime folder were moved.
    EXPECT_EQ(fs::read_symlink(root / "legal" / "java.compiler" / "LICENSE"), "../java.base/LICENSE");
    EXPECT_EQ(util::readFile(root / "legal" / "java.compiler" / "LICENSE"),
              util::readFile(root / "legal" / "java.base" / "LICENSE"));
    EXPECT_EQ(java::probeVersion(inst.java), 17);

    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.front().first, "Поиск Java 17…");
    // A negative fraction marks a step whose share of the work is not known, as the search is.
    EXPECT_LT(progress.calls.front().second, 0.0f);
    EXPECT_TRUE(progress.saw("Загрузка Java 17.0.8 ("));
    EXPECT_NE(data.readLog().find("Installed Mojang runtime java-runtime-gamma 17.0.8"), std::string::npos);
    // The launcher came as the raw file; its packed variant was not asked for.
    EXPECT_EQ(svc.server().hits("/files/17.0.8/bin/java.lzma"), 0u);

    // Installed: neither call asks anything of the network.
    svc.server().clearLog();
    // The request log was emptied just above, so the check for no requests at the end covers
    // exactly these two calls and not the first install.
    EXPECT_EQ(java::ensureRuntime("java-runtime-gamma", 17, progress.callback(), nullptr).java, inst.java);
    // Without a component name the runtime is found by its major version alone. The Mojang install
    // that is already there satisfies the request, so Adoptium is not needed.
    java::Installation byMajor = java::ensureRuntime("", 17, progress.callback(), nullptr);
    EXPECT_EQ(byMajor.java, inst.java);
    EXPECT_EQ(byMajor.source, "mojang");
    EXPECT_TRUE(svc.server().requests().empty());
}

// A marker is never the only proof: a runtime whose launcher is not the file
// its marker names (a power cut leaves it empty) is installed again, and the
// launcher fetched again; one that is whole asks nothing of the network.
TEST(JavaInstall, ARuntimeWhoseLauncherIsNotWholeIsInstalledAgain) {
    NestedData data;
    test::JavaServices svc;
    svc.publishRuntime("java-runtime-gamma", "17.0.8", svc.standardFiles("17.0.8"));
    const std::string bytes = test::fakeJavaScript("17.0.8");
    const fs::path root = paths::runtimeDir() / "java-runtime-gamma";
    const fs::path launcher = root / "bin" / "java";
    java::ensureRuntime("java-runtime-gamma", 17, {}, nullptr);
    ASSERT_EQ(util::readFile(launcher), bytes);
    // The marker has two lines: the version, then the launcher's name, size and SHA-1. The second
    // line is what lets findInstalled compare the file on disk with the one that was installed.
    EXPECT_EQ(util::readFile(marker("java-runtime-gamma")),
              "17.0.8\njava " + std::to_string(bytes.size()) + " " + hash::sha1Hex(bytes) + "\n");

    std::string sameSize = bytes;
    // Flipping one bit of the middle byte always changes the content and keeps the length, so the
    // size in the marker still agrees and the SHA-1 alone can tell the difference.
    sameSize[sameSize.size() / 2] ^= 0x20;
    // Each row damages the runtime that the row before it had repaired, so the loop relies on
    // every pass ending with a whole launcher. The last row replaces the marker by the short form,
    // which holds a version and nothing to compare the launcher with; an empty launcher is refused
    // even then.
    const struct {
        const char* label;
        std::function<void()> damage;
    } rows[] = {
        {"an empty launcher", [&] { test::writeTextFile(launcher, ""); }},
        {"a launcher cut short", [&] { test::writeTextFile(launcher, bytes.substr(0, 10)); }},
        {"other bytes of the same size", [&] { test::writeTextFile(launcher, sameSize); }},
        {"an older marker over an empty launcher", [&] {
             test::writeTextFile(marker("java-runtime-gamma"), "17.0.8");
             test::writeTextFile(launcher, "");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        row.damage();
        // The lookup itself has to reject the damaged runtime, since ensureRuntime would otherwise
        // return it without reaching the download.
        EXPECT_FALSE(java::findInstalled("java-runtime-gamma", 17));
        svc.server().clearLog();
        const java::Installation inst = java::ensureRuntime("java-runtime-gamma", 17, {}, nullptr);
        EXPECT_EQ(inst.source, "mojang");
        // Exactly one request for the launcher shows that the damaged file on disk was not taken
        // as already downloaded.
        EXPECT_EQ(svc.server().hits("/files/17.0.8/bin/java"), 1u);
        EXPECT_EQ(util::readFile(launcher), bytes);
        EXPECT_TRUE(isExecutable(launcher));
        EXPECT_EQ(java::probeVersion(inst.java), 17);
        ASSERT_TRUE(java::findInstalled("java-runtime-gamma", 17));
    }
    // an older marker over a launcher that is there is still taken
    test::writeTextFile(marker("java-runtime-gamma"), "17.0.8");
    // The last row's repair left a whole launcher, and the marker was then cut back to the bare
    // version. With no size or hash to check, a launcher with content is enough, and no request is
    // made.
    svc.server().clearLog();
    EXPECT_EQ(java::ensureRuntime("java-runtime-gamma", 17, {}, nullptr).version, "17.0.8");
    EXPECT_TRUE(svc.server().requests().empty());
}

// Adoptium's runtime is marked with its launcher as unpacked: an empty one
// makes the runtime absent, and the next need installs it again.
TEST(JavaInstall, AnAdoptiumRuntimeWhoseLauncherIsEmptyIsInstalledAgain) {
    NestedData data;
    test::JavaServices svc;
    // Only Adoptium offers a Java 17 here, so a runtime found by major version has to come from
    // there.
    svc.publishAdoptium(17, "jre", "OpenJDK17.tar.gz", test::JavaServices::adoptiumTarGz("jdk-17", "17.0.9"), "17.0.9+9");
    const java::Installation first = java::ensureRuntime("", 17, {}, nullptr);
    EXPECT_EQ(first.source, "adoptium");
    const std::string bytes = util::readFile(first.java).value_or("");
    // Without this check an unreadable launcher would give "" and the later comparison of the
    // bytes would prove nothing.
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(svc.adoptiumQueries().size(), 1u);

    test::writeTextFile(first.java, "");
    EXPECT_FALSE(java::findInstalled("", 17));
    const java::Installation again = java::ensureRuntime("", 17, {}, nullptr);
    EXPECT_EQ(again.java, first.java);
    EXPECT_EQ(util::readFile(again.java), bytes);
    // One query belongs to the first install and one to the second, so the emptied launcher did
    // lead to a new request to Adoptium.
    EXPECT_EQ(svc.adoptiumQueries().size(), 2u);
    EXPECT_EQ(workFolders(), std::vector<std::string>{});
}

// On a drive that keeps no modes (FAT through FUSE: every file executable,
// chmod refused with ENOSYS) the runtime installs without a chmod.
TEST(JavaInstall, MojangRuntimeInstallsOnADriveWithoutModes) {
    // The first pass has no refusing folder yet: it runs this same test again with the file system
    // calls changed and returns. The second pass finds the folder set and goes on to the real
    // checks below.
    if (test::refusingFolder().empty()) {
        test::TempDir t;
        test::runCurrentTestRefusingNames(t / "fat", {"OLVANE_SHIM_FAT_MODES=1"});
        return;
    }
    NestedData data;
    {
        // the shim is in place
        const fs::path probe = data.top() / "probe";
        // O_EXCL makes sure the file is new, and 0644 asks for no execute bit. If it is seen as
        // executable all the same, the changed modes are in force; without this proof the test
        // could pass on an ordinary drive.
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_TRUE(isExecutable(probe));
        // The mode asked for does not matter, as the call has to fail. errno is read straight
        // after it, before another call can change it.
        EXPECT_NE(::chmod(probe.c_str(), 0600), 0);
        EXPECT_EQ(errno, ENOSYS);
    }
    test::JavaServices svc;
    svc.publishRuntime("java-runtime-gamma", "17.0.8", svc.standardFiles("17.0.8"));
    const java::Installation inst = java::ensureRuntime("java-runtime-gamma", 17, {}, nullptr);
    EXPECT_EQ(inst.source, "mojang");
    // The execute bit is there without a chmod because the drive reports it for every file. A
    // refused chmod must therefore not fail the install.
    EXPECT_TRUE(isExecutable(inst.java));
    EXPECT_EQ(java::probeVersion(inst.java), 17);
}

TEST(JavaInstall, MojangManifestCannotReachOutsideItsFolder) {
    NestedData data;
    test::TempDir outside;
    test::JavaServices svc;
    const fs::path root = paths::runtimeDir() / "java-runtime-gamma";

    // An earlier run left a link pointing away; files must not be written through it.
    fs::create_directories(root);
    // The manifest has files under lib, such as lib/libjli.so. Written through this link they
    // would land in the outside folder, so the install has to replace the link by a real folder
    // first.
    fs::create_directory_symlink(outside.path(), root / "lib");

    json files = svc.standardFiles("17.0.8");
    const std::string absolute = (data.top() / "abs.txt").string();
    files["../escape.txt"] = svc.fileEntry("escape.txt", "x", false);
    files[absolute] = svc.fileEntry("abs.txt", "x", false);
    // The ".." is hidden behind a real folder name: bin/.. is the runtime's root, and the second
    // ".." leads to the folder above it. A check of the first part of the path alone would let it
    // through.
    files["bin/../../sneaky.txt"] = svc.fileEntry("sneaky.txt", "x", false);
    // For a link it is the target that must stay inside. This one starts in the runtime's root and
    // climbs two levels; the next gives an absolute path outright.
    files["evil-up"] = {{"type", "link"}, {"target", "../../up"}};
    files["evil-abs"] = {{"type", "link"}, {"target", outside.path().string()}};
    // Inside on its own, outside once "s/d" exists: s/d -> root/t, so d/../.. leaves the root.
    files["s/d"] = {{"type", "link"}, {"target", "../t"}};
    // Judged by its text, s/d/../../x is x in the runtime's root and so inside. On disk s/d leads
    // to t, the first ".." gives the root and the second the folder above it, so x would lie
    // outside. The check has to follow the links that exist.
    files["s/l1"] = {{"type", "link"}, {"target", "d/../../x"}};
    // The same three levels deeper reaches the data folder (a/b/c/l1 -> data),
    // and a link below it would have its folder made there.
    files["t"] = {{"type", "directory"}};
    files["a/b/c/d"] = {{"type", "link"}, {"target", "../../../t"}};
    // By its text, a/b/c/d with four ".." is the runtime's root, which looks harmless. On disk d
    // is t, right below the root, so the same four steps end three levels above the root.
    files["a/b/c/l1"] = {{"type", "link"}, {"target", "d/../../../../data"}};
    files["a/b/c/l1/k/l3"] = {{"type", "link"}, {"target", "../y"}};
    // A link whose folder is reached through another link.
    files["q"] = {{"type", "directory"}};
    files["x/y/z"] = {{"type", "link"}, {"target", "../../q"}};
    // The text puts this link four levels deep, so four ".." would just reach the root. Through
    // x/y/z its real folder is q/w, two levels deep, and the same target climbs two levels too
    // far. The checks below look for it under both names.
    files["x/y/z/w/l2"] = {{"type", "link"}, {"target", "../../../../m"}};
    // No "type", no "sha1", no "size": a file downloaded without checks.
    json plain = svc.fileEntry("release", "JAVA_VERSION=\"17.0.8\"\n", false);
    // Each missing field has a default meaning: without a type the entry is a file, and without a
    // hash or size its content is taken as it comes. The content is compared below, since the
    // install itself has nothing to compare it with.
    plain.erase("type");
    plain["downloads"]["raw"].erase("sha1");
    plain["downloads"]["raw"].erase("size");
    files["release"] = plain;
    svc.publishRuntime("java-runtime-gamma", "17.0.8", files);

    // Entries that would leave the folder are passed over and the rest is installed; the call does
    // not fail because of them.
    java::Installation inst = java::ensureRuntime("java-runtime-gamma", 17, {}, nullptr);
    EXPECT_EQ(java::probeVersion(inst.java), 17);
    EXPECT_EQ(util::readFile(root / "release").value_or(""), "JAVA_VERSION=\"17.0.8\"\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "lib" / "libjli.so")));
    // libjli.so would be a regular file even if lib were still a link, so lib itself is checked
    // without following it.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "lib")));
    EXPECT_TRUE(fs::is_empty(outside.path()));

    // No requests at all means the paths were judged before the download and not when the file was
    // put in place.
    for (const char* served : {"/files/escape.txt", "/files/abs.txt", "/files/sneaky.txt"})
        EXPECT_EQ(svc.server().hits(served), 0u) << served;
    EXPECT_FALSE(present(paths::runtimeDir() / "escape.txt"));
    EXPECT_FALSE(present(data.top() / "abs.txt"));
    for (const char* gone : {"evil-up", "evil-abs", "s/l1", "x/y/z/w/l2", "q/w/l2"})
        EXPECT_FALSE(present(root / gone)) << gone;
    EXPECT_FALSE(present(root / "a" / "b" / "c" / "l1"));
    // This folder would appear if the link a/b/c/l1/k/l3 had been made through a/b/c/l1 pointing
    // at the data folder.
    EXPECT_FALSE(present(paths::dataDir() / "k"));
    // The rule is about where a link leads, not about links as such: s/d points to t inside the
    // runtime and is kept.
    EXPECT_TRUE(fs::is_symlink(root / "s" / "d"));  // harmless on its own
    EXPECT_TRUE(fs::is_symlink(root / "legal" / "java.compiler" / "LICENSE"));
    EXPECT_EQ(data.topNames(), std::vector<std::string>{"data"});
}

TEST(JavaInstall, MojangFailuresLeaveNoMarkerAndSkipAdoptium) {
    NestedData data;
    test::JavaServices svc;
    json files = svc.standardFiles("17.0.8");
    files["lib/missing.so"] = svc.fileEntry("lib/missing.so", "x", false);
    svc.server().route("/files/lib/missing.so", test::FixtureRoute::status(404));
    svc.publishRuntime("java-runtime-gamma", "17.0.8", files);
    // A complete Adoptium build is on offer, so falling back to it would make the call succeed and
    // the test stop at FAIL. Once Mojang has a build, a failed download is an error and not a
    // reason to change the source.
    svc.publishAdoptium(17, "jre", "OpenJDK17.tar.gz", test::JavaServices::adoptiumTarGz("jdk-17", "17.0.9"), "17.0.9");

    try {
        java::ensureRuntime("java-runtime-gamma", 17, {}, nullptr);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        // The version was already known when the download failed, so the text has it in brackets
        // after the major number. The text also names the file that could not be had.
        EXPECT_EQ(std::string(e.what()).rfind("Не удалось скачать Java 17 (17.0.8): ", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("missing.so"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(present(marker("java-runtime-gamma")));
    EXPECT_TRUE(svc.adoptiumQueries().empty());

    // A complete runtime being repaired loses its marker at once; cancelling keeps it off.
    test::writeTextFile(marker("java-runtime-gamma"), "17.0.8");
    svc.publishRuntime("java-runtime-gamma", "17.0.8", svc.standardFiles("17.0.8"));
    // With the launcher gone the runtime no longer counts as installed in spite of its marker, so
    // the next call starts a repair instead of returning at once.
    fs::remove(paths::runtimeDir() / "java-runtime-gamma" / "bin" / "java");
    CancelToken cancel;
    Progress progress;
    auto cb = progress.callback();
    // The callback cancels at the first progress report, so the install stops at an early step.
    // The marker has to be gone even then, or a half-repaired runtime would pass for a complete
    // one. The cancel comes out as CancelledError and does not lead to Adoptium.
    EXPECT_THROW(java::ensureRuntime("java-runtime-gamma", 17,
                                     [&](const std::string& text, float f) {
                                         cb(text, f);
                                         cancel.cancelled = true;
                                     },
                                     &cancel),
                 CancelledError);
    EXPECT_FALSE(present(marker("java-runtime-gamma")));
    EXPECT_TRUE(svc.adoptiumQueries().empty());
}

// Whatever part of the road fails, the text starts by saying it was Java 17,
// once; a transfer failure stays an HttpError with its status.
TEST(JavaInstall, EveryFailureNamesTheJava) {
    // status tells two kinds of failure apart: 0 is an HttpError without an answer from a server,
    // 500 is the status that was answered, and -1 stands for an error that is not an HttpError.
    const struct {
        const char* name;
        std::function<void(test::JavaServices&)> arrange;
        std::string text;
        int status;  // -1: not an HttpError
    } cases[] = {
        {"no network",
         [](test::JavaServices&) {
             Settings::instance().set("service_java_runtimes", json(test::closedUrl()));
             Settings::instance().set("service_adoptium_api", json(test::closedUrl()));
         },
         "Не удалось скачать Java 17: " + netFailureText(NetFailure::Refused), 0},
        {"Adoptium fails",
         [](test::JavaServices& svc) {
             svc.server().route("/adoptium/v3/assets/latest/17/hotspot", test::FixtureRoute::status(500));
         },
         "Не удалось скачать Java 17: " + httpStatusMessage(500), 500},
        {"no checksum: already named",
         [](test::JavaServices& svc) {
             // The empty last argument publishes the archive without a checksum. The resulting
             // text already names Java 17, so the usual beginning must not be put before it a
             // second time.
             svc.publishAdoptium(17, "jre", "OpenJDK17.tar.gz", test::JavaServices::adoptiumTarGz("jdk-17", "17.0.9"),
                                 "17.0.9", "");
         },
         "Adoptium не сообщил контрольную сумму архива Java 17, установка отменена", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NestedData data;
        test::JavaServices svc;
        c.arrange(svc);
        try {
            java::ensureRuntime("java-runtime-gamma", 17, {}, nullptr);
            ADD_FAILURE() << "expected a failure";
        } catch (const HttpError& e) {
            // The HttpError handler stands before the general one so that the status can be
            // compared. If wrapping the text had turned the error into a plain one, the general
            // handler would catch it and its check for -1 would fail for the first two cases.
            EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
            EXPECT_EQ(e.status, c.status);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
            EXPECT_EQ(c.status, -1);
        }
    }
}

// Each case is an index without a usable build for this system. All of them have to end at
// Adoptium; an index of the wrong shape, such as an array, is treated like one without the
// component, and an unreachable one gets its own log line.
TEST(JavaInstall, NoMojangBuildFallsBackToAdoptium) {
    const struct {
        const char* name;
        json index;  // null: the index answers 404
        const char* logLine;
    } cases[] = {
        {"other component", {{"linux", {{"java-runtime-delta", json::array()}}}}, "Mojang has no java-runtime-gamma for linux"},
        {"other platform", {{"windows-x64", {{"java-runtime-gamma", json::array({json::object()})}}}},
         "Mojang has no java-runtime-gamma for linux"},
        {"empty build list", {{"linux", {{"java-runtime-gamma", json::array()}}}}, "Mojang has no java-runtime-gamma for linux"},
        {"not an object", json::array(), "Mojang has no java-runtime-gamma for linux"},
        {"index unavailable", nullptr, "Runtime index unavailable: "},
    };
    const std::string archive = test::JavaServices::adoptiumTarGz("jdk-17.0.9+9-jre", "17.0.9");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NestedData data;
        test::JavaServices svc;
        if (c.index.is_null())
            svc.server().route(test::JavaServices::kIndexPath, test::FixtureRoute::status(404));
        else
            svc.setIndex(c.index);
        svc.publishAdoptium(17, "jre", "OpenJDK17U-jre_x64_linux_hotspot_17.0.9_9.tar.gz", archive, "17.0.9+9");

        java::Installation inst = java::ensureRuntime("java-runtime-gamma", 17, {}, nullptr);
        EXPECT_EQ(inst.source, "adoptium");
        // The folder is named after the major version, not after the component that was asked for.
        // The archive's own top folder is dropped, so bin lies directly below it.
        EXPECT_EQ(inst.java, paths::runtimeDir() / "adoptium-17" / "bin" / "java");
        EXPECT_EQ(java::probeVersion(inst.java), 17);
        EXPECT_NE(data.readLog().find(c.logLine), std::string::npos) << data.readLog();
        // Trying Mojang first leaves no empty folder behind when it has no build.
        EXPECT_FALSE(present(paths::runtimeDir() / "java-runtime-gamma"));
    }
}

TEST(JavaInstall, AdoptiumJdkFallbackReplacesOldFolder) {
    NestedData data;
    test::JavaServices svc;
    // An empty answer for the "jre" image leads to a second query for "jdk"; the order of the two
    // is checked at the end.
    svc.publishAdoptiumEmpty(11, "jre");
    svc.publishAdoptium(11, "jdk", "OpenJDK11U-jdk_x64_linux_hotspot_11.0.22_7.tar.gz",
                        test::JavaServices::adoptiumTarGz("jdk-11.0.22+7", "11.0.22"), "11.0.22+7");
    // An unfinished earlier attempt.
    const fs::path root = paths::runtimeDir() / "adoptium-11";
    // The launcher works and has the right major version, but without a marker the folder does not
    // count as installed.
    test::writeFakeJava(root / "bin" / "java", "11.0.1");
    test::writeTextFile(root / "old.txt", "stale");

    Progress progress;
    java::Installation inst = java::ensureRuntime("", 11, progress.callback(), nullptr);
    EXPECT_EQ(inst.source, "adoptium");
    EXPECT_EQ(inst.version, "11.0.22+7");
    EXPECT_EQ(inst.major, 11);
    EXPECT_EQ(inst.java, root / "bin" / "java");
    EXPECT_TRUE(isExecutable(inst.java));
    EXPECT_EQ(java::probeVersion(inst.java), 11);
    EXPECT_EQ(markedVersion("adoptium-11"), "11.0.22+7");
    EXPECT_TRUE(fs::is_regular_file(root / "lib" / "modules"));
    // The stale file is gone, so the folder was replaced as a whole and the new files were not
    // laid over the old ones.
    EXPECT_FALSE(present(root / "old.txt"));
    EXPECT_EQ(workFolders(), std::vector<std::string>{});

    EXPECT_EQ(svc.indexHits(), 0u);  // no component for 11
    const std::string base = "/adoptium/v3/assets/latest/11/hotspot?os=linux&architecture=x64&image_type=";
    EXPECT_EQ(svc.adoptiumQueries(), (std::vector<std::string>{base + "jre", base + "jdk"}));
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.front().first, "Поиск Java 11 (Adoptium)…");
    EXPECT_TRUE(progress.saw("Загрузка Java 11 ("));
    EXPECT_TRUE(progress.saw("Распаковка Java…"));
}

TEST(JavaInstall, AdoptiumArchiveMustMatchItsSha256) {
    // Three ways for the check to fail: 64 letters "a" have the right form but belong to other
    // bytes, the empty text stands for no checksum, and "abc" is too short to be a SHA-256. A
    // missing or malformed sum must stop the install just like a wrong one.
    const struct {
        const char* name;
        std::string checksum;
    } cases[] = {
        {"wrong checksum", std::string(64, 'a')},
        {"no checksum", ""},
        {"not a checksum", "abc"},
    };
    const std::string archive = test::JavaServices::adoptiumTarGz("jdk-17", "17.0.9");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NestedData data;
        test::JavaServices svc;
        svc.publishAdoptium(17, "jre", "OpenJDK17.tar.gz", archive, "17.0.9", c.checksum);
        // What was there before stays as it was.
        const fs::path root = paths::runtimeDir() / "adoptium-17";
        test::writeFakeJava(root / "bin" / "java", "17.0.1");

        try {
            java::installAdoptium(17, {}, nullptr);
            FAIL() << "expected a refusal";
        } catch (const std::runtime_error& e) {
            // The search is for a word stem, so it fits the differently worded refusals and any
            // Russian case ending.
            EXPECT_NE(std::string(e.what()).find("контрольн"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(present(root / java::kCompleteMarker));
        // Both the old 17.0.1 and the offered 17.0.9 give 17 here, so this shows that a working
        // launcher is still there. The missing lib folder is what shows that the new runtime was
        // not put in.
        EXPECT_EQ(java::probeVersion(root / "bin" / "java"), 17);
        EXPECT_FALSE(present(root / "lib"));
        EXPECT_EQ(workFolders(), std::vector<std::string>{});
    }
}

// Returns the bytes of a zip with these entries, built in a temporary folder. finish() has to come
// before the reading, since a zip's central directory is written last and the file cannot be
// opened without it. A failed step is reported through EXPECT and does not stop the caller.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
    test::TempDir dir;
    ZipWriter zip;
    EXPECT_TRUE(zip.open(dir / "a.zip"));
    for (const auto& [name, bytes] : entries) EXPECT_TRUE(zip.addBytes(name, bytes));
    EXPECT_TRUE(zip.finish());
    return util::readFile(dir / "a.zip").value_or("");
}

TEST(JavaInstall, AdoptiumArchiveShapes) {
    test::TempDir stage;
    test::writeTextFile(stage / "jdk" / "lib" / "modules", "no bin here");
    // bin may lie at the top of the archive or one folder down; both install. The archive name
    // comes from the service, so the row with "../../" in it has to install without writing beside
    // the data folder. Content that is not what its name promises, or has no bin, is refused with
    // its own text.
    const struct {
        const char* name;
        std::string archiveName;
        std::string archive;
        const char* error;  // nullptr: installs
    } cases[] = {
        {"zip with bin at the top", "OpenJDK17.zip", zipOf({{"bin/java", test::fakeJavaScript("17.0.9")}, {"lib/modules", "m"}}), nullptr},
        {"zip in a folder", "OpenJDK17.zip", zipOf({{"jdk-17/bin/java", "j"}, {"jdk-17/release", "r"}}), nullptr},
        {"damaged zip", "OpenJDK17.zip", "PK\x03\x04 not really", "Повреждённый архив Java"},
        {"not a tar.gz", "OpenJDK17.tar.gz", "garbage", "Повреждённый архив Java: он не распаковывается"},
        {"no bin", "OpenJDK17.tar.gz", test::makeTarGz(stage.path(), {"jdk"}), "В архиве Java нет каталога bin"},
        {"path in the name", "../../evil.tar.gz", test::JavaServices::adoptiumTarGz("jdk-17", "17.0.9"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NestedData data;
        test::JavaServices svc;
        svc.publishAdoptium(17, "jre", c.archiveName, c.archive, "17.0.9+9");
        const fs::path root = paths::runtimeDir() / "adoptium-17";
        if (!c.error) {
            java::Installation inst = java::installAdoptium(17, {}, nullptr);
            // The second zip has a single letter for a launcher, so the check is that the file is
            // there and not that it runs.
            EXPECT_TRUE(fs::is_regular_file(inst.java));
            EXPECT_EQ(markedVersion("adoptium-17"), "17.0.9+9");
            EXPECT_EQ(data.topNames(), std::vector<std::string>{"data"});
            continue;
        }
        try {
            java::installAdoptium(17, {}, nullptr);
            FAIL() << "expected " << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
        EXPECT_FALSE(present(root / java::kCompleteMarker));
    }

    // Nothing for this system at all.
    NestedData data;
    test::JavaServices svc;
    // Both image types have to be empty: with a "jdk" on offer the second query would find one.
    // The text is compared whole because it names Java 17 itself and gets no beginning added.
    svc.publishAdoptiumEmpty(17, "jre");
    svc.publishAdoptiumEmpty(17, "jdk");
    try {
        java::ensureRuntime("", 17, {}, nullptr);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Java 17 не найдена для этой системы");
    }
}

TEST(JavaInstall, AdoptiumRuntimeThatCannotBeMovedIsNotMarked) {
    NestedData data;
    test::JavaServices svc;
    svc.publishAdoptium(17, "jre", "OpenJDK17.tar.gz", test::JavaServices::adoptiumTarGz("jdk-17", "17.0.9"), "17.0.9");
    // The runtime folder cannot be made: neither a rename nor a copy can put the runtime there.
    test::writeTextFile(paths::runtimeDir(), "in the way");
    try {
        java::ensureRuntime("", 17, {}, nullptr);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        // The text has two layers: ensureRuntime says which Java could not be installed, and the
        // inner part says that moving it failed.
        EXPECT_EQ(std::string(e.what()).rfind("Не удалось установить Java 17: Не удалось перенести Java в ", 0), 0u)
            << e.what();
    }
    // The file that stood in the way keeps its content; the install must not delete something that
    // is not its own to make room.
    EXPECT_EQ(util::readFile(paths::runtimeDir()).value_or(""), "in the way");
    EXPECT_FALSE(java::findInstalled("", 17));
}

// The marker is part of the install: when it, or the runtime, cannot be
// written the install fails with the reason (a full disk named as such), and
// neither the runtime nor the work folder in temp stays.
TEST(JavaInstall, AdoptiumFailsWhenItsRuntimeOrMarkerCannotBeWritten) {
    struct Case {
        const char* name;
        bool fullDisk;
        const char* reason;
    };
    for (const Case& c : {Case{"the runtime folder is full", true, "Недостаточно места на диске"},
                          Case{"the marker's place is taken", false, "стоит папка"}}) {
        SCOPED_TRACE(c.name);
        NestedData data;
        test::JavaServices svc;
        std::string archive = test::JavaServices::adoptiumTarGz("jdk-17", "17.0.9");
        if (!c.fullDisk) {
            test::TempDir stage;
            test::writeFakeJava(stage / "jdk" / "bin" / "java", "17.0.9");
            // The archive brings a folder with the marker's name, so the marker file cannot be
            // written after the unpack. The inner folder keeps it from being empty, so it cannot
            // simply be replaced by a file either.
            fs::create_directories(stage / "jdk" / java::kCompleteMarker / "inside");
            archive = test::makeTarGz(stage.path(), {"jdk"});
        }
        svc.publishAdoptium(17, "jre", "OpenJDK17.tar.gz", archive, "17.0.9");
        // Declared after data, the small disk is destroyed before the folder it stands in. It
        // stays empty in the second case, where the drive has room.
        std::optional<test::SmallDisk> disk;
        if (c.fullDisk) {
            // one page: the runtime is copied there (another file system) and does not fit
            disk.emplace(paths::runtimeDir(), 4096);
            if (!disk->ok()) GTEST_SKIP() << disk->why();
        }
        const std::string text = test::errorOf([] { java::ensureRuntime("", 17, {}, nullptr); });
        EXPECT_EQ(text.rfind("Не удалось установить Java 17: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_FALSE(java::findInstalled("", 17));
        // A runtime without its marker would be useless, so the folder that was already put in
        // place is taken away again along with the work folder.
        EXPECT_FALSE(present(paths::runtimeDir() / "adoptium-17"));
        EXPECT_EQ(workFolders(), std::vector<std::string>{});
    }
}

// The disk refusing the runtime's own folders: said in Russian with the
// disk's reason, never tar's English, and nothing marked installed.
TEST(JavaInstall, ADiskThatRefusesTheRuntimeSaysWhy) {
    {
        // the unpack fills the disk of the work folder
        NestedData data;
        test::JavaServices svc;
        test::TempDir stage;
        test::writeFakeJava(stage / "jdk" / "bin" / "java", "17.0.9");
        // 2 << 20 is 2 MiB of zeros, which pack down to very little. The archive therefore fits on
        // the 512 KiB disk made below, and it is the unpacking that runs out of room, not the
        // download.
        test::writeTextFile(stage / "jdk" / "lib" / "modules", std::string(2 << 20, '\0'));
        svc.publishAdoptium(17, "jre", "OpenJDK17.tar.gz", test::makeTarGz(stage.path(), {"jdk"}), "17.0.9");
        test::SmallDisk disk(paths::tempDir(), 512 << 10);
        if (!disk.ok()) GTEST_SKIP() << disk.why();
        // The whole text is compared, so nothing from tar's own output may be added to it. It has
        // three parts: which Java, which step, and the disk's reason.
        EXPECT_EQ(test::errorOf([] { java::ensureRuntime("", 17, {}, nullptr); }),
                  "Не удалось установить Java 17: Не удалось распаковать Java: Недостаточно места на диске");
        EXPECT_FALSE(java::findInstalled("", 17));
        EXPECT_EQ(workFolders(), std::vector<std::string>{});
    }
    {
        // a file where the runtime's folder goes
        NestedData data;
        test::JavaServices svc;
        svc.publishRuntime("java-runtime-gamma", "17.0.8", svc.standardFiles("17.0.8"));
        test::writeTextFile(paths::runtimeDir() / "java-runtime-gamma", "a file");
        const std::string text = test::errorOf([] { java::ensureRuntime("java-runtime-gamma", 17, {}, nullptr); });
        // The reason names the path and says that the thing there is not a folder. The file is
        // checked afterwards, as it must not be removed to make room.
        EXPECT_EQ(text, "Не удалось установить Java 17: Не удалось подготовить папку Java: " +
                            util::pathToUtf8(paths::runtimeDir() / "java-runtime-gamma") +
                            ": «java-runtime-gamma» — не папка");
        EXPECT_EQ(util::readFile(paths::runtimeDir() / "java-runtime-gamma"), "a file");
    }
}

// The work folder taken away while the archive arrives fails the install
// with its cause and is never made again; no runtime is marked installed.
TEST(JavaInstall, TheWorkFolderTakenAwayFailsTheInstall) {
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "renamed" : "removed");
        NestedData data;
        test::JavaServices svc;
        const std::string archive = test::JavaServices::adoptiumTarGz("jdk-17", "17.0.9");
        svc.publishAdoptium(17, "jre", "OpenJDK17.tar.gz", archive, "17.0.9");
        fs::path work;  // the install's own, named with its random part
        // The handler runs while the install waits for its answer, so the work folder already
        // exists and can be found by its prefix. The folder goes away before the body is sent, and
        // saving the archive is the first step to meet the gap. work is kept for the checks after
        // the call.
        svc.server().route("/downloads/17/jre/package",
                           test::FixtureRoute{.handler = [&](const httplib::Request&, httplib::Response& res) {
                               std::error_code ec;
                               const auto made = workFolders();
                               if (!made.empty()) work = paths::tempDir() / made.front();
                               // The new name does not begin with "jre-", so the moved folder is
                               // no longer one that workFolders() lists.
                               if (renamed) fs::rename(work, paths::tempDir() / "moved-away", ec);
                               else fs::remove_all(work, ec);
                               res.set_content(archive, "application/gzip");
                           }});
        const std::string text = test::errorOf([] { java::ensureRuntime("", 17, {}, nullptr); });
        EXPECT_EQ(text, "Не удалось установить Java 17: Не удалось сохранить «OpenJDK17.tar.gz»: папка удалена");
        EXPECT_FALSE(java::findInstalled("", 17));
        EXPECT_FALSE(present(paths::runtimeDir() / "adoptium-17"));
        // An empty path would mean that the handler found no work folder, and the check after it
        // would then say nothing.
        ASSERT_FALSE(work.empty());
        EXPECT_FALSE(present(work)) << "made again";
        // The search covers all of temp, so in the renamed case it also looks into the folder that
        // was moved away.
        EXPECT_TRUE(test::partFilesBelow(paths::tempDir()).empty());
    }
}

TEST(JavaInstall, HostileTarArchivesWriteNothingOutside) {
    NestedData data;
    const fs::path top = data.top();
    const fs::path outside = top / "outside";
    fs::create_directories(outside);

    // ".." members, made with -P so tar keeps them: one lands beside the
    // unpack folder, the other four levels up, in the root.
    test::TempDir dotdot;
    // The archive is made from the innermost folder so that the members' ".." have real files to
    // name: one level up from d is a/b/c/escaped1.txt, and four levels up is escaped2.txt.
    const fs::path deep = dotdot / "a" / "b" / "c" / "d";
    test::writeFakeJava(deep / "jdk" / "bin" / "java", "17.0.9");
    test::writeTextFile(dotdot / "a" / "b" / "c" / "escaped1.txt", "x");
    test::writeTextFile(dotdot / "escaped2.txt", "x");
    const std::string dotdotArchive = test::makeTarGz(deep, {"jdk", "../escaped1.txt", "../../../../escaped2.txt"}, {"-P"});

    // An absolute member naming a file in the root.
    test::TempDir absStage;
    test::writeFakeJava(absStage / "jdk" / "bin" / "java", "17.0.9");
    test::writeTextFile(top / "abs-evil.txt", "x");
    // tar needs the file to exist while the archive is made. It is removed right after, so finding
    // it later can only mean that the unpacking wrote it.
    const std::string absArchive = test::makeTarGz(absStage.path(), {"jdk", (top / "abs-evil.txt").string()}, {"-P"});
    fs::remove(top / "abs-evil.txt");

    // A link to a folder outside, then a file written through the link.
    test::TempDir linkStage;
    test::writeFakeJava(linkStage / "jdk" / "bin" / "java", "17.0.9");
    fs::create_directory_symlink(outside, linkStage / "link");
    test::writeTextFile(outside / "evil.txt", "x");
    // The order of the members matters: the link comes first, so the file after it would be
    // written through it if the link were followed. The original is deleted afterwards, which
    // leaves the outside folder empty for the check.
    const std::string linkArchive = test::makeTarGz(linkStage.path(), {"jdk", "link", "link/evil.txt"});
    fs::remove(outside / "evil.txt");

    const struct {
        const char* name;
        const std::string& archive;
    } cases[] = {{"dot-dot members", dotdotArchive}, {"absolute member", absArchive}, {"through a link", linkArchive}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::JavaServices svc;
        svc.publishAdoptium(17, "jre", "OpenJDK17.tar.gz", c.archive, "17.0.9+9");
        // The cases share one data folder, so the runtime of the case before is cleared; otherwise
        // its marker could be mistaken for one of this case.
        util::removeAll(paths::runtimeDir());
        // Both outcomes are allowed, as tar may drop or rewrite such a member and go on, or refuse
        // the archive. The checks after the handler hold either way: nothing new in the root,
        // nothing in the outside folder and no work folder left.
        try {
            java::installAdoptium(17, {}, nullptr);
        } catch (const std::runtime_error& e) {
            // tar refused it: a damaged archive, never tar's own English; the runtime is then not marked complete.
            EXPECT_EQ(std::string(e.what()), "Повреждённый архив Java: он не распаковывается");
            EXPECT_FALSE(present(marker("adoptium-17")));
        }
        EXPECT_EQ(data.topNames(), (std::vector<std::string>{"data", "outside"}));
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_EQ(workFolders(), std::vector<std::string>{});
        EXPECT_FALSE(present(paths::tempDir() / "escaped2.txt"));
    }
}

// Waits until pred holds, at most 30 s (far beyond what the step takes).
template <class Pred>
bool waitFor(Pred pred) {
    // The steady clock is not moved by changes of the system time. pred is asked before the time
    // is looked at, so a condition that already holds costs no sleep and one that comes true
    // during the last sleep still counts.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A second job needing a Java that another job is installing waits, its row
// naming what it waits for; its cancel ends the wait while the first still
// runs. Another Java installs meanwhile.
TEST(JavaInstall, AWaitForTheSameJavaSaysSoAndEndsAtItsCancel) {
    NestedData data;
    test::JavaServices svc;
    const json files = svc.standardFiles("17.0.8");
    // publishRuntime returns the path of the manifest, which is used below to hold back that one
    // answer and to count its requests.
    const std::string manifest = svc.publishRuntime("java-runtime-gamma", "17.0.8", files);
    svc.publishRuntime("java-runtime-delta", "21.0.3", svc.standardFiles("21.0.3"));
    // the Java 17 manifest is held back until the gate opens
    auto gate = std::make_shared<std::atomic<bool>>(false);
    test::FixtureRoute held;
    // The gate is shared by pointer because the handler runs on another thread. The body is made
    // up front from the same files, so the held answer is still a complete manifest. waitFor ends
    // by itself after 30 s, so a gate that is never opened cannot block the server for good.
    held.handler = [gate, body = json{{"files", files}}.dump()](const httplib::Request&, httplib::Response& res) {
        waitFor([&] { return gate->load(); });
        res.set_content(body, "application/json");
    };
    svc.server().route(manifest, held);
    // Being declared last, it is destroyed first, also when an ASSERT leaves the test early. It
    // opens the gate and waits for the jobs, so none of them is still using svc or data when those
    // go away.
    struct Open {
        std::shared_ptr<std::atomic<bool>> gate;
        ~Open() {
            *gate = true;
            JobManager::instance().waitIdle(std::chrono::seconds(30));
        }
    } open{gate};

    auto install = [](int major) {
        const std::string component = major == 17 ? "java-runtime-gamma" : "java-runtime-delta";
        // The values are captured by copy because the job runs after install() has returned. The
        // job's own progress callback and cancel token go to ensureRuntime, which is how a wait
        // reaches the job's status and how a cancel reaches the wait.
        return [component, major](Job& job) {
            (void)java::ensureRuntime(component, major, job.progressCallback(), job.cancelToken());
        };
    };
    const auto first = JobManager::instance().start("Запуск Первая", install(17));
    // The second job starts once the first has asked for the manifest. Without this wait either
    // job could be the one that installs, and the status text below names the first.
    ASSERT_TRUE(waitFor([&] { return svc.server().hits(manifest) >= 1; }));
    const auto second = JobManager::instance().start("Запуск Вторая", install(17));
    ASSERT_TRUE(waitFor([&] { return second->status() == "Ожидание: установка Java 17 («Запуск Первая»)"; }))
        << second->status();

    // Java 21 has another component, so its install is not held up by the one for Java 17. It has
    // to finish while the gate is still closed.
    const auto other = JobManager::instance().start("Запуск Третья", install(21));
    ASSERT_TRUE(waitFor([&] { return !other->running(); }));
    EXPECT_EQ(other->state(), JobState::Done) << other->message();

    second->cancel();
    ASSERT_TRUE(waitFor([&] { return !second->running(); }));
    EXPECT_EQ(second->state(), JobState::Cancelled);
    EXPECT_TRUE(first->running());  // it did not wait for the first

    *gate = true;
    ASSERT_TRUE(waitFor([&] { return !first->running(); }));
    EXPECT_EQ(first->state(), JobState::Done) << first->message();
    // One request in all: the cancelled job had not begun an install of its own while it waited.
    EXPECT_EQ(svc.server().hits(manifest), 1u);
}

TEST(JavaInstall, ConcurrentCallsInstallOnce) {
    NestedData data;
    test::JavaServices svc;
    svc.publishRuntime("java-runtime-delta", "21.0.3", svc.standardFiles("21.0.3"));

    java::Installation a, b;
    // It does not matter which thread comes first: the later one has to find the runtime
    // installed. a is written by the other thread and read after join().
    std::thread other([&] { a = java::ensureRuntime("java-runtime-delta", 21, {}, nullptr); });
    b = java::ensureRuntime("java-runtime-delta", 21, {}, nullptr);
    other.join();
    EXPECT_EQ(a.java, b.java);
    // A single request for the index shows that the later call looked for an installed runtime
    // again after its wait, before asking the network.
    EXPECT_EQ(svc.indexHits(), 1u);
    EXPECT_EQ(svc.server().hits("/files/21.0.3/bin/java"), 1u);
    EXPECT_EQ(java::probeVersion(a.java), 21);
}

} // namespace
} // namespace mc

namespace mc {
namespace {

// A top folder or "bin" that links elsewhere is never followed: the install
// fails, and nothing outside the runtime folder is moved, created or marked.
TEST(JavaInstall, AdoptiumLinksAreNotFollowed) {
    const struct {
        const char* name;
        int kind;  // 0: absolute top link, 1: relative top link, 2: bin links outside
    } cases[] = {{"absolute top link", 0}, {"relative top link", 1}, {"bin links outside", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NestedData data;
        const fs::path outside = data.top() / "outside";
        // The outside folder holds a launcher that would work, so following a link would look like
        // a successful install. That makes the refusal below meaningful.
        test::writeFakeJava(outside / "bin" / "java", "17.0.9");
        test::TempDir stage;
        if (c.kind == 0) {
            fs::create_directory_symlink(outside, stage / "jdk");
        } else if (c.kind == 1) {
            // This path is used for its depth and is not created: the relative target gets one
            // ".." for each level up to the root. The names of the folders on the way do not
            // matter, so the random part of the real work folder makes no difference.
            const fs::path unpack = paths::tempDir() / "jre-17" / "x";
            fs::create_directory_symlink(outside.lexically_relative(unpack), stage / "jdk");
        } else {
            test::writeTextFile(stage / "jdk" / "release", "JAVA_VERSION=\"17.0.9\"");
            fs::create_directory_symlink(outside / "bin", stage / "jdk" / "bin");
        }
        test::JavaServices svc;
        svc.publishAdoptium(17, "jre", "OpenJDK17.tar.gz", test::makeTarGz(stage.path(), {"jdk"}), "17.0.9+9");
        EXPECT_THROW(java::installAdoptium(17, {}, nullptr), std::runtime_error);
        EXPECT_EQ(data.topNames(), (std::vector<std::string>{"data", "outside"}));
        std::vector<std::string> left;
        // The iterator gives a folder before its content, so the order "bin", "bin/java" is fixed.
        // A marker written through a link, or a launcher moved away, would change the list.
        for (const auto& e : fs::recursive_directory_iterator(outside))
            left.push_back(e.path().lexically_relative(outside).string());
        EXPECT_EQ(left, (std::vector<std::string>{"bin", "bin/java"}));
        const fs::path dest = paths::runtimeDir() / "adoptium-17";
        EXPECT_FALSE(present(dest / java::kCompleteMarker));
        // Moving the archive's top link into place would make the runtime folder itself a link,
        // which a check of the files below it would not notice.
        EXPECT_FALSE(fs::is_symlink(dest));
    }
}

// Owners and special modes of the archive are not kept, even as root, and an
// archive carrying a FIFO or a device node is refused before unpacking.
TEST(JavaInstall, AdoptiumDropsSetUidAndRefusesSpecialFiles) {
    {
        NestedData data;
        test::TempDir stage;
        test::writeFakeJava(stage / "jdk" / "bin" / "java", "17.0.9");
        test::writeTextFile(stage / "jdk" / "lib" / "helper", "h");
        // The modes are set after the files are written. 04755 carries the set-user bit, 02755 the
        // set-group bit, and 03777 on the folder the set-group and sticky bits together.
        ASSERT_EQ(::chmod((stage / "jdk" / "bin" / "java").c_str(), 04755), 0);
        ASSERT_EQ(::chmod((stage / "jdk" / "lib" / "helper").c_str(), 02755), 0);
        ASSERT_EQ(::chmod((stage / "jdk" / "lib").c_str(), 03777), 0);
        test::JavaServices svc;
        // The archive records an owner that is not the one running the test. Run as root, tar
        // would by default give the files to that owner, so the check of st_uid counts most there.
        svc.publishAdoptium(17, "jre", "OpenJDK17.tar.gz", test::makeTarGz(stage.path(), {"jdk"}, {"--owner=4321", "--group=4321"}),
                            "17.0.9+9");
        const java::Installation inst = java::installAdoptium(17, {}, nullptr);
        const fs::path root = paths::runtimeDir() / "adoptium-17";
        for (const fs::path& p : {inst.java, root / "lib" / "helper", root / "lib"}) {
            struct stat st {};
            ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
            // 07000 covers the set-user, set-group and sticky bits (04000, 02000 and 01000) and
            // leaves out the ordinary permissions. That the launcher keeps its execute bit is
            // checked after the loop.
            EXPECT_EQ(st.st_mode & 07000, 0u) << p;
            EXPECT_EQ(st.st_uid, ::geteuid()) << p;
        }
        EXPECT_TRUE(isExecutable(inst.java));
    }
    // The FIFO comes first because any user can make one. Where mknod is refused, the continue
    // gives up the device case alone.
    for (bool device : {false, true}) {
        SCOPED_TRACE(device ? "device" : "fifo");
        test::TempDir stage;
        test::writeFakeJava(stage / "jdk" / "bin" / "java", "17.0.9");
        const fs::path special = stage / "jdk" / "lib" / "special";
        fs::create_directories(special.parent_path());
        if (device) {
            if (::mknod(special.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) continue;  // needs root
        } else {
            ASSERT_EQ(::mkfifo(special.c_str(), 0666), 0);
        }
        NestedData data;
        test::JavaServices svc;
        svc.publishAdoptium(17, "jre", "OpenJDK17.tar.gz", test::makeTarGz(stage.path(), {"jdk"}), "17.0.9+9");
        try {
            java::installAdoptium(17, {}, nullptr);
            FAIL() << "installed";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Повреждённый архив Java", 0), 0u) << e.what();
        }
        EXPECT_EQ(workFolders(), std::vector<std::string>{});
        // No runtime folder at all is a stronger result than no marker: the archive was turned
        // down before anything was put in place.
        EXPECT_FALSE(present(paths::runtimeDir() / "adoptium-17"));
    }
}

} // namespace
} // namespace mc
