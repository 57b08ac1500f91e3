#pragma once
// Whole-file writes that leave the old file or the new one, never a torn one.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace mc::util {

// Writes to "<path>.tmp<pid>-<n>-<random>" (fitted to the name limit, and
// held: recorded before it is made, so the next start removes it whatever
// store's write was killed), flushes to disk, renames over the target and
// flushes the folder. Fails (the target untouched) when the rename fails;
// errno then says why. Missing folders on the way are made by
// ensureDirInThing: a write into a deleted instance or world fails (ENOENT)
// rather than making it again. The file gets mode 0644 (less the umask).
bool writeFileAtomic(const std::filesystem::path& p, std::string_view data);
// Mode for files that may hold secrets (settings, profiles).
inline constexpr unsigned kPrivateFileMode = 0600;
// As above with the given permission bits, applied when the temporary file is
// created (never widened later), e.g. kPrivateFileMode. On failure *why (when
// given) is the system's error (ENOSPC for a full disk, EIO, ...).
bool writeFileAtomic(const std::filesystem::path& p, std::string_view data, unsigned mode,
                     std::error_code* why = nullptr);
// writeFileAtomic for a file the user may have linked elsewhere (a game
// folder's options.txt or servers.dat shared between instances): when p is a
// link, the file it names is replaced, built beside it in its own folder, so
// a shared file stays shared. The target's folder must exist (it is never
// made); an existing target keeps its permission bits.
bool writeFileAtomicThroughLink(const std::filesystem::path& p, std::string_view data,
                                std::error_code* why = nullptr);
// A file written whole into a folder being built aside (a staging folder),
// replacing what stands at p: neither flushed nor renamed into place, for
// the publish that follows flushes the file system once before its rename,
// and a kill leaves it only inside the folder the next start removes. Never
// through a link; errno says why when false.
bool writeStagedFile(const std::filesystem::path& p, std::string_view data, unsigned mode = 0644);

} // namespace mc::util
