#pragma once
// Choosing the data folder for the next start: the location file beside the
// default data folder names it (read by mc::paths::init).

#include <filesystem>
#include <string>

namespace mc::paths {

// Records the folder as the data folder of the next start, as an absolute
// path with its links resolved; an empty path or the default folder forgets a
// recorded one. Only a folder that is new, empty or already a launcher data
// folder is accepted (isEmptyOrLauncherFolder), as start-up accepts it: the
// data folder must never be a folder of the user's own files. The folder
// must also pass the start-up's own rule (inspectDataFolder), before and
// after it is made, and its file system must allow running programs (not
// mounted noexec: Java and the game run from it). False when refused, when the folder cannot be created
// or the file cannot be written; then *error (when given) holds the Russian
// reason.
bool setDataDirLocation(const std::filesystem::path& folder, std::string* error = nullptr);

} // namespace mc::paths
