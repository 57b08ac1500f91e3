#pragma once
// Any exception turned into the Russian text a user may see. Our own errors
// already carry it; library errors (JSON, file system, memory, system calls,
// programming errors) get a plain Russian sentence instead of their English
// text, which belongs in the log.

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace mc {

// The Russian text for the error.
std::string userMessage(std::exception_ptr error);
// Whether a file-system error means there is no room: ENOSPC, and EFBIG (past
// the file-size limit) and EDQUOT (past the user's quota), which are no room all the same.
bool isDiskFull(const std::error_code& ec);
// The Russian text for a failed file-system call ("Недостаточно места на
// диске" for ENOSPC, EFBIG and EDQUOT); "Ошибка работы с файлами" for the rest.
std::string fileErrorText(const std::error_code& ec);
// A file or folder of a source that could not be read, named:
// "Не удалось прочитать «World/DIM-1»: Нет доступа к файлу или папке";
// for util::notRegularFile() notRegularFileText(what).
std::string unreadFileText(std::string_view what, const std::error_code& ec);
// Why a file system refuses to run programs, with where: "Файловая система
// папки «<folder>» не разрешает запускать программы (noexec)".
std::string noProgramsText(const std::filesystem::path& folder);
// Why a program could not be started, in Russian, from the errno of the
// start: a missing program or folder, a file system that does not allow
// running programs, no permission, no program at all.
std::string programStartText(int error, const std::filesystem::path& exe, const std::filesystem::path& cwd);
// A FIFO, device, socket or folder where a file was to be read, named:
// "«skin.png» — не обычный файл".
std::string notRegularFileText(std::string_view what);
// The error's own text ("unknown exception" for non-standard ones), for logs.
std::string technicalMessage(std::exception_ptr error);
// userMessage, and a WARN line under tag with context and the technical text
// when that differs from what the user sees.
std::string userMessageLogged(std::exception_ptr error, std::string_view tag, std::string_view context);

// Why a transfer brought no answer, in the classes a user can act on.
enum class NetFailure {
    Timeout,         // no answer in time
    Stalled,         // connected, but data stopped coming (the stall limit)
    NameResolution,  // the host name (or the proxy's) could not be resolved
    Refused,         // nothing accepts connections there
    Reset,           // the connection broke or closed without an answer
    Tls,             // no secure connection (handshake, certificate)
    Partial,         // the answer stopped short
    TooLarge,        // the answer passed its size limit
    Redirects,       // too many redirects, or one to a forbidden protocol
    BadAddress,      // the address itself cannot be used
    WriteFailed,     // the received data could not be written to disk
    Other,
};

// The Russian text for a transport failure. The library's English stays in the log.
std::string netFailureText(NetFailure failure);
// The Russian text for an HTTP answer that is not a success, by status class;
// ends with "(HTTP <status>)". Status 0 means no answer arrived.
std::string httpStatusMessage(int status);

} // namespace mc
