#pragma once
// A run that ended without closing (killed, a power cut) may have left a
// library short or torn under its full size, which the size check of a
// launch does not see: after such a stop the first launch of each version
// hashes the libraries it uses, once.

#include <filesystem>
#include <string>

namespace mc::unclean {

// At start, with the data folder's lock held: the run's marker is written
// (flushed); true when the previous run's was still there.
bool begin(const std::filesystem::path& dataDir);
// At the end of a run that closed: the marker goes.
void end(const std::filesystem::path& dataDir);
// Whether the libraries of the version are still to be hashed in this run.
bool librariesToCheck(const std::string& versionId);
// They were, and held.
void librariesChecked(const std::string& versionId);
// For tests: as if the previous run had (not) stopped cleanly.
void setForTesting(bool unclean);

} // namespace mc::unclean
