#pragma once
// Player heads: the face of a player's skin with the hat over it, cut on the
// pool from the local skin file, a fresh disk copy or the backend's skin, and
// kept in the texture cache under a fixed key.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ui/images.h"

namespace mc::common {

// Side of the head image, pixels.
inline constexpr int kHeadSize = 32;
// Heads uploaded in one frame at most; a list scrolled far brings many at
// once, and the rest follow in the frames after, as they are drawn.
inline constexpr int kHeadUploadsPerFrame = 4;
// A downloaded skin copy younger than this is used without asking the backend.
inline constexpr std::int64_t kHeadCopyFreshMs = 6LL * 3600 * 1000;

// "head:" + name + "|" + skin path; also the texture cache key.
std::string headKey(const std::string& name, const std::string& skinPath);
// The disk copy of name's downloaded skin.
std::filesystem::path headCopyPath(const std::string& name);
// The copy exists and was written less than six hours before nowMs.
bool headCopyFresh(const std::filesystem::path& copy, std::int64_t nowMs);
// Blocking: the skin bytes for a head (local file, fresh copy, download that
// refreshes the copy, else the stale copy); empty when none was found.
std::string headSkinBytes(const std::string& name, const std::string& skinPath);

// UI thread. The head's texture when it is in the texture cache, else null
// (the work is then started once per run for the key).
ui::Images::Texture* playerHeadTexture(const std::string& name, const std::string& skinPath);
// UI thread. The head as a size × size image, the user glyph until it is ready.
void drawPlayerHead(const std::string& name, const std::string& skinPath, float size, float rounding);
// UI thread. name's skin was reset: its heads are drawn again from the
// default skin, which also becomes its disk copy; a head still being fetched
// for the old skin is dropped, whenever the server answers.
void resetPlayerHead(const std::string& name);

} // namespace mc::common
