#pragma once
// What the settings page decides, without ImGui: the tab list, the tables
// behind its combos and switches, the stored forms of slider values, the
// hidden-tab array, the AI log tail and the folder-size count.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mc::pages::settings {

enum Section { Minecraft = 0, Interface = 1, Ai = 2, System = 3, Developer = 4 };

struct CodeLabel {
    const char* code;
    const char* label;
};

// Game languages (options.txt codes) and the store's translation languages.
const std::vector<CodeLabel>& gameLanguages();
const std::vector<CodeLabel>& translateLanguages();
// "both", "modrinth", "curseforge" with their labels.
const std::vector<CodeLabel>& sources();
// Sidebar entries that can be hidden: page id and label.
const std::vector<CodeLabel>& hideableTabs();
std::vector<std::string> labelsOf(const std::vector<CodeLabel>& table);
// Row of code in the table; 0 (the first row) when absent.
int indexOf(const std::vector<CodeLabel>& table, std::string_view code);

// The tab labels; "Разработчик" only for developers.
std::vector<std::string> sectionLabels(bool developer);
// A tab that no longer exists falls back to the first.
int clampSection(int section, std::size_t labelCount);

// The memory slider's upper end in MiB: total − 1 GiB, never below 2048.
int ramSliderMax(std::uint64_t totalBytes);
// Stored memory: snapped down to a multiple of 256 MiB.
int snapRam(int mib);
// The memory setting in gigabytes for the row: "4,5 ГБ".
std::string ramGigabytes(int mib);

// The bubble-frequency slider's printf format for this interval.
std::string frequencyFormat(float interval);

// Whether the page id is visible under the stored launcher_hidden_tabs value
// (anything but an array counts as nothing hidden).
bool tabVisible(const nlohmann::json& hidden, std::string_view id);
// The array to store after the user switched id's visibility.
nlohmann::json withTabVisible(const nlohmann::json& hidden, std::string_view id, bool visible);

// The AI log as the view shows it: its last 6000 bytes; " " when empty, so
// an empty log is not read again every frame.
std::string logTail(std::string text);
// The log as read holds no entry (nothing, or only blanks): the view says so.
bool logEmpty(const std::string& shown);
inline constexpr const char* kEmptyLog = "Записей пока нет";

// The description of "Скрывать лаунчер при запуске игры": where the window
// goes, the tray where the desktop shows one, else the taskbar.
const char* hideOnLaunchHint(bool trayAvailable);

// "Сброс окна": 1180 × 720 times the UI scale, each truncated.
std::pair<int, int> windowResetSize(float uiScale);

// Keys that "Сбросить все настройки…" keeps, the deployment's CurseForge key among them.
const std::vector<std::string>& keptOnReset();

// "Переместить…" with the folder the user chose: records it for the next
// start and says so, or says why not (Russian). kind: the toast kind.
struct MoveOutcome {
    bool ok = false;
    std::string text;
    int kind = 0;
};
MoveOutcome moveDataFolder(const std::filesystem::path& folder);

// The data and cache folder sizes, counted on a thread of their own. Shared
// with the thread, so a count that outlives the page writes into a record
// nobody draws any more.
struct FolderSizes {
    std::atomic<std::int64_t> cacheBytes{0};
    std::atomic<std::int64_t> dataBytes{0};
    std::atomic<bool> counting{false};
};
// Starts the count unless one runs; the record is updated and the UI loop woken when it ends.
void countFolderSizes(const std::shared_ptr<FolderSizes>& sizes);

} // namespace mc::pages::settings
