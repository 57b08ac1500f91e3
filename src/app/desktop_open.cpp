/*
 * Opens folders, files and web addresses with the desktop's own programs and words each failure
 * for the user. A target is checked first, then handed to the opener. Failures known at once are
 * told before returning false; one that shows only when the opener ends arrives later through the
 * callback from tellLater. Both ways end in failed, which picks the receiver.
 */
#include "app/desktop_open.h"

#include "app/app.h"
#include "core/base/log.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/files/files.h"

namespace mc::app {

namespace fs = std::filesystem;

std::string cannotOpenText(OpenTarget what, OpenFailure why, const std::string& shown) {
    const char* head = what == OpenTarget::Folder ? "Не удалось открыть папку"
                       : what == OpenTarget::File ? "Не удалось открыть файл"
                                                  : "Не удалось открыть сайт";
    const char* reason = "";
    switch (why) {
    case OpenFailure::NoOpener: reason = "нет программы xdg-open (пакет xdg-utils)"; break;
    // Folder has its own wording here and below because the Russian pronoun must agree in gender:
    // "её" for a folder, "его" for a file.
    case OpenFailure::Missing: reason = what == OpenTarget::Folder ? "её нет на диске" : "его нет на диске"; break;
    case OpenFailure::NotWeb: reason = "это не адрес веб-страницы"; break;
    case OpenFailure::NoHandler:
        reason = what == OpenTarget::Folder ? "xdg-open не нашёл программу, которая её откроет"
                 : what == OpenTarget::File ? "xdg-open не нашёл программу, которая его откроет"
                                            : "xdg-open не нашёл браузер";
        break;
    }
    const char* label = what == OpenTarget::Folder ? "Папка" : what == OpenTarget::File ? "Файл" : "Адрес";
    return std::string(head) + ": " + reason + ". " + label + ": " + shown;
}

namespace {

// Always returns false, so callers can report and return in one statement. A given tell replaces
// the toast; with neither tell nor App the text is dropped.
bool failed(const Tell& tell, const std::string& text) {
    if (tell) {
        tell(text);
    } else if (App* app = App::instance()) {
        app->toastOnce(text, 3);
    }
    return false;
}

// The opener ran and ended without opening the target: told on the main thread.
std::function<void(int)> tellLater(const Tell& tell, std::string text) {
    // Captures copies, because it can run after the function that started the opener has returned.
    return [tell, text = std::move(text)](int code) {
        log::warn("ui", "xdg-open ended with {}: {}", code, text);
        postToMain([tell, text] { failed(tell, text); });
        wakeMainThread();
    };
}

} // namespace

bool openInDesktop(const fs::path& target, const Tell& tell) {
    std::error_code ec;
    // With an error code, status reports trouble without throwing. For missing targets only the
    // name can decide the wording: "logs" is called a folder, "latest.log" a file.
    const auto status = fs::status(target, ec);
    const bool exists = fs::exists(status);
    // a name that is not there yet is a folder unless it has an extension
    const OpenTarget what =
        fs::is_directory(status) || (!exists && !target.has_extension()) ? OpenTarget::Folder : OpenTarget::File;
    const std::string shown = util::pathToUtf8(target);
    if (!exists) return failed(tell, cannotOpenText(what, OpenFailure::Missing, shown));
    if (!util::openPath(target, tellLater(tell, cannotOpenText(what, OpenFailure::NoHandler, shown))))
        return failed(tell, cannotOpenText(what, OpenFailure::NoOpener, shown));
    // True means the opener was started, not that the target was shown; a NoHandler failure may
    // still follow.
    return true;
}

bool openLinkInDesktop(std::string_view url, const Tell& tell) {
    const std::string shown(url);
    // Other schemes, such as file:, and bare names without a scheme are refused before the opener
    // is called.
    if (!util::startsWith(url, "http://") && !util::startsWith(url, "https://"))
        return failed(tell, cannotOpenText(OpenTarget::Link, OpenFailure::NotWeb, shown));
    if (!util::openUrl(url, tellLater(tell, cannotOpenText(OpenTarget::Link, OpenFailure::NoHandler, shown))))
        return failed(tell, cannotOpenText(OpenTarget::Link, OpenFailure::NoOpener, shown));
    return true;
}

} // namespace mc::app
