#include "core/files/file_names.h"

#include <cstdint>
#include <cstdio>

#include "core/base/text.h"

namespace mc::util {

bool isPortableName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == "..") return false;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
        switch (c) {
            case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
                return false;
            default:
                break;
        }
    }
    return name.back() != '.' && name.back() != ' ';
}

std::string fitName(std::string_view stem, std::string_view suffix, std::size_t maxBytes) {
    if (stem.size() + suffix.size() <= maxBytes) return std::string(stem) + std::string(suffix);
    // FNV-1a: stable across runs and builds, which a name must be.
    std::uint32_t h = 2166136261u;
    for (const char c : stem) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    char mark[10];
    std::snprintf(mark, sizeof mark, "~%08x", static_cast<unsigned>(h));
    const std::size_t markLen = sizeof mark - 1;
    if (suffix.size() + markLen >= maxBytes) return utf8Truncate(std::string(mark) + std::string(suffix), maxBytes);
    std::string out = utf8Truncate(stem, maxBytes - suffix.size() - markLen);
    // A cut that leaves a trailing dot or space would end the stem in what
    // FAT and NTFS drop; the mark follows it, so nothing is dropped.
    out += mark;
    out += suffix;
    return out;
}

} // namespace mc::util
