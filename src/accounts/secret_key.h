#pragma once
// The per-user key that protects credentials at rest. It lives in the user's
// configuration folder, outside the data folder, so a copied or exported data
// folder carries no usable token.

#include <array>
#include <filesystem>
#include <optional>

namespace mc::secret {

using Key = std::array<unsigned char, 32>;

// $XDG_CONFIG_HOME/olvane when that variable holds an absolute path, else
// ~/.config/olvane; empty when there is no absolute home either (then no key
// is read or made). Computes only.
std::filesystem::path keyDir();
// keyDir() / "secret.key": 32 random bytes, mode 0600, folder 0700.
std::filesystem::path keyFile();

// The key when the file exists and is sound; never creates anything.
std::optional<Key> loadKey();
// The key, made first when there is none (or the file is damaged). Empty when
// no key can be read or made (unwritable folder, a folder or link not ours).
std::optional<Key> loadOrCreateKey();

} // namespace mc::secret
