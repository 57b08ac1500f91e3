#include "support/refusing_names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/build_paths.h"
#include "support/fixture_server.h"

namespace fs = std::filesystem;

namespace mc::test {

namespace {
constexpr const char* kFolderVar = "OLVANE_SHIM_NAMES_UNDER";
}

fs::path refusingFolder() {
    const char* v = std::getenv(kFolderVar);
    return v && *v ? fs::path(v) : fs::path();
}

std::string runCurrentTestRefusingNames(const fs::path& folder, const std::vector<std::string>& env) {
    fs::create_directories(folder);
    // the shim compares the names it is given with the real path
    const fs::path real = fs::canonical(folder);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> argv{
        "env", "LD_PRELOAD=" + namesShim(),
        // a preloaded library comes before the sanitizer's runtime
        std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0",
        std::string(kFolderVar) + "=" + real.string(),
        // the child's temporary folders, its data folder among them, lie in the refusing folder
        "TMPDIR=" + real.string(), fs::read_symlink("/proc/self/exe").string(),
        "--gtest_filter=" + filter};
    argv.insert(argv.begin() + 2, env.begin(), env.end());
    const fs::path log = real.parent_path() / (real.filename().string() + ".child.log");
    const int rc = runProgram(argv, log);
    std::ifstream in(log, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    const std::string text = out.str();
    // the child really ran the test, and passed
    EXPECT_EQ(rc, 0) << text;
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
    return text;
}

}  // namespace mc::test
