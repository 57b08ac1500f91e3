#pragma once
// Two tasks of the assistant built on ai::ask: explaining a game crash from
// the head and tail of its log and the installed mod files, and suggesting
// well-known player names whose skins fit a described look.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/jobs.h"

namespace mc::ai {

struct CrashAnalysis {
    std::string reply;         // the model's whole answer
    std::string cause;         // "Причина:" line
    std::string solution;      // "Решение:" line
    std::string fileToDelete;  // a name from the mod list, or empty
};

// Byte limits of the log's head and tail in the crash prompt.
inline constexpr std::size_t kCrashLogHeadBytes = 1500;
inline constexpr std::size_t kCrashLogTailBytes = 7000;

// Sends the crash log's head and tail (whole UTF-8 characters, masked by
// maskKnownSecrets) with the mod file names (masked alike; fileToDelete is
// still the list's own name), or customPrompt instead when not
// empty, and reads the three labelled lines back. Gives up after
// kAnalysisBudget, stops at once on the cancel token (the current job's when
// null). Throws "Лог-файл не найден" for an unreadable log, and whatever
// ai::ask throws.
inline constexpr std::chrono::seconds kAnalysisBudget{60};
CrashAnalysis analyzeCrash(const std::filesystem::path& logPath, const std::vector<std::string>& modFiles,
                           const std::string& customPrompt, const CancelToken* cancel = nullptr);

// The names offered for a description, and whether they are the assistant's.
struct SkinSuggestions {
    std::vector<std::string> names;
    bool fallback = false;  // the fixed names: the assistant gave none
    std::string reason;     // why not, for the user (Russian); empty unless fallback
};

// Up to six player names for the description; the fixed fallback names, so
// marked, when the service fails or its answer holds no readable array of names.
SkinSuggestions suggestSkinNicks(const std::string& description);
// The names given when the model offers none, ending with "MHF_Steve".
const std::vector<std::string>& fallbackSkinNicks();

// The value of the first line starting with label (list bullets and "*" of
// Markdown emphasis dropped), or "".
std::string parseReplyLines(std::string_view reply, const std::string& label);

// The text as it may leave the machine: every credential the launcher knows
// (language-model key, network-account tokens, Microsoft tokens), the value
// of any "--accessToken" argument and whatever is shaped like a credential
// replaced by "***" (auth::redactSecretShapes); the home folder as "<home>",
// and the user's login name, the profiles' names and the player of
// "Setting user: …" as "<user>" (auth::redactIdentity).
std::string maskKnownSecrets(std::string text);

} // namespace mc::ai
