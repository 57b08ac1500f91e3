#pragma once
// Native file and folder dialogs. Each call waits until the user closes the
// dialog and returns an empty path when the user cancelled or the dialog
// failed, so the App runs them on a thread beside the window; a stop request
// closes the dialog and gives an empty path. They never throw:
// when no dialog can be shown, the Russian reason goes to the error handler
// and the path is empty. The desktop's file chooser portal is used when the
// session bus offers one, else zenity, else kdialog (started with argv, never
// a shell).

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/dialog_request.h"

struct GLFWwindow;

namespace mc::platform {

// Neither the portal nor a dialog program is there; what() is the Russian
// text for the user.
class DialogUnavailable : public std::runtime_error {
public:
    DialogUnavailable();
};

// Receives the Russian text when a dialog could not be shown, on the thread
// that ran the dialog; set once by the App. Without one the text is only logged.
void setDialogErrorHandler(std::function<void(const std::string&)> handler);

std::filesystem::path openFileDialog(GLFWwindow* owner, const std::string& title,
                                     const std::vector<FileFilter>& filters, std::stop_token stop = {});
// A typed name without extension gets the first filter's extension; when a
// file of that longer name exists the dialog asks again with it, so that the
// overwrite question is the dialog's own.
std::filesystem::path saveFileDialog(GLFWwindow* owner, const std::string& title,
                                     const std::string& initialName,
                                     const std::vector<FileFilter>& filters, std::stop_token stop = {});
std::filesystem::path browseFolder(GLFWwindow* owner, const std::string& title, std::stop_token stop = {});

// ---- pieces of the dialogs, open for tests ----

// The save dialog's default extension: from the first filter's pattern, the
// text after its first "." up to the first ";"; empty when there is none.
std::string defaultExtension(const std::vector<FileFilter>& filters);
// The chosen save path with the default extension added when its name has
// none. A wildcard extension ("*" from "*.*") is never added.
std::filesystem::path withDefaultExtension(const std::filesystem::path& chosen, const std::string& ext);

std::vector<std::string> zenityArgv(const DialogRequest& request);
std::vector<std::string> kdialogArgv(const DialogRequest& request);

} // namespace mc::platform
