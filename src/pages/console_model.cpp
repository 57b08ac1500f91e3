#include "pages/console_model.h"

#include "core/plural.h"
#include "core/text.h"

namespace mc::pages::console {

bool passesLevel(int level, std::uint8_t kind) {
    switch (level) {
    case 1: return kind == OutputInfo || kind == OutputDebug || kind == OutputPlain;
    case 2: return kind == OutputWarning;
    case 3: return kind == OutputError;
    default: return true;
    }
}

View rebuild(std::vector<OutputLine> copied, std::uint64_t total, std::uint64_t clearMark, int level,
             const std::string& filter) {
    View v;
    const std::uint64_t count = copied.size();
    // the counter is raised just after a line is stored, so a copy may hold one line more than counted
    const std::uint64_t base = total >= count ? total - count : 0;
    v.lines.reserve(copied.size());
    for (std::uint64_t i = 0; i < count; ++i)
        if (base + i >= clearMark) v.lines.push_back(std::move(copied[static_cast<std::size_t>(i)]));
    for (std::size_t i = 0; i < v.lines.size(); ++i) {
        const OutputLine& l = v.lines[i];
        if (passesLevel(level, l.kind) && util::containsIgnoreCase(l.text, filter))
            v.visible.push_back(static_cast<int>(i));
    }
    return v;
}

std::string visibleText(const View& view) {
    std::size_t size = 0;
    for (int i : view.visible) size += view.lines[static_cast<std::size_t>(i)].text.size() + 1;
    std::string out;
    out.reserve(size);
    for (int i : view.visible) {
        out += view.lines[static_cast<std::size_t>(i)].text;
        out += '\n';
    }
    return out;
}

int shownIndex(const std::vector<std::shared_ptr<GameSession>>& newestFirst, const GameSession* remembered,
               const std::string& versionId) {
    for (std::size_t i = 0; i < newestFirst.size(); ++i)
        if (newestFirst[i].get() == remembered) return static_cast<int>(i);
    for (std::size_t i = 0; i < newestFirst.size(); ++i)
        if (newestFirst[i]->versionId == versionId) return static_cast<int>(i);
    return -1;
}

std::string pickerLabel(const GameSession& session) {
    std::string label = session.instanceName + " • " + session.mcVersion;
    const int state = session.state.load();
    if (state == GameSession::Preparing || state == GameSession::Running) label += "  (запущена)";
    return label;
}

const char* stateText(int state) {
    switch (state) {
    case GameSession::Preparing: return "подготовка";
    case GameSession::Running: return "запущена";
    case GameSession::Exited: return "завершена";
    default: return "";
    }
}

StatusFacts statusFacts(const GameSession& session) {
    StatusFacts f;
    f.instanceName = session.instanceName;
    f.mcVersion = session.mcVersion;
    f.playerName = session.playerName;
    f.state = session.state.load();
    f.exitCode = session.exitCode.load();
    f.lanPort = session.lanPort();
    f.server = session.serverAddress();
    return f;
}

std::string statusLine(const StatusFacts& f, std::size_t visibleCount) {
    std::string extra;
    if (f.state != GameSession::Preparing && f.state != GameSession::Running)
        extra += "  •  код выхода " + std::to_string(f.exitCode);
    if (f.lanPort) extra += "  •  LAN-порт " + std::to_string(*f.lanPort);
    if (!f.server.empty()) extra += "  •  сервер " + f.server;
    return f.instanceName + " " + f.mcVersion + "  •  " + f.playerName + "  •  " + stateText(f.state) + extra +
           "  •  " + util::countNoun(static_cast<std::int64_t>(visibleCount), "строка", "строки", "строк");
}

std::string saveName(const std::string& instanceName) { return instanceName + "_console.log"; }

Follow follow(bool autoScroll, bool following, float scrollY, float previousY, float scrollMaxY, bool newLines,
              bool forced) {
    constexpr float kNearEnd = 4.0f;
    Follow f;
    f.following = following;
    if (scrollY >= scrollMaxY - kNearEnd) f.following = true;
    else if (scrollY < previousY - 0.5f) f.following = false;  // the user scrolled up
    if (forced) f.following = true;
    f.scroll = autoScroll && f.following && (forced || newLines || scrollY < scrollMaxY - 0.5f);
    return f;
}

} // namespace mc::pages::console
