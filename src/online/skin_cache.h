#pragma once
// Offline players' skins from the backend's raw-skin endpoint, cached in
// downloaded_skins, and the check of a skin file the user picks.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/net/http.h"

namespace mc::skin {

// Downloads the skin of a player name into the skin cache folder and returns
// the file. cached: "<stem>_default.png", reused while younger than 6
// hours and kept as a fallback when the backend cannot deliver; otherwise a
// new "<stem>_<ms>.png" on every call. Throws std::runtime_error with
// skinFailureText when no file can be had.
std::filesystem::path fetchPlayerSkin(const std::string& name, bool cached);
// Why resp brought no skin: "Скин игрока <name> не найден" only when the
// server answered that there is none (404, 204, an empty body); else
// "Не удалось получить скин игрока <name>: " and the cause.
std::string skinFailureText(const std::string& name, const http::Response& resp);

// "" when the file is a PNG of 64x64 or 64x32 that decodes whole, else the
// text to show. Never throws for bad input.
std::string validateSkinFile(const std::filesystem::path& file);

// True when bytes are a PNG skin image that decodes (64x64 or 64x32).
bool isSkinPng(std::string_view bytes);

// The name's ASCII letters, digits, "_" and "-"; "player" when none remain.
std::string skinCacheSafeName(const std::string& name);
// The cache files' name part of a player: the name itself when it is safe
// (the names earlier versions used), else the safe name, "~" and 16 hex
// digits of the name's SHA-256, so that every name has files of its own.
std::string skinCacheStem(const std::string& name);

} // namespace mc::skin
