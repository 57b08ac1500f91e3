#include "launch/options_file.h"

#include <system_error>

#include "core/base/jobs.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace mc {

void setOptionLine(std::vector<std::string>& lines, const std::string& key, const std::string& value) {
    const std::string prefix = key + ":";
    for (std::string& line : lines) {
        if (!util::startsWith(line, prefix)) continue;
        line = prefix + value;
        return;
    }
    lines.push_back(prefix + value);
}

void writeOnboardingOptions(const fs::path& gameDir, const std::string& language, bool skipOnboarding) {
    if (language.empty() && !skipOnboarding) return;
    try {
        const fs::path file = gameDir / "options.txt";
        std::error_code ec;
        const bool exists = fs::exists(fs::symlink_status(file, ec));
        std::string original;
        // A player freezes the settings by making the file read-only: kept as it is.
        if (struct stat st {}; exists && ::stat(file.c_str(), &st) == 0 && (st.st_mode & 0222) == 0) {
            log::warn("launch", "{} is read-only; the launch adjustments are skipped", util::pathToUtf8(file));
            warnCurrentJob("Файл «" + util::pathToUtf8(file) +
                           "» только для чтения: язык и первые подсказки игры не настроены");
            return;
        }
        if (exists) {
            auto text = util::readFile(file);
            if (!text) {
                // never replace the player's options with only ours
                log::warn("launch", "options.txt exists but cannot be read; left unchanged");
                return;
            }
            original = std::move(*text);
        }

        std::vector<std::string> lines;
        if (!original.empty()) lines = util::split(util::replaceAll(original, "\r", ""), '\n', false);

        if (!language.empty()) setOptionLine(lines, "lang", util::toLower(language));
        if (skipOnboarding) {
            setOptionLine(lines, "onboardAccessibility", "false");
            setOptionLine(lines, "accessibilityOnboardingComplete", "true");
            setOptionLine(lines, "skipMultiplayerWarning", "true");
            setOptionLine(lines, "joinedFirstServer", "true");
        }
        std::erase_if(lines, [](const std::string& line) { return util::trim(line).empty(); });

        const std::string text = util::join(lines, "\n") + "\n";
        if (exists && text == original) return;
        // a linked options.txt (shared between instances) stays linked
        if (!util::writeFileAtomicThroughLink(file, text)) log::warn("launch", "Could not write {}", util::pathToUtf8(file));
    } catch (const std::exception& e) {
        log::warn("launch", "options.txt: {}", e.what());
    }
}

} // namespace mc
