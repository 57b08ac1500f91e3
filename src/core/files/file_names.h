#pragma once
// Names every file system users keep a data folder on accepts: ext4, FAT,
// exFAT and NTFS (mounted with windows_names) alike.

#include <cstddef>
#include <string>
#include <string_view>

namespace mc::util {

// The most bytes a name may have on every such file system.
inline constexpr std::size_t kMaxNameBytes = 255;

// Whether name is a name all of them accept: not empty, at most
// kMaxNameBytes, none of \ / : * ? " < > | nor a control character, no
// trailing dot or space, not "." or "..".
bool isPortableName(std::string_view name);

// stem + suffix within maxBytes. A stem too long for it is cut on a UTF-8
// boundary and ends in "~" and eight hex digits of a hash of the whole stem,
// so two long names that differ only past the cut stay apart. The suffix is
// kept whole; a suffix that alone does not fit is cut as well.
std::string fitName(std::string_view stem, std::string_view suffix, std::size_t maxBytes = kMaxNameBytes);

} // namespace mc::util
