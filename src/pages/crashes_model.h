#pragma once
// What the crash reports page derives and runs off the UI thread, without
// ImGui: the mods folder of a report, the diagnosis record of the selected
// report (its text, the AI analysis and the chat about it) and the workers
// that fill it.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "instances/instance.h"
#include "launch/crash_reports.h"
#include "online/ai_client.h"
#include "online/ai_crash.h"

namespace mc::pages::crashes {

inline constexpr std::size_t kMaxLogBytes = 65536;
inline constexpr std::size_t kChatExcerptBytes = 6000;
// The first messages of a chat are context for the AI; the panel shows the rest.
inline constexpr std::size_t kChatContext = 3;
inline constexpr const char* kChatSystem =
    "Ты — эксперт по вылетам Minecraft и модам. Отвечай кратко и по делу на русском языке.";

// The diagnosis of one selected report, shared with the tasks started for it.
struct Diag {
    std::mutex mutex;  // guards every other field
    bool analyzing = false;
    std::string error;
    std::optional<ai::CrashAnalysis> analysis;
    std::vector<ai::ChatMessage> chat;
    bool asking = false;
    std::string log;
};

// What one frame draws of a Diag, copied under its mutex.
struct Snapshot {
    bool asking = false, analyzing = false;
    std::string error;
    std::optional<ai::CrashAnalysis> analysis;
    std::vector<ai::ChatMessage> chat;
    std::string log;
};
Snapshot snapshot(Diag& d);

// The report of the list whose relativePath is that (the last such); null when none.
const CrashReport* findReport(const std::vector<CrashReport>& reports, const std::string& relativePath);

// A relative path that stays below the Logs folder (no root, no "..").
bool staysInLogs(const std::string& relativePath);
// The report's file: Logs joined with its relative path.
std::filesystem::path reportPath(const std::string& relativePath);

// The mods folder of the report's instance: by its id, else the first
// instance whose name or id is its instance name, else the data folder's.
std::filesystem::path modsDirFor(const CrashReport& report, const std::vector<Instance>& instances);
// The id of that instance ("Vanilla" for the data folder's), for its claims.
std::string instanceIdFor(const CrashReport& report, const std::vector<Instance>& instances);
// The ".jar" files of a mods folder (not recursive), in folder order; empty
// when the folder is missing or unreadable.
std::vector<std::string> modFiles(const std::filesystem::path& modsDir);
// The file that a proposed deletion targets; empty when name is not a plain file name.
std::filesystem::path modFileTarget(const std::filesystem::path& modsDir, const std::string& name);

// The first kMaxLogBytes of the report into d.log (empty when unreadable).
void readReport(const std::shared_ptr<Diag>& d, const std::filesystem::path& report);

// Under the mutex: false while an analysis runs; else marks one running and
// forgets the earlier analysis, error and chat.
bool beginAnalysis(Diag& d);
// The analysis worker: ends the analysis begun by beginAnalysis.
void analyze(const std::shared_ptr<Diag>& d, const std::filesystem::path& report, const std::filesystem::path& modsDir);
// The conversation an analysis leaves: the system text, the report's last
// bytes (whole characters, secrets masked) and the reply.
std::vector<ai::ChatMessage> chatContext(const std::string& reportText, const std::string& reply);

// Under the mutex: appends the trimmed question and returns the whole chat
// to send; nothing while an answer is pending, before an analysis, or for a
// blank question.
std::optional<std::vector<ai::ChatMessage>> beginQuestion(Diag& d, const std::string& question);
// The chat worker: appends the answer, or "⚠ " and the error.
void answer(const std::shared_ptr<Diag>& d, const std::vector<ai::ChatMessage>& conversation);

// Labels and texts of the detail panel.
const char* analysisButtonLabel(bool analyzing, bool hasAnalysis);
// The service an analysis would use, by the settings.
std::string aiServiceText();
// The hint shown before a report is chosen: it names where the list is, beside
// the report or above it when the report is stacked under the list.
const char* introHint(bool stacked);

} // namespace mc::pages::crashes
