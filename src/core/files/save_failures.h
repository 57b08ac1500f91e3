#pragma once
// Saves of the launcher's own records (settings, profiles) that failed: the
// text the user reads and the one listener that shows it (the App, as a
// toast). The store keeps the unsaved change and writes it again later; the
// user hears of a failure when it begins and when a save that carries new
// changes fails again, not at every retry.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace mc::savefail {

// "Не удалось сохранить <what>: <reason>", the reason by fileErrorText
// ("Недостаточно места на диске", ...).
std::string text(std::string_view what, const std::error_code& ec);

// The listener is called with the text on the saving thread, outside every
// store's lock. Empty: nobody is told.
void setListener(std::function<void(const std::string& text)> listener);

// A save of key failed. The listener hears of it when key was not failing
// yet, when the text changed, or when fresh (the save carried changes the
// user was not told about yet). True when the listener was called.
bool failed(std::string_view key, const std::string& text, bool fresh);
// A save of key went through; true when it had been failing.
bool succeeded(std::string_view key);
// The text of key's failure while it lasts, else empty.
std::string problem(std::string_view key);

// A record file that is there but cannot be read (left owned by root after
// one sudo run, say) is never written over: it is moved aside to
// util::damagedName before the store may save, and the user hears of it once,
// in the log and through the listener: "Не удалось прочитать <what>: файл
// сохранён как <name>". error is the read's errno. True when the file is out
// of the way now; false when it could not be moved, and then the store must
// not write that file.
bool setAsideUnreadable(std::string_view what, const std::filesystem::path& file, int error);
// Before a save over file: true when it is absent or can be read, else what
// setAsideUnreadable says (the file may have become unreadable since the load).
bool mayWriteOver(std::string_view what, const std::filesystem::path& file);

} // namespace mc::savefail
