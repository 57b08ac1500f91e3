#pragma once
// File dialogs beside the window: each runs on a thread of its own while the
// window keeps drawing, and the chosen path reaches the caller on the main
// thread. A dialog is known by its title: asking for one that is open does
// not open a second. Main thread only.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_dialogs.h"

struct GLFWwindow;

namespace mc::app::dialogs {

// Runs on the main thread with the chosen path; never for a cancel or for a
// dialog that could not be shown (the dialog layer says why itself).
using Chosen = std::function<void(const std::filesystem::path&)>;

// Each returns false, and does nothing, when the dialog is already open.
bool openFile(GLFWwindow* owner, const std::string& title, std::vector<platform::FileFilter> filters, Chosen then);
bool saveFile(GLFWwindow* owner, const std::string& title, std::string initialName,
              std::vector<platform::FileFilter> filters, Chosen then);
bool folder(GLFWwindow* owner, const std::string& title, Chosen then);

bool isOpen(const std::string& title);
bool anyOpen();
// Closes every open dialog and waits for its thread; no choice is handed on.
void closeAll();

} // namespace mc::app::dialogs
