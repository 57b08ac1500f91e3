#pragma once
// Every "open" button goes through here: a folder, file or web page is handed
// to the desktop's opener, and when that cannot be done the user reads why
// (a toast) instead of a button that does nothing.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace mc::app {

enum class OpenTarget { Folder, File, Link };
enum class OpenFailure {
    NoOpener,  // xdg-open is not installed
    Missing,   // the folder or file is not on disk
    NotWeb,    // a link that is not an http(s) address
    NoHandler, // xdg-open ran but nothing opened the target (its exit code was not 0)
};

// The Russian text for a target that could not be opened; `shown` is the path
// or address as the user should see it.
std::string cannotOpenText(OpenTarget what, OpenFailure why, const std::string& shown);

// Receives that text; by default a toast of the App (error kind).
using Tell = std::function<void(const std::string&)>;

// Opens a folder or file with the desktop's handler; false, after telling
// why, when it cannot. When the opener then ends without opening it, that is
// told as well, later, on the main thread.
bool openInDesktop(const std::filesystem::path& target, const Tell& tell = {});
// Opens a web page in the desktop's browser; the same for a failure.
bool openLinkInDesktop(std::string_view url, const Tell& tell = {});

} // namespace mc::app
