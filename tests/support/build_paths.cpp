/*
 * Hands the paths fixed at build time to the tests as ordinary functions; each OLVANE_ macro must
 * be defined on this file's compile line, or it does not compile.
 */
#include "support/build_paths.h"

namespace mc::test {

std::filesystem::path sourceDir() { return OLVANE_SOURCE_DIR; }
std::string olvaneBinary() { return OLVANE_BINARY; }
std::string pageShotBinary() { return OLVANE_PAGE_SHOT; }
std::string instanceProbeBinary() { return OLVANE_INSTANCE_PROBE; }
std::string updateBinary() { return OLVANE_UPDATE_BINARY; }
std::string updateStandInBinary() { return OLVANE_UPDATE_STAND_IN; }
std::string renameShim() { return OLVANE_RENAME_SHIM; }
std::string namesShim() { return OLVANE_NAMES_SHIM; }
std::string crashShim() { return OLVANE_CRASH_SHIM; }
std::string roadRunnerBinary() { return OLVANE_ROAD_RUNNER; }
// Only puts the path together; it neither creates the folder nor checks that it exists.
std::filesystem::path bakedFontsDir() { return std::filesystem::path(OLVANE_TEST_BINARY_DIR) / "baked-fonts"; }

}  // namespace mc::test
