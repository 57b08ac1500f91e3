#pragma once
// Copies of files the installation places beside the downloads (inherited
// client jars, virtual and legacy asset copies).

#include <cstdint>
#include <filesystem>
#include <string>

namespace mc::versions {

// Copies src over dst through a held temporary ".<dst's name>.copy-<random>"
// beside it and a rename, so dst is always
// either its old content or a complete copy; a link at dst is replaced, never
// followed. Parent folders are created. False when anything failed (dst is
// then unchanged).
bool copyFileAtomic(const std::filesystem::path& src, const std::filesystem::path& dst);

// What is found at a copy's place.
enum class CopyState { Missing, Good, Wrong, Blocked };

// Good: a regular file of the expected size (any size when negative) and, when
// sha1 is given, that SHA-1. Blocked: a folder (never removed for a copy).
// Wrong: anything else (another size or content, a link, an unreadable file).
CopyState inspectCopy(const std::filesystem::path& dst, std::int64_t size, const std::string& sha1);

} // namespace mc::versions
