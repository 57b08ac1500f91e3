#pragma once
// The skin resource pack: when the backend does not serve an offline player's
// skin to the game, the skin file goes into resourcepacks/Olvane_Skins of the
// game folder in place of the game's default player skins, and options.txt
// lists the pack. Nothing here throws for a file-system failure: it is logged.

#include <filesystem>

namespace mc::skin {

// Resource-pack format of a client jar from its version.json; 0 when unknown.
int packFormatFor(const std::filesystem::path& clientJar);
// Writes the pack from the skin file (nothing when it does not exist) and
// switches it on. Throws the Russian text, nothing written, when the file is
// there but cannot be read ("«skin.png» — не обычный файл" for a FIFO or a
// device in its place, refused at once).
void writeSkinPack(const std::filesystem::path& gameDir, const std::filesystem::path& skinFile,
                   const std::filesystem::path& clientJar);
// Adds the pack to (on) or takes it out of (off) the resourcePacks line of
// options.txt; the file is rewritten only when that line changes.
void enableSkinPack(const std::filesystem::path& gameDir, bool on, int packFormat);
// Deletes the pack folder and takes the pack out of options.txt.
void removeSkinPack(const std::filesystem::path& gameDir);

} // namespace mc::skin
