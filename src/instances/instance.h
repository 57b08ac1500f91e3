#pragma once
// One game installation: its record, its instance.json and its game folder.

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace mc {

struct Instance {
    std::string id;  // folder name under "instances"; never stored in the file
    std::string name = "Новая сборка";
    std::string mcVersion;
    std::string loaderType = "vanilla";
    std::string loaderVersion;
    std::string icon;  // "", an http(s) address, an absolute path or a file in the game folder
    std::string source = "custom";
    int ramMb = 0;
    std::string jvmArgs;
    std::string javaPath;
    std::int64_t created = 0;
    std::int64_t lastPlayed = 0;
    std::string group;
    // The whole document last read; keys this record does not model survive saves.
    nlohmann::json extra;

    nlohmann::json toJson() const;
    // Throws nlohmann::json::type_error for a non-object or a value of the wrong type.
    static Instance fromJson(const std::string& folderName, const nlohmann::json& doc);
    std::filesystem::path gameDir() const;
    // Empty when the instance has no local icon file, or when the icon lies
    // outside the game folder (by its path or through a link).
    std::filesystem::path iconPath() const;
    // javaPath when it is an absolute path to an executable file named java
    // or javaw (".exe" allowed); empty otherwise (the managed runtime is used).
    std::filesystem::path customJava() const;
};

// Copies a picture into the game folder as "icon.<ext>" and returns that
// name; empty when the source is missing or the copy failed.
std::string importInstanceIcon(const std::filesystem::path& gameDir, const std::filesystem::path& source);

} // namespace mc
