#pragma once
// Flushing to the disk: a power cut keeps only what was flushed, and on most
// file systems the order of unflushed writes and renames is not kept. So the
// step that says "done" (a publishing rename, a marker, a record) comes after
// what it vouches for is flushed, and the folder is flushed after the rename.
// Plain libc only.

#include <filesystem>
#include <vector>

namespace mc::util {

// fsync of a folder: the names made, renamed or removed in it are kept.
bool syncFolder(const std::filesystem::path& dir);
// fsync of the file at p (opened for reading: enough on Linux).
bool syncFile(const std::filesystem::path& p);
// syncfs of the file system that holds p (or its nearest existing parent):
// one flush after a road that wrote many files there, cheaper than one per file.
bool syncFileSystemOf(const std::filesystem::path& p);
// The folders of dir (dir among them) that are not there yet, outermost first.
std::vector<std::filesystem::path> missingFolders(const std::filesystem::path& dir);
// Flushes the folder holding each of made (folders just made): a new folder
// outlives a power cut only once its parent is flushed, and with it all that
// is published in it later (a first backup, a version, a new data folder).
bool syncNewFolders(const std::vector<std::filesystem::path>& made);
// Makes dir and its missing parents (as create_directories), each new one
// flushed in its parent before this returns; whether dir is a folder now.
bool ensureDirDurable(const std::filesystem::path& dir);

} // namespace mc::util
