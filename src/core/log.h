#pragma once
// The launcher log: "[HH:MM:SS] [LEVEL] [tag] message" lines in launcher.log.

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
void write(int level, std::string_view tag, std::string_view message);
std::filesystem::path filePath();
// Closes the file and forgets its path, as before openFile. For tests.
void closeFile();

template <class... A>
void debug(std::string_view tag, fmt::format_string<A...> f, A&&... a) {
    write(Debug, tag, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view tag, fmt::format_string<A...> f, A&&... a) {
    write(Info, tag, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view tag, fmt::format_string<A...> f, A&&... a) {
    write(Warn, tag, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view tag, fmt::format_string<A...> f, A&&... a) {
    write(Error, tag, fmt::format(f, std::forward<A>(a)...));
}

} // namespace mc::log
