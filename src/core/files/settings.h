#pragma once
// The settings store: one JSON object, typed reads with defaults at the point
// of use, written atomically to launcher_settings.json (mode 0600).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mc {

class Settings {
public:
    Settings() = default;
    static Settings& instance();

    template <class T> T get(std::string_view key, T def) const;
    template <class T> void set(std::string_view key, T value);

    nlohmann::json get(std::string_view key) const;
    void set(std::string_view key, nlohmann::json value);

    void resetKeeping(const std::vector<std::string>& keys);
    void load(const std::filesystem::path& p);
    // Writes the file; false when that failed (full disk, EIO). Then the
    // change stays to be written by the next save, the failure is logged and
    // told to the user (core/save_failures.h) when it is news.
    bool save();
    void saveIfDirty();
    bool isDirty() const;
    // Writes the settings off the calling thread when they changed (the
    // frame loop's periodic save), in order with every other store save.
    void saveInBackground();
    // Changes with every change of a value and with every load.
    std::uint64_t revision() const { return rev.load(); }

private:
    mutable std::mutex mutex;
    nlohmann::json document = nlohmann::json::object();
    std::filesystem::path path;
    bool dirty = false;
    // Orders overlapping saves: a snapshot older than the last written one is dropped.
    std::uint64_t generation = 0;
    std::uint64_t writtenGeneration = 0;
    std::mutex writeMutex;
    // Under writeMutex: whether the last write went through, and the revision
    // the last failed one carried (a retry of it is no news to the user).
    bool lastWriteOk = true;
    std::uint64_t failedRevision = 0;
    std::atomic<std::uint64_t> rev{0};

    void changedLocked();
};

template <> std::string Settings::get<std::string>(std::string_view key, std::string def) const;
template <> bool Settings::get<bool>(std::string_view key, bool def) const;
template <> float Settings::get<float>(std::string_view key, float def) const;
template <> int Settings::get<int>(std::string_view key, int def) const;
template <> void Settings::set<std::string>(std::string_view key, std::string value);
template <> void Settings::set<bool>(std::string_view key, bool value);
template <> void Settings::set<float>(std::string_view key, float value);
template <> void Settings::set<int>(std::string_view key, int value);

} // namespace mc
