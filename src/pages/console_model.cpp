/*
 * Keeps a page-side copy of a session's output and derives from it the text, labels and scroll
 * decisions that the page draws. View::update takes a delta from the session, drops what is gone,
 * appends what is new and tests each appended line against the filter, while setFilter tests the
 * kept lines again. Both record passing lines by their session-wide number, and a number becomes a
 * position in the list by subtracting first. The remaining functions hold no state and work only
 * from their arguments.
 */
#include "pages/console_model.h"

#include <algorithm>

#include "core/base/plural.h"
#include "core/base/text.h"

namespace mc::pages::console {

// Debug and plain output count as info, so an OutputDebug line shows at levels 0 and 1 but not at
// 2 or 3. Level 0, like a number outside the list, lets every kind through.
bool passesLevel(int level, std::uint8_t kind) {
    switch (level) {
    case 1: return kind == OutputInfo || kind == OutputDebug || kind == OutputPlain;
    case 2: return kind == OutputWarning;
    case 3: return kind == OutputError;
    default: return true;
    }
}

// The head points into text, so it is valid only as long as the caller's string. With "aбв" (5
// bytes) and maxChars 2 the cut falls after byte 3, leaving 2 hidden bytes.
ShownLine shownLine(std::string_view text, std::size_t maxChars) {
    if (text.size() <= maxChars) return {text, 0};  // never more characters than bytes
    std::size_t at = 0;
    for (std::size_t chars = 0; at < text.size() && chars < maxChars; ++chars) {
        // One step takes the lead byte and then its continuation bytes, so the cut never lands
        // inside a character.
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    // Nothing is hidden when the text has more bytes than maxChars but not more characters: "бв"
    // is 4 bytes and passes whole with maxChars 3.
    return {text.substr(0, at), text.size() - at};
}

std::string cutMark(std::size_t hiddenBytes) { return " … ещё " + util::formatSize(hiddenBytes); }

bool View::passes(const OutputLine& line) const {
    // The level is tested first, so a line it rejects is not lowercased for the search.
    if (!passesLevel(level, line.kind)) return false;
    return loweredFilter.empty() || util::toLowerUtf8(line.text).find(loweredFilter) != std::string::npos;
}

// Popping a line and raising first go together, which keeps lines[i] numbered first + i.
void View::dropBefore(std::uint64_t number) {
    while (first < number && !lines.empty()) {
        lines.pop_front();
        ++first;
    }
    // The list can run out before number is reached, and first then jumps there. The numbers in
    // visible ascend, so stale ones are all at its front.
    if (lines.empty()) first = std::max(first, number);
    while (!visible.empty() && visible.front() < first) visible.pop_front();
}

bool View::update(OutputDelta delta, std::uint64_t clearMark) {
    const std::size_t before = visible.size();
    const std::uint64_t oldFirst = first;
    dropBefore(std::max(delta.kept, clearMark));
    // a session read from 0 again (a new view) or lines skipped: start at what is there
    if (lines.empty()) first = std::max({first, delta.first, clearMark});
    // Drops are judged before anything is appended: a moved start or a shorter visible list is
    // already a change.
    bool changed = first != oldFirst || visible.size() != before;
    for (std::uint64_t n = delta.first; n < delta.first + delta.lines.size(); ++n) {
        // Skips lines that were dropped or cleared and lines taken earlier. With first at 120 and
        // a delta of 118 to 122, only 120, 121 and 122 go in.
        if (n < first || n < next_) continue;
        OutputLine& line = delta.lines[static_cast<std::size_t>(n - delta.first)];
        if (lines.empty()) first = n;
        // The test has to read the text before the move below takes it away.
        if (passes(line)) {
            visible.push_back(n);
            changed = true;
        }
        lines.push_back(std::move(line));
    }
    // Advances past skipped lines too, so they are not asked for again.
    next_ = std::max(next_, delta.end);
    return changed;
}

bool View::setFilter(int newLevel, const std::string& newFilter) {
    if (newLevel == level && newFilter == filter) return false;
    level = newLevel;
    filter = newFilter;
    loweredFilter = util::toLowerUtf8(filter);
    visible.clear();
    // Walking the list in order keeps visible ascending, which dropBefore relies on.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (passes(lines[i])) visible.push_back(first + i);
    return true;
}

std::string visibleText(const View& view) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < view.visibleCount(); ++i) size += view.visibleLine(i).text.size() + 1;
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < view.visibleCount(); ++i) {
        out += view.visibleLine(i).text;
        out += '\n';
    }
    return out;
}

int shownIndex(const std::vector<std::shared_ptr<GameSession>>& newestFirst, const GameSession* remembered,
               const std::string& versionId) {
    // The exact session is looked for through the whole list before any version match, since
    // several sessions can share a version id. A remembered session that is gone arrives as null
    // and falls through to the second loop.
    for (std::size_t i = 0; i < newestFirst.size(); ++i)
        if (newestFirst[i].get() == remembered) return static_cast<int>(i);
    for (std::size_t i = 0; i < newestFirst.size(); ++i)
        if (newestFirst[i]->versionId == versionId) return static_cast<int>(i);
    return -1;
}

std::string pickerLabel(const GameSession& session) {
    std::string label = session.instanceName + " • " + session.mcVersion;
    // Loaded once, so both comparisons see the same state even if the game ends in between.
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
    // The last 4 pixels count as the end: with a maximum of 1000, a scroll of 996 follows. This is
    // tested before the upward move, so a nudge from 1000 to 997 does not stop following, while
    // one to 990 does.
    if (scrollY >= scrollMaxY - kNearEnd) f.following = true;
    else if (scrollY < previousY - 0.5f) f.following = false;  // the user scrolled up
    if (forced) f.following = true;
    // Following is tracked even with autoScroll off, but then nothing scrolls, not even when
    // forced.
    f.scroll = autoScroll && f.following && (forced || newLines || scrollY < scrollMaxY - 0.5f);
    return f;
}

} // namespace mc::pages::console
