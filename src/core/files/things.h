#pragma once
// The roots of the things we keep (the data folder, an instance, a world),
// which only the road that creates a thing may make.

#include <filesystem>

namespace mc::util {

// A thing's root folder: the data folder, an instance's (instances/<id>) or a
// world's (<game folder>/saves/<name>). Only the road that creates the thing
// makes it; a late write into a deleted thing must not bring it back.
bool isThingRoot(const std::filesystem::path& dir);
// Makes dir and its missing parents like ensureDir, but never a thing's root
// nor anything below a missing one: false with errno ENOENT then, nothing
// made. So mods/ or saves/ are made only inside an instance that exists.
// Each folder made is flushed in its parent before this returns, unless
// flushMade is false: what is written there is checked at use, or a later
// syncfs covers it.
bool ensureDirInThing(const std::filesystem::path& dir, bool flushMade = true);

} // namespace mc::util
