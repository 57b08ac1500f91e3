/*
 * Supplies the settings page with its choices, texts and limits without drawing anything. The
 * tables pair a stored code with its label, and the page moves between code and list position
 * through labelsOf and indexOf. The other small functions turn a value into a slider limit, a
 * format or a new setting and leave storing it to the caller. Only moving the data folder and
 * counting folder sizes reach beyond their arguments; the count runs on its own thread and reports
 * through a shared object.
 */
#include "pages/settings_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "core/base/main_thread.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "instances/data_location.h"
#include "instances/maintenance.h"
#include "store/repository.h"

namespace mc::pages::settings {

// Built once and returned by reference, so the rows stay valid for the whole run. The first row
// doubles as the fallback, since indexOf gives 0 for a code it does not know.
const std::vector<CodeLabel>& gameLanguages() {
    static const std::vector<CodeLabel> table{
        {"ru_ru", "Русский"},   {"en_us", "English"}, {"uk_ua", "Українська"}, {"be_by", "Беларуская"},
        {"kk_kz", "Қазақша"}, {"de_de", "Deutsch"}, {"pl_pl", "Polski"},      {"es_es", "Español"}};
    return table;
}

const std::vector<CodeLabel>& translateLanguages() {
    static const std::vector<CodeLabel> table{
        {"ru", "Русский"}, {"uk", "Українська"}, {"be", "Беларуская"}, {"kk", "Қазақша"}, {"en", "English"}};
    return table;
}

const std::vector<CodeLabel>& sources() {
    static const std::vector<CodeLabel> table{
        {"both", "Modrinth + CurseForge"}, {"modrinth", "Только Modrinth"}, {"curseforge", "Только CurseForge"}};
    return table;
}

const std::vector<CodeLabel>& hideableTabs() {
    static const std::vector<CodeLabel> table{
        {"store", "Магазин"},   {"servers", "Серверы"},   {"networks", "Сети (LAN)"}, {"profiles", "Профили"},
        {"skins", "Скины"},     {"stats", "Статистика"}, {"console", "Консоль"},     {"crashes", "Вылеты"}};
    return table;
}

std::vector<std::string> labelsOf(const std::vector<CodeLabel>& table) {
    std::vector<std::string> out;
    out.reserve(table.size());
    for (const CodeLabel& row : table) out.emplace_back(row.label);
    return out;
}

// An unknown or empty code gives 0, the first row, so the result is a valid index for any table
// that is not empty.
int indexOf(const std::vector<CodeLabel>& table, std::string_view code) {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (code == table[i].code) return static_cast<int>(i);
    return 0;
}

std::vector<std::string> sectionLabels(bool developer) {
    std::vector<std::string> labels{"Minecraft", "Интерфейс", "ИИ", "Система"};
    if (developer) labels.emplace_back("Разработчик");
    return labels;
}

// Needed because the number of sections varies: with the developer section gone, a remembered
// index of 4 meets only 4 labels and falls back to 0.
int clampSection(int section, std::size_t labelCount) {
    return section >= 0 && static_cast<std::size_t>(section) < labelCount ? section : 0;
}

// Leaves 1024 MiB for the rest of the system but never goes below 2048. 16 GiB gives 16384 - 1024
// = 15360; 2 GiB would give 1024 and is raised to 2048. The signed type lets a total under 1 GiB
// go negative instead of wrapping round.
int ramSliderMax(std::uint64_t totalBytes) {
    const std::int64_t totalMiB = static_cast<std::int64_t>(totalBytes >> 20);
    return static_cast<int>(std::max<std::int64_t>(totalMiB - 1024, 2048));
}

// Rounds down to a step of 256 MiB: 5000 becomes 4864.
int snapRam(int mib) { return mib - mib % 256; }

std::string ramGigabytes(int mib) { return util::decimalComma(mib / 1024.0, 1) + " ГБ"; }

std::string frequencyFormat(float interval) {
    char buf[48];
    if (interval < 1.0f) {
        const int perSecond = static_cast<int>(std::lround(1.0f / std::max(interval, 0.001f)));
        std::snprintf(buf, sizeof buf, "%%.1f с (%d в секунду)", perSecond);
    } else {
        std::snprintf(buf, sizeof buf, "раз в %%.1f с");
    }
    return buf;
}

// A setting that is missing or not an array hides nothing.
bool tabVisible(const nlohmann::json& hidden, std::string_view id) {
    if (!hidden.is_array()) return true;
    for (const auto& v : hidden)
        if (v.is_string() && v.get_ref<const std::string&>() == id) return false;
    return true;
}

// Drops every copy of the id and adds one back only when hiding, so repeated calls leave no
// duplicates. Other entries are kept, even those that are not strings.
nlohmann::json withTabVisible(const nlohmann::json& hidden, std::string_view id, bool visible) {
    nlohmann::json out = nlohmann::json::array();
    if (hidden.is_array())
        for (const auto& v : hidden)
            if (!(v.is_string() && v.get_ref<const std::string&>() == id)) out.push_back(v);
    if (!visible) out.push_back(std::string(id));
    return out;
}

// Keeps the last 6000 bytes, where the newest lines are. An empty log becomes a single space,
// which logEmpty still counts as empty because it looks for anything but blanks.
std::string logTail(std::string text) {
    constexpr std::size_t kKeep = 6000;
    if (text.size() > kKeep) text.erase(0, text.size() - kKeep);
    if (text.empty()) text.push_back(' ');
    return text;
}

bool logEmpty(const std::string& shown) { return shown.find_first_not_of(" \t\r\n") == std::string::npos; }

const char* hideOnLaunchHint(bool trayAvailable) {
    return trayAvailable ? "Окно свернётся в трей, пока вы играете."
                         : "Окно свернётся в панель задач, пока вы играете: трей здесь недоступен.";
}

std::pair<int, int> windowResetSize(float uiScale) {
    return {static_cast<int>(1180 * uiScale), static_cast<int>(720 * uiScale)};
}

// These are plain key names that must match the ones used where the settings are written, such as
// olvane_server_instances on the servers page.
const std::vector<std::string>& keptOnReset() {
    static const std::vector<std::string> keys{
        "mc_profile_id",           "profile_token",          "classic_selected_instance_id", "mc_version",
        "olvane_custom_servers",   "olvane_favorite_servers", "olvane_server_instances",     "skin_history",
        "window_w",                "window_h",               store::kCurseKeySetting};
    return keys;
}

// Only the location is recorded, and no file is moved, which is why the message asks the user to
// do so. A failure without a reason of its own gets a general text.
MoveOutcome moveDataFolder(const std::filesystem::path& folder) {
    std::string why;
    if (!paths::setDataDirLocation(folder, &why)) return {false, why.empty() ? "Нет доступа к выбранной папке" : why, 3};
    return {true,
            "Папка данных будет " + util::pathToUtf8(folder) +
                " после перезапуска. Перенесите файлы вручную, если нужно.",
            1};
}

void countFolderSizes(const std::shared_ptr<FolderSizes>& sizes) {
    // The exchange both tests and sets the flag, so of two calls at once only one starts a thread.
    if (sizes->counting.exchange(true)) return;
    // The thread holds its own share of sizes, so the results have somewhere to go even if the
    // page is closed before the count ends.
    std::thread([sizes] {
        const auto cache = maint::folderSize(paths::cacheDir()) + maint::folderSize(paths::tempDir());
        sizes->cacheBytes.exchange(static_cast<std::int64_t>(cache));
        sizes->dataBytes.exchange(static_cast<std::int64_t>(maint::folderSize(paths::dataDir())));
        // Cleared after both sizes are stored, so a new count cannot start while this one is still
        // writing. The main thread is woken last and finds the finished numbers.
        sizes->counting.exchange(false);
        wakeMainThread();
    }).detach();
}

} // namespace mc::pages::settings
