/*
 * Turns error codes, errno values, HTTP statuses and exceptions into Russian text for the user,
 * with a separate technical text for the log. systemText is the shared table of file and system
 * errors; it returns an empty string for an unknown code, so each caller picks its own fallback.
 * userMessage and technicalMessage both rethrow the same exception pointer to find its type, and
 * userMessageLogged joins them: it returns the first text and logs the second when they differ.
 */
#include "core/base/user_message.h"
#include "core/base/write_failure.h"

#include <filesystem>
#include <functional>
#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/base/cancel.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"

namespace mc::util {

namespace {

class FileKindCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "file kind"; }
    std::string message(int) const override { return "not a regular file"; }
};

} // namespace

std::error_code notRegularFile() {
    // An error_code holds a pointer to its category and compares it by address, so every call must
    // share this one static object for the == tests against notRegularFile() to work.
    static const FileKindCategory category;
    // The value must not be 0: an error_code of 0 tests as false and would read as success.
    return std::error_code(1, category);
}

} // namespace mc::util

namespace mc {

// EFBIG counts as a full disk here. A caller for which it means an oversized file must test it
// first, as unreadFileText does.
bool isDiskFull(const std::error_code& ec) {
    return ec == std::errc::no_space_on_device || ec == std::errc::file_too_large ||
           ec == std::error_code(EDQUOT, std::generic_category());
}

namespace {

// Our texts are Russian; a library's are not. A text without a single
// Cyrillic letter did not come from us.
bool hasCyrillic(std::string_view s) {
    // Writing i + 1 < size avoids the unsigned wrap of size - 1 on an empty string. "Ж" is D0 96
    // and matches; "é" is C3 A9 and does not, as neither byte lies in D0..D3.
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        // U+0400..U+04FF encode as D0..D3 followed by a continuation byte
        if (b0 >= 0xD0 && b0 <= 0xD3 && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) return true;
    }
    return false;
}

std::string systemText(const std::error_code& ec) {
    if (ec == util::notRegularFile()) return "Не обычный файл";
    if (isDiskFull(ec)) return "Недостаточно места на диске";
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
        return "Нет доступа к файлу или папке";
    if (ec == std::errc::no_such_file_or_directory) return "Файл или папка не найдены";
    if (ec == std::errc::read_only_file_system) return "Диск доступен только для чтения";
    if (ec == std::errc::file_exists) return "Файл уже существует";
    if (ec == std::errc::directory_not_empty) return "Папка не пуста";
    if (ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system)
        return "Открыто слишком много файлов";
    if (ec == std::errc::not_enough_memory) return "Недостаточно памяти";
    if (ec == std::errc::filename_too_long) return "Слишком длинный путь к файлу";
    if (ec == std::errc::io_error) return "Ошибка ввода-вывода";
    return {};
}

} // namespace

// An unmapped code, and also a code of 0, gets the general file text, so the result is never
// empty.
std::string fileErrorText(const std::error_code& ec) {
    std::string text = systemText(ec);
    return text.empty() ? "Ошибка работы с файлами" : text;
}

// Accepts the errno values that writeFailureText words itself, so the two lists belong together.
// ENAMETOOLONG, for example, gives false here and falls to fileErrorText there.
bool isLocalWriteError(int error) {
    const std::error_code ec(error, std::generic_category());
    return isDiskFull(ec) || error == EROFS || error == EACCES || error == EPERM || error == EIO ||
           error == ENOTDIR || error == ENOENT || error == EISDIR;
}

std::string writeFailureText(int error, const std::filesystem::path& where) {
    namespace fs = std::filesystem;
    const std::error_code ec(error, std::generic_category());
    if (isDiskFull(ec)) return "Недостаточно места на диске";
    switch (error) {
    case EROFS: return "Диск доступен только для чтения";
    case EACCES:
    case EPERM: return "Нет доступа к файлу или папке";
    case EIO: return "Ошибка ввода-вывода";
    // During a write this means the destination folder is gone, hence a different text from the
    // one systemText has for the same code.
    case ENOENT: return "папка удалена";
    case EISDIR: return "на месте файла «" + util::pathToUtf8(where.filename()) + "» стоит папка";
    case ENOTDIR: {
        // the first step of the way that is something else than a folder
        fs::path step;
        // Fallback for when the walk below finds no obstacle, for instance because it vanished
        // after the write failed.
        fs::path name = where.parent_path().filename();
        bool found = false;
        // With where = /srv/mods/a.jar and mods a plain file, step becomes "/", "/srv",
        // "/srv/mods"; the last exists and is no folder, so name is "mods". fs::status follows
        // links, so a link to a folder passes as a folder.
        for (const auto& part : where.parent_path()) {
            step /= part;
            std::error_code e;
            const auto st = fs::status(step, e);
            if (!e && fs::exists(st) && !fs::is_directory(st)) {
                name = part;
                found = true;
                break;
            }
        }
        // every step a folder: the file's own place is taken by one
        std::error_code e;
        // symlink_status does not follow a link at the target itself, so a link to a folder is not
        // reported as a folder here. If the query fails, is_directory is false and the last return
        // answers.
        if (!found && fs::is_directory(fs::symlink_status(where, e)))
            return "на месте файла «" + util::pathToUtf8(where.filename()) + "» стоит папка";
        return "«" + util::pathToUtf8(name) + "» — не папка";
    }
    default: return fileErrorText(ec);
    }
}

// The Russian verbs are feminine singular, so thing must be such a noun ("Папка"), and when must
// be in the genitive.
std::string removedDuringText(std::string_view thing, std::string_view when) {
    return std::string(thing) + " удалена или переименована во время " + std::string(when);
}

std::string noProgramsText(const std::filesystem::path& folder) {
    return "Файловая система папки «" + util::pathToUtf8(folder) + "» не разрешает запускать программы (noexec)";
}

std::string notRegularFileText(std::string_view what) { return "«" + std::string(what) + "» — не обычный файл"; }

std::string unreadFileText(std::string_view what, const std::error_code& ec) {
    if (ec == util::notRegularFile()) return notRegularFileText(what);
    // past a read's bound, not a full disk
    if (ec == std::errc::file_too_large) return "Не удалось прочитать «" + std::string(what) + "»: файл слишком большой";
    return "Не удалось прочитать «" + std::string(what) + "»: " + fileErrorText(ec);
}

std::string userMessage(std::exception_ptr error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so this test has to come first.
    if (!error) return "Неизвестная ошибка";
    try {
        // The first matching handler wins, so derived types must stay above their bases:
        // parse_error before nlohmann's exception, filesystem_error before system_error, and
        // std::exception near the end.
        std::rethrow_exception(error);
    } catch (const CancelledError&) {
        return "Отменено";
    } catch (const jsonutil::ParseError& e) {
        // The parser's detail is left out here; technicalMessage adds it for the log.
        return e.what();
    } catch (const NetError& e) {
        const std::string text = e.what();
        return hasCyrillic(text) ? text : netFailureText(NetFailure::Other);
    } catch (const nlohmann::json::parse_error&) {
        return "Повреждённые данные JSON";
    } catch (const nlohmann::json::exception&) {
        return "Неверный формат данных";
    } catch (const std::filesystem::filesystem_error& e) {
        std::string text = fileErrorText(e.code());
        // The path is empty when the failing operation supplied none; otherwise the result reads
        // like "Файл или папка не найдены: /srv/mods".
        if (!e.path1().empty()) text += ": " + util::pathToUtf8(e.path1());
        return text;
    } catch (const std::bad_alloc&) {
        return "Недостаточно памяти";
    } catch (const std::system_error& e) {
        std::string text = systemText(e.code());
        if (text.empty()) text = "Системная ошибка";
        // A Russian what() is more specific than the table and wins. A system_error for EACCES
        // with the text "open" has none, so it gives "Нет доступа к файлу или папке".
        return hasCyrillic(e.what()) ? std::string(e.what()) : text;
    } catch (const std::logic_error&) {
        // a fault of the program itself (bad index, empty optional, empty function)
        return "Внутренняя ошибка программы";
    } catch (const std::bad_function_call&) {
        // This type and the next two derive from std::exception, not std::logic_error; without
        // their own handlers they would end as "Неизвестная ошибка".
        return "Внутренняя ошибка программы";
    } catch (const std::bad_optional_access&) {
        return "Внутренняя ошибка программы";
    } catch (const std::bad_variant_access&) {
        return "Внутренняя ошибка программы";
    } catch (const std::exception& e) {
        const std::string text = e.what();
        return hasCyrillic(text) ? text : "Неизвестная ошибка";
    } catch (...) {
        return "Неизвестная ошибка";
    }
}

std::string technicalMessage(std::exception_ptr error) {
    if (!error) return "no exception";
    try {
        std::rethrow_exception(error);
    } catch (const jsonutil::ParseError& e) {
        return std::string(e.what()) + ": " + e.detail();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

std::string netFailureText(NetFailure failure) {
    switch (failure) {
    case NetFailure::Timeout: return "Сервер не отвечает: время ожидания истекло";
    case NetFailure::Stalled: return "Передача данных остановилась: сервер перестал отвечать";
    case NetFailure::NameResolution: return "Не удалось найти сервер: проверьте подключение к интернету";
    case NetFailure::Refused: return "Сервер не принимает подключения";
    case NetFailure::Reset: return "Соединение с сервером прервано";
    case NetFailure::Tls: return "Не удалось установить защищённое соединение с сервером";
    case NetFailure::Partial: return "Ответ сервера пришёл не полностью";
    case NetFailure::TooLarge: return kAnswerTooLargeText;
    case NetFailure::Redirects: return "Сервер перенаправил запрос слишком много раз или на недопустимый адрес";
    case NetFailure::BadAddress: return "Неверный адрес сервера";
    case NetFailure::WriteFailed: return "Не удалось записать полученные данные на диск";
    // With no default label the compiler can warn about a new enumerator that has no text; a value
    // without a case gets the general text below.
    case NetFailure::Other: break;
    }
    return "Ошибка сети";
}

std::string httpStatusMessage(int status) {
    const std::string code = " (HTTP " + std::to_string(status) + ")";
    // Single codes are tested before the ranges that contain them: 404 gets its own text, 418 the
    // general 4xx one, and 302 falls through to the last line.
    if (status == 0) return "Сервер не ответил" + code;
    if (status == 401 || status == 403) return "Сервер отказал в доступе" + code;
    if (status == 404 || status == 410) return "На сервере нет такого адреса" + code;
    if (status == 429) return "Слишком много запросов, попробуйте позже" + code;
    if (status >= 400 && status <= 499) return "Сервер отклонил запрос" + code;
    if (status >= 500 && status <= 599) return "Ошибка на стороне сервера, попробуйте позже" + code;
    return "Неожиданный ответ сервера" + code;
}

std::string userMessageLogged(std::exception_ptr error, std::string_view tag, std::string_view context) {
    std::string user = userMessage(error);
    std::string detail = technicalMessage(error);
    // For an out_of_range the user sees "Внутренняя ошибка программы" and the log gets its what().
    // An error whose own Russian text is shown unchanged logs nothing here, since both texts are
    // equal.
    if (detail != user) log::warn(tag, "{}: {}", context, detail);
    return user;
}

} // namespace mc
