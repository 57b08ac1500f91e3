#pragma once
// A folder that refuses the names FAT, exFAT and NTFS (ntfs-3g with
// windows_names) refuse, made by preloading the names shim
// (names_shim/shim.c) into a second run of the test program itself.

#include <filesystem>
#include <string>
#include <vector>

namespace mc::test {

// The refusing folder when this process runs under the shim, else empty.
std::filesystem::path refusingFolder();

// Runs the current test again in a child process, with the shim making
// folder (made when missing) and everything below it refuse such names; the
// child's TMPDIR is that folder, so its temporary and data folders lie there.
// env adds the shim's other settings ("OLVANE_SHIM_NAMES_ERRNO=ENOENT").
// Returns the child's output when the test passed there; on a failure the
// gtest assertion fails with that output.
std::string runCurrentTestRefusingNames(const std::filesystem::path& folder,
                                        const std::vector<std::string>& env = {});

}  // namespace mc::test
