#pragma once
// A run that ended without closing (killed, a power cut) may have left a
// library short or torn under its full size, which the size check of a
// launch does not see: after such a stop the first launch of each version
// hashes the libraries it uses, once.

#include <filesystem>
#include <string>

namespace mc::unclean {

// At start, with the data folder's lock held: true when the previous run's
// marker was still there. The run's own marker is written and flushed on a
// thread of its own; settle() returns once it is.
bool begin(const std::filesystem::path& dataDir);
void settle();
// At the end of a run that closed: the marker goes.
void end(const std::filesystem::path& dataDir);
// Whether the libraries of the version are still to be hashed in this run.
bool librariesToCheck(const std::string& versionId);
// They were, and held.
void librariesChecked(const std::string& versionId);
// For tests: as if the previous run had (not) stopped cleanly.
void setForTesting(bool unclean);

} // namespace mc::unclean
