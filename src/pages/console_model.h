#pragma once
// What the console page derives, without ImGui: the level filter, the line
// list rebuilt from a session's retained lines, the copied text, the session
// picker's labels and the status line.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launch/game_session.h"

namespace mc::pages::console {

inline constexpr std::array<const char*, 4> kLevelLabels = {"Все", "Инфо", "Предупреждения", "Ошибки"};

// Whether a line of that kind shows under the level filter (an index of kLevelLabels).
bool passesLevel(int level, std::uint8_t kind);

// The page's copy of a session's output.
struct View {
    std::vector<OutputLine> lines;  // the retained lines at or after the clear mark
    std::vector<int> visible;       // indices into lines passing both filters
};

// copied: the session's retained lines, oldest first, read after total (its
// appended-line counter), so the first has the absolute number total - size.
View rebuild(std::vector<OutputLine> copied, std::uint64_t total, std::uint64_t clearMark, int level,
             const std::string& filter);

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
