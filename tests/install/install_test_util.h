#pragma once
// Shared pieces of the installation tests.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "install/manifest.h"
#include "install/rules.h"
#include "support/build_paths.h"
#include "support/test_env.h"

namespace mc::test {

inline const versions::OsFacts kLinux{"linux", "x64", ""};
inline const versions::OsFacts kWindows{"windows", "x64", ""};
inline const versions::OsFacts kWindows32{"windows", "x86", ""};

// The real descriptions and indexes kept beside the tests.
inline std::filesystem::path testData(const std::string& relative) {
    return mc::test::sourceDir() / "tests" / "data" / relative;
}

inline std::string readTestData(const std::string& relative) {
    auto text = util::readFile(testData(relative));
    if (!text) throw std::runtime_error("missing test data " + relative);
    return *text;
}

// A data folder one level below a temporary root, so a test can see that
// nothing was written beside it. The version manifest starts empty.
class NestedDataDir {
public:
    NestedDataDir() {
        paths::init(root / "data");
        log::openFile(root / "data" / "launcher_logs" / "launcher.log");
        VersionManifest::instance().clear();
    }
    ~NestedDataDir() {
        log::closeFile();
        VersionManifest::instance().clear();
    }
    std::filesystem::path data() const { return root / "data"; }
    const std::filesystem::path& top() const { return root.path(); }
    std::string readLog() const {
        return util::readFile(root / "data" / "launcher_logs" / "launcher.log").value_or("");
    }

private:
    TempDir root;
};

// Places a description as an installed version (versions/<id>/<id>.json).
inline void installDescription(const std::string& id, const std::string& text) {
    writeTextFile(paths::versionsDir() / id / (id + ".json"), text);
}
inline void installDescription(const std::string& id, const nlohmann::json& description) {
    installDescription(id, description.dump());
}

} // namespace mc::test
