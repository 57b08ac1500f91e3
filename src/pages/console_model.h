#pragma once
// What the console page derives, without ImGui: the level filter, the line
// list rebuilt from a session's retained lines, the copied text, the session
// picker's labels and the status line.

#include <array>
#include <deque>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launch/game_session.h"

namespace mc::pages::console {

inline constexpr std::array<const char*, 4> kLevelLabels = {"Все", "Инфо", "Предупреждения", "Ошибки"};

// Whether a line of that kind shows under the level filter (an index of kLevelLabels).
bool passesLevel(int level, std::uint8_t kind);

// The page's copy of a session's output, kept line by line: each frame takes
// only the lines added since the last, filters only those, and drops what the
// session dropped. A new filter goes over the kept lines once.
class View {
public:
    // Takes what the session added; lines before clearMark are not kept.
    // Whether the shown lines changed.
    bool update(OutputDelta delta, std::uint64_t clearMark);
    // Whether it differs from the filter in use; the shown lines are rebuilt then.
    bool setFilter(int level, const std::string& filter);
    // The number to ask the session from.
    std::uint64_t next() const { return next_; }
    std::size_t size() const { return lines.size(); }
    std::size_t visibleCount() const { return visible.size(); }
    const OutputLine& visibleLine(std::size_t i) const { return lines[static_cast<std::size_t>(visible[i] - first)]; }

private:
    std::deque<OutputLine> lines;          // numbered from first
    std::uint64_t first = 0, next_ = 0;
    std::deque<std::uint64_t> visible;     // the numbers of lines passing both filters
    int level = 0;
    std::string filter;
    std::string loweredFilter;
    void dropBefore(std::uint64_t number);
    bool passes(const OutputLine& line) const;
};

// What the log draws of a line: its first maxChars characters (whole UTF-8
// sequences) and, when that is not all, how many bytes are left out. Drawing
// and measuring a 60 KB line takes longer than a frame has; a screen's worth
// is all anyone reads there, and the whole line is copied.
struct ShownLine {
    std::string_view head;
    std::size_t hiddenBytes = 0;
};
ShownLine shownLine(std::string_view text, std::size_t maxChars);
// The mark drawn after a cut line: " … ещё 58,6 КБ".
std::string cutMark(std::size_t hiddenBytes);

// Every visible line followed by "\n".
std::string visibleText(const View& view);

// Newest first; the shown session is the remembered one when it is still
// listed, else the newest whose version id is versionId; -1 when neither.
int shownIndex(const std::vector<std::shared_ptr<GameSession>>& newestFirst, const GameSession* remembered,
               const std::string& versionId);

// "<instance> • <version>", with "  (запущена)" while preparing or running.
std::string pickerLabel(const GameSession& session);

// "подготовка", "запущена", "завершена" or "" by state.
const char* stateText(int state);

struct StatusFacts {
    std::string instanceName, mcVersion, playerName;
    int state = GameSession::Preparing;
    int exitCode = -1;
    std::optional<int> lanPort;
    std::string server;
};
StatusFacts statusFacts(const GameSession& session);
// "<instance> <version>  •  <player>  •  <state><extra>  •  <n> строк".
std::string statusLine(const StatusFacts& facts, std::size_t visibleCount);

// Automatic scrolling of the log. Following: the view stays at the newest
// line; the user leaves it by scrolling up and comes back by scrolling to the
// end. scrollY and scrollMaxY are the log's in this frame, previousY its
// scroll in the last one. A horizontal scroll bar that appears raises the
// maximum without a new line: a follower scrolls again, so the newest line
// never stays under it.
struct Follow {
    bool following = true;
    bool scroll = false;  // scroll to the newest line in this frame
};
Follow follow(bool autoScroll, bool following, float scrollY, float previousY, float scrollMaxY, bool newLines,
              bool forced);

// The suggested name of a saved log.
std::string saveName(const std::string& instanceName);

} // namespace mc::pages::console
