/*
 * Checks names character by character without touching the disk; the path test builds on
 * isSafeEntryPath and adds stricter rules for each part.
 */
#include "install/safe_names.h"

#include "core/archive/zip.h"

namespace mc::versions {

namespace {

bool hasControl(std::string_view s) {
    // Unsigned, because UTF-8 bytes from 0x80 up could be negative as char and pass for control
    // characters.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

} // namespace

bool isPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find_first_of("/\\:") != std::string_view::npos) return false;
    return !hasControl(name);
}

bool isAssetHash(std::string_view hash) {
    if (hash.size() != 40) return false;
    for (char c : hash) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

bool isSafeRelativePath(std::string_view path) {
    if (!isSafeEntryPath(path) || hasControl(path)) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find_first_of("/\\", start);
        const std::size_t len = (end == std::string_view::npos ? path.size() : end) - start;
        // For "a/b/" the third part starts at the end of the string, has length 0 and is refused.
        if (len == 0 || (len == 1 && path[start] == '.')) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

} // namespace mc::versions
