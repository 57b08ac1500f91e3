#pragma once
// Unpacking an update package (a .tar.gz of the program folder) into a fresh
// folder. The package comes over the network, so only plain files and folders
// with safe relative names are accepted: any link, device, absolute name or
// ".." part refuses the whole package.

#include <filesystem>
#include <string>
#include <string_view>

namespace mc::update {

// Whether an archive name may become a path below the destination.
bool isSafeName(std::string_view name);

// Extracts the package into dest, which must not exist yet. On refusal or
// failure returns false with the reason in *error (English) and removes dest.
// *diskErrno (when given) is the system's error when the disk failed (no room,
// a read-only or failing disk) rather than the package, else 0.
bool unpackPackage(const std::filesystem::path& package, const std::filesystem::path& dest, std::string* error,
                   int* diskErrno = nullptr);

} // namespace mc::update
