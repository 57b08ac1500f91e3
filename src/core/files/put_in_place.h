#pragma once
// Putting a finished file or folder in place without replacing what is
// there. Plain libc and std only: the Update program compiles this file in
// without the rest of core.

#include <filesystem>

namespace mc::util {

// Moves from to `to` in one step unless an entry already stands at `to`.
// 0 when done, else the errno: EEXIST when `to` is taken (from then stays
// where it was). Uses renameat2(RENAME_NOREPLACE); where the file system
// refuses the flag (NFS, FUSE), a file is hard-linked then unlinked, and a
// folder (or a file where no hard link can be made) is renamed after a
// look that the name is free.
int putInPlace(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace mc::util
