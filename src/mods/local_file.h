#pragma once
// One archive of an instance's mods, resource packs or shader packs folder,
// and what can be done to it on its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mc::mods {

struct LocalFile {
    std::string fileName;  // on-disk name, ".disabled" included when off
    std::filesystem::path path;
    bool enabled = false;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // whole seconds of the file-time clock (scan.h)
    std::string sha1;
    std::uint32_t fp = 0;  // CurseForge fingerprint
    std::string modId;
    std::string name;
    std::string version;
    std::string desc;
    std::string authors;
    std::string icon;    // entry name inside the archive
    std::string loader;  // "fabric", "quilt", "forge", "neoforge" or ""
    std::string projectId;
    std::string remoteTitle;
    std::string iconUrl;
    std::string source;  // "modrinth" or "curseforge"
    std::string latestVersion;
    std::string updateUrl;
    std::string updateFileName;
    std::string updateSha1;
    bool hasUpdate = false;
    // Why the scan could not read the file, in Russian; empty when it could.
    std::string unreadable;

    // Remote title, else the descriptor's name, else the file name without
    // ".disabled" and then without ".jar" / ".zip".
    std::string displayName() const;
    // The icon entry's bytes, undecoded; empty when there is none.
    std::optional<std::string> readIcon() const;
    // Renames to or from "<name>.disabled"; a name too long for the suffix is
    // shortened before its extension (util::fitName). Never replaces another
    // file: false when the new name is taken or the rename fails, and *why
    // (when given) says why in Russian; a taken name names the file that
    // holds it, on a drive blind to letter case one that differs in case.
    bool setEnabled(bool wanted, std::string* why = nullptr);
    // Downloads the newer file (verified when its SHA-1 is known) and deletes
    // the old one. Throws the download error, or when the new name belongs to
    // another existing file; the record is then unchanged.
    void applyUpdate();
    // Deletes the file; true when a file was deleted.
    bool remove() const;
};

// Name suffix of a switched-off file.
inline constexpr const char* kDisabledSuffix = ".disabled";
// The folder's metadata cache (scan.h); no archive takes its name.
inline constexpr const char* kIndexFileName = ".olvane_index.json";

} // namespace mc::mods
