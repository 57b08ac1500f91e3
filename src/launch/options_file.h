#pragma once
// The game's own options.txt: the launcher may force the language and
// pre-answer the first-run prompts before every start.

#include <filesystem>
#include <string>
#include <vector>

namespace mc {

// Sets key:value in place (the first line starting with "key:"), else appends it.
void setOptionLine(std::vector<std::string>& lines, const std::string& key, const std::string& value);

// Edits or creates options.txt in the game folder. Never throws. A file that
// exists but cannot be read is left alone. The file is written with line
// feeds only and without blank lines; one that is that way already and
// changes in nothing is not written again. A read-only one (no write bit at
// all) is the player's frozen settings: left as it is, with the job warned.
void writeOnboardingOptions(const std::filesystem::path& gameDir, const std::string& language, bool skipOnboarding);

} // namespace mc
