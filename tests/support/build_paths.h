#pragma once
// Where this checkout's sources and built programs are. Only build_paths.cpp
// is compiled with them, so every other file's compile line is the same in
// any clone and a fresh clone's build reuses the compiler cache.

#include <filesystem>
#include <string>

namespace mc::test {

std::filesystem::path sourceDir();  // the project's root
std::string olvaneBinary();         // the launcher
std::string pageShotBinary();       // the page-shot tool
std::string instanceProbeBinary();  // the single-instance probe
std::string updateBinary();         // the Update program
std::string updateStandInBinary();  // the program the update packages carry
std::string renameShim();           // preloaded to make renames fail (rename_shim/shim.c)
std::string namesShim();            // preloaded to refuse names FAT and NTFS refuse (names_shim/shim.c)
std::string roadRunnerBinary();     // runs one many-file road, to be killed or closed
std::string crashShim();            // preloaded to stop a road at a file-system step (crash_shim/shim.c)
std::filesystem::path bakedFontsDir();  // font atlases baked once for every test program of the build

}  // namespace mc::test
