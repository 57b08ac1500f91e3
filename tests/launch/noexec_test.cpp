// A file system mounted noexec holds files but runs no program: Java
// installed there, or a data folder moved there, would fail every launch
// later with a bare error code. Both roads say so when they are taken.

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "core/files/files.h"
#include "core/files/paths.h"
#include "install/java_install.h"
#include "instances/data_location.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

TEST(Noexec, JavaInstallAndDataFolderMoveSayTheFileSystemRunsNoPrograms) {
    mc::test::TempDataDir data;
    struct Road {
        const char* name;
        fs::path mountAt;  // the noexec file system
        fs::path named;    // the folder the text names
        std::function<std::string()> run;  // the error text, "" when it passed
        std::function<bool()> nothingDone;
    };
    const fs::path target = data / "noexec-drive" / "Olvane";
    const Road roads[] = {
        {"Java install", mc::paths::runtimeDir(), mc::paths::runtimeDir(),
         [] {
             return mc::test::errorOf([] { mc::java::ensureRuntime("java-runtime-gamma", 17, {}, nullptr); });
         },
         [] { return fs::is_empty(mc::paths::runtimeDir()); }},
        {"data folder move", data / "noexec-drive", target,
         [&target] {
             std::string error;
             return mc::paths::setDataDirLocation(target, &error) ? std::string("(no error)") : error;
         },
         [&target] { return !fs::exists(target) && !fs::exists(mc::paths::locationFile()); }},
    };
    for (const Road& r : roads) {
        SCOPED_TRACE(r.name);
        fs::create_directories(r.mountAt);
        ASSERT_TRUE(mc::util::allowsPrograms(r.mountAt));
        if (::mount("tmpfs", r.mountAt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=65536,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        EXPECT_FALSE(mc::util::allowsPrograms(r.named));  // also below it, before it is made
        const std::string told = r.run();
        EXPECT_NE(told.find("Файловая система папки «" + mc::util::pathToUtf8(r.named) +
                            "» не разрешает запускать программы (noexec)"),
                  std::string::npos)
            << told;
        EXPECT_TRUE(r.nothingDone());
        ::umount2(r.mountAt.c_str(), MNT_DETACH);
    }
}

} // namespace
