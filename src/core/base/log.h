#pragma once
// The launcher log: "[HH:MM:SS] [LEVEL] [tag] message" lines in launcher.log.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/std.h>

namespace mc::log {

enum Level : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// Moves an existing file to "<name>.old", then appends to a fresh one (mode
// 0600). False when the file cannot be opened.
bool openFile(const std::filesystem::path& p);
// Appends to the file as it is, without moving it (a second copy of the
// program writes into the running copy's live log). False when it cannot be opened.
bool appendToFile(const std::filesystem::path& p);
// Line feeds, carriage returns and other control characters as visible
// escapes ("\n", "\x1b"), so one message stays one line.
std::string escapeControls(std::string_view text);
// Floods: past kBurst lines of one kind within kInterval (by util::nowMs),
// further lines of that kind are only counted, except an ERROR whose message
// differs from the last one written of its kind. The count is written as one
// line of that kind when the interval is over (by a timer, also in silence),
// and at closeFile or the program's exit. A kind is the level, the tag and
// the format of the front ends below, or the message itself for write.
inline constexpr int kBurst = 30;
inline constexpr std::int64_t kIntervalMs = 10000;
// The file written to, past this size, loses its oldest lines, down to half
// of it; once moved aside or removed, the log goes on in a new file at its
// name. The previous run's ".old" file is not touched.
inline constexpr std::uintmax_t kMaxFileBytes = 8u << 20;
// A longer line is cut, with a mark that says how long the message was.
inline constexpr std::size_t kMaxLineBytes = 32u << 10;

void write(int level, std::string_view tag, std::string_view message);
// write, with lines of one kind counted together.
void writeKind(int level, std::string_view tag, std::string_view kind, std::string_view message);
// writeKind of the format's kind, the message formatted only where it is needed.
void writeFormat(int level, std::string_view tag, fmt::string_view format, fmt::format_args args);
std::filesystem::path filePath();
// Closes the file and forgets its path, as before openFile. For tests.
void closeFile();

template <class... A>
void debug(std::string_view tag, fmt::format_string<A...> f, A&&... a) {
    writeFormat(Debug, tag, f, fmt::make_format_args(a...));
}
template <class... A>
void info(std::string_view tag, fmt::format_string<A...> f, A&&... a) {
    writeFormat(Info, tag, f, fmt::make_format_args(a...));
}
template <class... A>
void warn(std::string_view tag, fmt::format_string<A...> f, A&&... a) {
    writeFormat(Warn, tag, f, fmt::make_format_args(a...));
}
template <class... A>
void error(std::string_view tag, fmt::format_string<A...> f, A&&... a) {
    writeFormat(Error, tag, f, fmt::make_format_args(a...));
}

} // namespace mc::log
