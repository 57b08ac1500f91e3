#pragma once
// What the repositories know about local files: Modrinth by SHA-1, CurseForge
// by fingerprint, and Modrinth's newest version per file. No caching.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "store/types.h"

namespace mc::store {

// SHA-1 -> match. Empty map on HTTP failure; throws the JSON library's parse or
// type error when the version answer cannot be read. Too many requests (429)
// is asked once more when the limit's window has passed (the answer's
// X-Ratelimit-Reset, in seconds, at most a minute); still refused, or without
// that header, it throws HttpError(httpStatusMessage(429), 429).
std::map<std::string, RemoteMatch> identifyByHashes(const std::vector<std::string>& sha1s);

// Fingerprint -> match. Empty map on HTTP failure (or no API key); throws when
// an answer cannot be read, and that HttpError for too many requests.
std::map<std::uint32_t, RemoteMatch> identifyByFingerprints(const std::vector<std::uint32_t>& fingerprints);

// How a lookup waits for a repository's request limit to pass. The real one
// sleeps, and throws CancelledError when the thread's job is cancelled
// meanwhile; tests put in one that does not sleep. Empty: the real one again.
using RateLimitWait = std::function<void(std::chrono::seconds)>;
void setRateLimitWait(RateLimitWait wait);

// SHA-1 -> newest version for the game version and loader ("vanilla" or empty:
// any). Throws std::runtime_error (a Russian reason) when the lookup fails or
// its answer cannot be read: a failure is never "no updates".
std::map<std::string, ProjectVersion> checkUpdates(const std::vector<std::string>& sha1s,
                                                   const std::string& gameVersion, const std::string& loader);

} // namespace mc::store
