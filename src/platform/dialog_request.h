#pragma once
// What a file or folder dialog is asked for, whichever way it is shown (the
// portal, zenity, kdialog).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mc::platform {

// A filter of the dialogs: a display name and one or more wildcard patterns
// separated by ";" ("*.png;*.jpg").
struct FileFilter {
    std::string name;
    std::string pattern;
};

enum class DialogKind { Open, Save, Folder };

struct DialogRequest {
    DialogKind kind = DialogKind::Open;
    std::string title;
    std::string initialName;         // save only
    std::vector<FileFilter> filters; // as the caller gave them
    std::filesystem::path startFolder;
    unsigned long parentWindow = 0;  // X11 window id of the owner; 0: none
    std::filesystem::path portalFolder; // save: the portal starts here; empty: its own choice
};

// The filters as shown: "name (pattern)" with the pattern, then "Все файлы (*.*)".
std::vector<FileFilter> displayFilters(const std::vector<FileFilter>& filters);
// The single patterns of a ";"-separated list, empty ones dropped.
std::vector<std::string> splitPatterns(std::string_view pattern);

} // namespace mc::platform
