/*
 * Asks the chat model for two things and turns its free text into values the launcher can use. A
 * crash log is read, repaired to valid UTF-8, masked, cut and put into a prompt, in that order;
 * the answer is then searched for labelled lines, and a file it names is mapped back to the
 * caller's own list. Skin suggestions are cut out of the answer as a JSON array. A failed crash
 * request reaches the caller as an exception, while a failed skin request ends in the fixed names.
 * The secrets to mask are gathered afresh on each masking call.
 */
#include "online/ai_crash.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "accounts/profile_store.h"
#include "accounts/redact.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/process.h"
#include "online/ai_client.h"
#include "online/ai_key.h"
#include "online/backend.h"
#include "platform/platform.h"

namespace mc::ai {

using nlohmann::json;

namespace {

constexpr const char* kCrashSystem = "Ты — эксперт по вылетам Minecraft и модам. Отвечай кратко, без воды.";
constexpr const char* kSkinSystem =
    "You are a Minecraft skin matching assistant. Suggest 6 real popular Minecraft player usernames whose "
    "skins resemble the description. Return ONLY a JSON array of strings, no markdown.";

// UTF-8 continuation bytes look like 10xxxxxx. "é" is C3 A9: A9 & C0 gives 80, a continuation,
// while C3 & C0 gives C0, the start of a character.
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The result may be shorter than the limit but never longer, because the start only moves forward
// to the next whole character. For the five bytes of "aбв" and a limit of 3, the start is 2,
// inside "б", so it moves to 3 and "в" is returned.
std::string tailOf(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t start = text.size() - bytes;
    while (start < text.size() && isContinuation(text[start])) ++start;
    return text.substr(start);
}

// The three labels asked for here are the ones analyzeCrash looks for in the reply, so both places
// must change together. Head and tail are cut independently: a log of 1000 bytes appears whole in
// both, and one of 20000 loses about 11500 from its middle.
std::string crashPrompt(const std::string& log, const std::vector<std::string>& modFiles) {
    std::string p =
        "Проанализируй краш-лог Minecraft. Ответь СВЕРХКРАТКО и строго по делу на русском языке.\n"
        "Пользователь запускает игру через Olvane Launcher (папка данных .olvanelauncher, не .minecraft). "
        "В решении укажи конкретное действие: что обновить, удалить или изменить (названия, версии, пути).\n";
    if (!modFiles.empty()) {
        p += "Установленные файлы модов:\n";
        for (const std::string& m : modFiles) p += m + "\n";
        p += "Если виновен конкретный мод из списка — укажи его точное имя файла в строке «Удалить файл».\n";
    }
    p += "\nФормат ответа строго:\nПричина: <1 предложение>\nРешение: <1-2 предложения>\n"
         "Удалить файл: <имя.jar или Нет>\n\nНачало лога:\n";
    p += util::utf8Truncate(log, kCrashLogHeadBytes);
    p += "\n...\nКонец лога:\n";
    p += tailOf(log, kCrashLogTailBytes);
    return p;
}

// The file of the list the reply names, found among the names as they were
// sent (shown): the list's own name.
std::string matchingModFile(const std::string& named, const std::vector<std::string>& modFiles,
                            const std::vector<std::string>& shown) {
    const std::string lowered = util::toLowerUtf8(named);
    // An empty name is part of any string, so it is turned away before the substring search,
    // together with the two words for "no file".
    if (named.empty() || lowered == "нет" || lowered == "no") return {};
    // Looks both ways, since the reply may add words around a file name or shorten it. The first
    // hit in list order wins. The shared index i leads from the masked name to the real one, so
    // both lists must keep the same order.
    for (std::size_t i = 0; i < modFiles.size() && i < shown.size(); ++i)
        if (util::containsIgnoreCase(named, shown[i]) || util::containsIgnoreCase(shown[i], named)) return modFiles[i];
    return {};
}

// An unset key or token arrives as "" and is dropped here, so callers need no check of their own.
void addSecret(std::vector<std::string>& secrets, std::string value) {
    if (!value.empty()) secrets.push_back(std::move(value));
}

// Follows the keys one level at a time: {"meta", "refresh"} reads j["meta"]["refresh"]. A missing
// step or a value that is not a string gives "", which addSecret ignores.
std::string stringAt(const json& j, std::initializer_list<const char*> keys) {
    const json* v = &j;
    for (const char* k : keys) {
        v = jsonutil::find(*v, k);
        if (!v) return {};
    }
    return v->is_string() ? v->get<std::string>() : std::string();
}

// The values of the game's arguments that carry the session and the
// player's ids, also in a loader's "--flag, value" listing.
std::string maskIdArguments(std::string text) {
    for (std::string_view flag : {"--accessToken", "--xuid", "--clientId"}) {
        // Resuming at at + 1 stays valid after a replacement, because the text changes only behind
        // the flag just found.
        for (std::size_t at = text.find(flag); at != std::string::npos; at = text.find(flag, at + 1)) {
            // Line breaks are not skipped, so a flag at the end of a line leaves the next line
            // alone. In "--accessToken, abc --xuid" the comma and space are passed over and only
            // "abc" becomes "***".
            std::size_t i = at + flag.size();
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) ++i;
            std::size_t end = i;
            while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != ',')
                ++end;
            if (end > i) text.replace(i, end - i, "***");
        }
    }
    return text;
}

} // namespace

// Exact values go first, while the text is still untouched: if names were replaced earlier, a
// token that contains a player's name would no longer equal the stored one.
std::string maskKnownSecrets(std::string text) {
    std::vector<std::string> secrets;
    addSecret(secrets, apiKey());
    addSecret(secrets, backend::storedToken());
    for (const Profile& p : ProfileStore::instance().list()) {
        addSecret(secrets, p.lanAccount.token);
        addSecret(secrets, stringAt(p.authData, {"access_token"}));
        addSecret(secrets, stringAt(p.authData, {"meta", "refresh"}));
        // the Xbox user id; "0" is the game's word for none
        if (const std::string xuid = stringAt(p.authData, {"meta", "xuid"}); xuid != "0") addSecret(secrets, xuid);
    }
    // longest first: one secret inside another leaves no piece of it
    std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    text = auth::redactKnown(std::move(text), secrets);
    // By shape as well: a token replaced since, or one the launcher never
    // held, looks the same. Then who the user is, and where.
    text = auth::redactSecretShapes(maskIdArguments(std::move(text)));
    std::vector<std::string> names{platform::userName()};
    for (const Profile& p : ProfileStore::instance().list()) names.push_back(p.name);
    std::vector<std::string> homes{util::pathToUtf8(platform::roamingDataDir())};
    // getenv gives null for an unset variable, which must not reach a string constructor; an empty
    // value names no folder.
    if (const char* home = std::getenv("HOME"); home && *home) homes.emplace_back(home);
    text = auth::redactIdentity(std::move(text), homes, names);
    // a data folder outside the home folder
    if (const std::string data = util::pathToUtf8(paths::dataDir()); data.size() > 1)
        text = util::replaceAll(std::move(text), data, "<data>");
    return auth::redactPlaces(text);
}

// "- **Причина:** мод X" loses its bullet and leading stars, matches the label, and leaves "** мод
// X", which becomes "мод X". The first line with the label decides, even when nothing follows it.
std::string parseReplyLines(std::string_view reply, const std::string& label) {
    for (const std::string& raw : util::split(reply, '\n', false)) {
        std::string line = util::trim(raw);
        while (!line.empty() && (line[0] == '-' || line[0] == '*')) line = util::trim(std::string_view(line).substr(1));
        if (!util::startsWith(line, label)) continue;
        std::string rest = line.substr(label.size());
        // Removes stars throughout the value, not just at its ends.
        std::erase(rest, '*');
        return util::trim(rest);
    }
    return {};
}

CrashAnalysis analyzeCrash(const std::filesystem::path& logPath, const std::vector<std::string>& modFiles,
                           const std::string& customPrompt, const CancelToken* cancel) {
    // The log is read even when customPrompt replaces it, so an unreadable file throws in that
    // case too.
    std::optional<std::string> bytes = util::readFile(logPath);
    if (!bytes) throw std::runtime_error("Лог-файл не найден");
    std::string prompt = customPrompt;
    // File names carry who the user is as well ("<name>_tools.jar"): sent
    // masked, matched back to the list's own names.
    std::vector<std::string> shownMods;
    if (!modFiles.empty()) {
        // one pass over the list: a line each (no mask reaches past a line's end)
        std::string names;
        // A line break inside a file name would add a line and shift the names after it, hence the
        // space.
        for (const std::string& m : modFiles) names += toValidUtf8(util::replaceAll(m, "\n", " ")) + "\n";
        // Drops the last line break, which would otherwise end the text with an extra empty line.
        // The list is not empty here, so there is a character to remove.
        names.pop_back();
        shownMods = util::split(maskKnownSecrets(std::move(names)), '\n', false);
        // Names are paired by position, so a different line count makes the joined result
        // unusable. Masking them one by one costs a full pass each but yields exactly one result
        // per name.
        if (shownMods.size() != modFiles.size()) {
            shownMods.clear();
            for (const std::string& m : modFiles) shownMods.push_back(maskKnownSecrets(toValidUtf8(m)));
        }
    }
    if (prompt.empty()) {
        // A log in a legacy code page would make the request body invalid; the
        // whole log is masked before it is cut, so no token is split open.
        prompt = crashPrompt(maskKnownSecrets(toValidUtf8(*bytes)), shownMods);
    }

    logError("Запуск анализа " + util::pathToUtf8(logPath.filename()));
    CrashAnalysis result;
    result.reply = ask({{"system", kCrashSystem}, {"user", prompt}}, cancel ? cancel : currentCancelToken(), {},
                       kAnalysisBudget);
    logError("Анализ завершён");
    // A label the model left out gives an empty field, not an error; the whole answer is still in
    // reply.
    result.cause = parseReplyLines(result.reply, "Причина:");
    result.solution = parseReplyLines(result.reply, "Решение:");
    result.fileToDelete = matchingModFile(parseReplyLines(result.reply, "Удалить файл:"), modFiles, shownMods);
    return result;
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::vector<std::string>& fallbackSkinNicks() {
    static const std::vector<std::string> names = {"Notch", "jeb_", "Dinnerbone", "Grumm", "Technoblade",
                                                   "MHF_Steve"};
    return names;
}

SkinSuggestions suggestSkinNicks(const std::string& description) {
    std::vector<std::string> names;
    std::string reason = "Нейросеть не назвала игроков";
    // Tells a request that failed from an answer that could not be parsed; both land in the same
    // catch block.
    bool answered = false;
    try {
        std::string text = ask({{"system", kSkinSystem}, {"user", "Description: \"" + description + "\""}}, nullptr);
        answered = true;
        // The longer fence has to go first: removing the bare backticks before it would leave the
        // word "json" in the text.
        text = util::replaceAll(std::move(text), "```json", "");
        text = util::replaceAll(std::move(text), "```", "");
        const std::size_t first = text.find('[');
        const std::size_t last = text.rfind(']');
        if (!text.empty() && first != std::string::npos && last != std::string::npos) {
            // Cuts away any talk around the array: 'Sure: ["a","b"] enjoy' becomes '["a","b"]'.
            // With a "]" only before the "[", the length would wrap around as an unsigned number,
            // so the rest of the text is taken and left to the parser.
            const std::string slice = last < first ? text.substr(first) : text.substr(first, last - first + 1);
            const json j = jsonutil::parse(slice);
            if (j.is_string()) {
                names.push_back(j.get<std::string>());
            } else if (j.is_structured()) {
                for (const json& v : j)
                    if (v.is_string()) names.push_back(v.get<std::string>());
            }
        }
    } catch (const std::exception& e) {
        logError(std::string("[WARN] Подбор скинов: ") + e.what());
        // an answer that cannot be read still came: only a failed request is the service's absence
        if (!answered) reason = "Нейросеть недоступна: " + userMessage(std::current_exception());
        // Throws away names collected before the failure, so the result is either the model's list
        // or the fixed one, not a mix.
        names.clear();
    }
    if (names.empty()) return {fallbackSkinNicks(), true, reason};
    if (names.size() > 6) names.resize(6);
    return {std::move(names), false, {}};
}

} // namespace mc::ai
