#pragma once
// The desktop's file chooser portal (org.freedesktop.portal.FileChooser) on
// the session bus.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "platform/dialog_request.h"

namespace mc::platform {

// Runs the dialog through the portal and waits for its answer: the chosen
// path, or an empty one when the user cancelled or the dialog failed;
// nullopt when there is no session bus or no file chooser on it. A stop
// request closes the dialog and gives an empty path.
std::optional<std::filesystem::path> portalFileDialog(const DialogRequest& request, std::stop_token stop = {});

// The local path of a file:// URI (percent-decoding, "localhost" host
// allowed); empty for other URIs and for ones that cannot be a path.
std::filesystem::path pathFromFileUri(std::string_view uri);

} // namespace mc::platform
