#pragma once
// Flushing to the disk: a power cut keeps only what was flushed, and on most
// file systems the order of unflushed writes and renames is not kept. So the
// step that says "done" (a publishing rename, a marker, a record) comes after
// what it vouches for is flushed, and the folder is flushed after the rename.
// Plain libc only.

#include <filesystem>

namespace mc::util {

// fsync of a folder: the names made, renamed or removed in it are kept.
bool syncFolder(const std::filesystem::path& dir);
// fsync of the file at p (opened for reading: enough on Linux).
bool syncFile(const std::filesystem::path& p);
// syncfs of the file system that holds p (or its nearest existing parent):
// one flush after a road that wrote many files there, cheaper than one per file.
bool syncFileSystemOf(const std::filesystem::path& p);

} // namespace mc::util
