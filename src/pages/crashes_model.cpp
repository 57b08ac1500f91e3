/*
 * Finds the files behind a crash report and runs the reading, AI analysis and chat that fill its
 * Diag. The begin functions check and mark the state under the mutex, and the matching workers,
 * analyze and answer, do the slow work without it and lock again only to store the outcome. The
 * flags analyzing and asking stay set between the two halves, so a successful begin must be
 * followed by its worker. The workers and readReport wake the main thread after a change, and the
 * page draws from a copy made by snapshot.
 */
#include "pages/crashes_model.h"

#include <cstdio>
#include <exception>
#include <system_error>

#include "core/base/main_thread.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/process.h"
#include "core/files/settings.h"
#include "online/ai_key.h"

namespace fs = std::filesystem;

namespace mc::pages::crashes {

namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A name that cannot leave the folder it is joined to.
bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

} // namespace

Snapshot snapshot(Diag& d) {
    std::lock_guard lock(d.mutex);
    // The values follow the field order of Snapshot. The first two are both bool, so swapping them
    // would still compile.
    return Snapshot{d.asking, d.analyzing, d.error, d.analysis, d.chat, d.log};
}

const CrashReport* findReport(const std::vector<CrashReport>& reports, const std::string& relativePath) {
    // The search runs to the end, so a later duplicate wins. The result points into reports and is
    // valid only until that vector changes.
    const CrashReport* found = nullptr;
    for (const CrashReport& r : reports)
        if (r.relativePath == relativePath) found = &r;
    return found;
}

bool staysInLogs(const std::string& relativePath) {
    const fs::path p = util::utf8ToPath(relativePath);
    if (relativePath.empty() || p.has_root_path()) return false;
    // Whole path parts are compared, so "a..b" passes, while "a/../b" is refused although it would
    // end up inside.
    for (const fs::path& part : p)
        if (part == "..") return false;
    return true;
}

// Expects a path that staysInLogs accepts: joining an absolute one would replace the Logs folder
// instead of extending it.
fs::path reportPath(const std::string& relativePath) { return paths::logsDir() / util::utf8ToPath(relativePath); }

std::string instanceIdFor(const CrashReport& report, const std::vector<Instance>& instances) {
    // the id comes from the report's text: one that would leave the instances folder is not used
    if (plainName(report.instanceId)) return report.instanceId;
    // The report's instance name is compared with both fields, and the first match in list order
    // wins.
    for (const Instance& i : instances)
        if (i.name == report.instanceName || i.id == report.instanceName) return i.id;
    return "Vanilla";
}

fs::path modsDirFor(const CrashReport& report, const std::vector<Instance>& instances) {
    return paths::instanceDir(instanceIdFor(report, instances)) / "mods";
}

std::vector<std::string> modFiles(const fs::path& modsDir) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code forms do not report file system failures by throwing. A failure to open gives
    // an empty list, and one while stepping ends the loop with the names found so far.
    for (fs::directory_iterator it(modsDir, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code, so one unreadable entry is skipped without ending the whole walk.
        std::error_code fe;
        if (!it->is_regular_file(fe)) continue;
        // Lowercased first, so "Mod.JAR" counts as well.
        if (util::toLower(util::pathToUtf8(it->path().extension())) != ".jar") continue;
        out.push_back(util::pathToUtf8(it->path().filename()));
    }
    return out;
}

fs::path modFileTarget(const fs::path& modsDir, const std::string& name) {
    // An empty path means refusal, and the caller has to test for it before acting on the result.
    if (!plainName(name)) return {};
    return modsDir / util::utf8ToPath(name);
}

void readReport(const std::shared_ptr<Diag>& d, const fs::path& report) {
    std::string bytes;
    // a FIFO or device in the report's place is refused, never waited on
    util::InputFile f = util::InputFile::open(report, util::kNoSizeBound);
    if (f.ok()) bytes = f.readUpTo(kMaxLogBytes).value_or(std::string());
    else if (f.error() == util::notRegularFile()) bytes = notRegularFileText(util::pathToUtf8(report.filename()));
    {
        // The file has been read by now, so a slow disk does not hold up a frame waiting for a
        // snapshot.
        std::lock_guard lock(d->mutex);
        d->log = std::move(bytes);
    }
    wakeMainThread();
}

bool beginAnalysis(Diag& d) {
    std::lock_guard lock(d.mutex);
    // The test and the mark below share one lock, so two requests cannot both start an analysis.
    if (d.analyzing) return false;
    d.analyzing = true;
    d.error.clear();
    d.analysis.reset();
    d.chat.clear();
    return true;
}

std::vector<ai::ChatMessage> chatContext(const std::string& reportText, const std::string& reply) {
    // the request body is JSON: only whole UTF-8 characters, and no credential goes out
    const std::string text = ai::maskKnownSecrets(toValidUtf8(reportText));
    // Keeps the end of the report: 10000 bytes give a start of 4000, moved forward past
    // continuation bytes if that falls inside a character. Masking ran on the whole text before,
    // because a cut through a secret could leave a piece that is no longer recognised.
    std::size_t start = text.size() > kChatExcerptBytes ? text.size() - kChatExcerptBytes : 0;
    while (start < text.size() && isContinuation(text[start])) ++start;
    // These three messages are what kChatContext counts, so the two must change together.
    return {{"system", kChatSystem},
            {"user", "Вот фрагмент краш-лога:\n" + text.substr(start)},
            {"assistant", reply}};
}

// Each handled way out clears analyzing; if it stayed set, beginAnalysis would refuse from then
// on.
void analyze(const std::shared_ptr<Diag>& d, const fs::path& report, const fs::path& modsDir) {
    // the result and the end of the analysis in one step: a frame between them
    // would show an analysis that is still "running"
    try {
        ai::CrashAnalysis result = ai::analyzeCrash(report, modFiles(modsDir), "", currentCancelToken());
        // Built before the lock because it reads the file again, and before result is moved away
        // because it needs the reply.
        std::vector<ai::ChatMessage> chat = chatContext(util::readFile(report).value_or(""), result.reply);
        std::lock_guard lock(d->mutex);
        d->chat = std::move(chat);
        d->analysis = std::move(result);
        d->analyzing = false;
    } catch (const CancelledError&) {
        // stopped by the user: no error, the button offers it again
        {
            // The inner scope releases the mutex before the main thread is woken and the
            // cancellation is passed on to the caller.
            std::lock_guard lock(d->mutex);
            d->analyzing = false;
        }
        wakeMainThread();
        throw;
    } catch (const std::exception&) {
        std::lock_guard lock(d->mutex);
        d->error = userMessageLogged(std::current_exception(), "ai", "Crash analysis");
        d->analyzing = false;
    }
    wakeMainThread();
}

std::optional<std::vector<ai::ChatMessage>> beginQuestion(Diag& d, const std::string& question) {
    const std::string q = util::trim(question);
    if (q.empty()) return std::nullopt;
    std::lock_guard lock(d.mutex);
    // The chat is empty until an analysis stores its context, so a question has something to refer
    // to.
    if (d.asking || d.chat.empty()) return std::nullopt;
    d.chat.push_back({"user", q});
    d.asking = true;
    // Returns a copy, so the worker can send the conversation without holding the mutex.
    return d.chat;
}

void answer(const std::shared_ptr<Diag>& d, const std::vector<ai::ChatMessage>& conversation) {
    std::string text;
    try {
        text = ai::ask(conversation, nullptr);
    } catch (const std::exception&) {
        // A failure becomes the text of the reply, so the question still gets an entry and asking
        // is cleared below just as after a success.
        text = "⚠ " + userMessageLogged(std::current_exception(), "ai", "Crash chat");
    }
    {
        std::lock_guard lock(d->mutex);
        d->chat.push_back({"assistant", std::move(text)});
        d->asking = false;
    }
    wakeMainThread();
}

const char* analysisButtonLabel(bool analyzing, bool hasAnalysis) {
    if (analyzing) return "Анализ…";
    return hasAnalysis ? "Проанализировать заново" : "Анализировать через ИИ";
}

std::string aiServiceText() {
    // the same choice as the assistant's: a key that cannot be opened counts as none
    const std::string key = ai::apiKey();
    auto& s = Settings::instance();
    // The second condition runs only with a key present, so the default passed there is false: an
    // unset option means the user's own key is used. The free option is tested first and wins over
    // the one below.
    if (key.empty() || s.get<bool>("olvane_ai_use_free", key.empty())) return "бесплатную модель (Pollinations)";
    if (s.get<bool>("olvane_ai_use_deepseek", false)) return "DeepSeek с вашим ключом";
    return "Gemini с вашим ключом";
}

const char* introHint(bool stacked) {
    return stacked ? "Выберите отчёт в списке выше, чтобы прочитать его, запустить анализ ИИ или задать вопросы о "
                     "причинах сбоя."
                   : "Выберите отчёт слева, чтобы прочитать его, запустить анализ ИИ или задать вопросы о "
                     "причинах сбоя.";
}

} // namespace mc::pages::crashes
