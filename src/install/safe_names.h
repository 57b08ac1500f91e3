#pragma once
// Tests for names that come from remote JSON (version descriptions, asset
// indexes, loader lists) before they become parts of paths in the data folder.

#include <string_view>

namespace mc::versions {

// One file or folder name: not empty, not "." or "..", no "/" or "\", no ":"
// and no control characters. Version ids, loader versions, asset index names
// and logging file ids must be plain names.
bool isPlainFileName(std::string_view name);

// Exactly 40 hexadecimal digits (either case): an asset object's SHA-1.
bool isAssetHash(std::string_view hash);

// A relative path that stays below the folder it is joined to: passes
// mc::isSafeEntryPath, has no empty or "." parts (so no trailing "/") and no control
// characters. Library paths and asset names must be such paths.
bool isSafeRelativePath(std::string_view path);

} // namespace mc::versions
