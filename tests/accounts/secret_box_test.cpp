#include <sys/stat.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "accounts/secret_box.h"
#include "accounts/secret_key.h"
#include "accounts_test_util.h"
#include "core/files/files.h"

namespace fs = std::filesystem;
using namespace accounts_test;

namespace {

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

} // namespace

TEST(SecretBox, ProtectsWithAPrivateKeyOutsideTheDataFolder) {
    mc::test::TempDir base;
    EnvOverride xdg("XDG_CONFIG_HOME", (base.path() / "cfg").c_str());  // not there yet
    EXPECT_EQ(mc::secret::keyDir(), base.path() / "cfg" / "olvane");

    auto a = mc::secret::protect("refresh-token-value");
    auto b = mc::secret::protect("refresh-token-value");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->starts_with("enc1:")) << *a;
    EXPECT_EQ(a->find("refresh-token-value"), std::string::npos);
    EXPECT_NE(*a, *b) << "each value gets its own nonce";
    EXPECT_EQ(mc::secret::unprotect(*a), "refresh-token-value");
    EXPECT_EQ(mc::secret::unprotect(*b), "refresh-token-value");

    const fs::path key = mc::secret::keyFile();
    EXPECT_EQ(mc::util::readFile(key).value_or("").size(), 32u);
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_EQ(modeOf(key.parent_path()), 0700u);
    // No temporary file is left beside the key.
    EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1);

    // The empty value stays empty and makes no difference; plain values written
    // before protection read unchanged.
    EXPECT_EQ(mc::secret::protect(""), "");
    EXPECT_EQ(mc::secret::unprotect("plain-old-token"), "plain-old-token");
    EXPECT_EQ(mc::secret::unprotect(""), "");
}

TEST(SecretBox, ValuesThatCannotBeOpenedReadAsFailure) {
    mc::test::TempDir first, second;
    std::string sealed;
    {
        EnvOverride xdg("XDG_CONFIG_HOME", first.path().c_str());
        sealed = mc::secret::protect("access").value();

        // Any flipped byte fails the tag check.
        std::string raw = mc::util::base64Decode(sealed.substr(5));
        raw[raw.size() / 2] ^= 1;
        EXPECT_EQ(mc::secret::unprotect("enc1:" + mc::util::base64Encode(raw)), std::nullopt);
        EXPECT_EQ(mc::secret::unprotect("enc1:"), std::nullopt);
        EXPECT_EQ(mc::secret::unprotect("enc1:AAAA"), std::nullopt);
    }
    {
        // Another user's (or machine's) key: no key yet, then a different one.
        EnvOverride xdg("XDG_CONFIG_HOME", second.path().c_str());
        EXPECT_EQ(mc::secret::unprotect(sealed), std::nullopt);
        EXPECT_FALSE(fs::exists(mc::secret::keyFile())) << "reading never makes a key";
        ASSERT_TRUE(mc::secret::protect("other"));
        EXPECT_EQ(mc::secret::unprotect(sealed), std::nullopt);
    }
    {
        EnvOverride xdg("XDG_CONFIG_HOME", first.path().c_str());
        EXPECT_EQ(mc::secret::unprotect(sealed), "access");
    }
}

TEST(SecretBox, DamagedKeyIsReplacedAndWideModesNarrowed) {
    mc::test::TempDir cfg;
    EnvOverride xdg("XDG_CONFIG_HOME", cfg.path().c_str());
    mc::test::writeTextFile(mc::secret::keyFile(), "short");
    ::chmod(mc::secret::keyDir().c_str(), 0755);
    EXPECT_EQ(mc::secret::unprotect(mc::secret::protect("x").value()), "x");
    EXPECT_EQ(mc::util::readFile(mc::secret::keyFile()).value_or("").size(), 32u);
    EXPECT_EQ(modeOf(mc::secret::keyDir()), 0700u);

    ::chmod(mc::secret::keyFile().c_str(), 0644);
    ASSERT_TRUE(mc::secret::loadKey());
    EXPECT_EQ(modeOf(mc::secret::keyFile()), 0600u);

    // A key file that is a link is refused: nothing is stored rather than stored weakly.
    fs::path real = cfg.path() / "elsewhere.key";
    fs::rename(mc::secret::keyFile(), real);
    fs::create_symlink(real, mc::secret::keyFile());
    EXPECT_EQ(mc::secret::protect("x"), std::nullopt);
}

TEST(SecretBox, KeyFolderFallsBackToHomeConfig) {
    mc::test::TempDir home;
    EnvOverride h("HOME", home.path().c_str());
    for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/cfg"}) {
        EnvOverride x("XDG_CONFIG_HOME", xdg);
        EXPECT_EQ(mc::secret::keyDir(), home.path() / ".config" / "olvane") << (xdg ? xdg : "(unset)");
    }
}

// A user without a home (HOME unset, no passwd entry) gets no key at all, never
// one below the working folder (it once went to ./.config/olvane/secret.key).
TEST(SecretBox, NoHomeMeansNoKeyRatherThanARelativeOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a passwd entry";
    mc::test::TempDir work;
    ::chmod(work.path().c_str(), 0777);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::unsetenv("HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        ::setenv("OLVANE_HOME", work.path().c_str(), 1);
        if (::chdir(work.path().c_str()) != 0) ::_exit(97);
        if (::setresgid(54321, 54321, 54321) != 0 || ::setresuid(54321, 54321, 54321) != 0) ::_exit(99);
        if (::getpwuid(54321) != nullptr) ::_exit(98);
        const bool ok = mc::secret::keyDir().empty() && mc::secret::keyFile().empty() &&
                        !mc::secret::loadOrCreateKey() && !mc::secret::protect("token");
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 98) GTEST_SKIP() << "uid 54321 has a passwd entry";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(work / ".config"));
}
