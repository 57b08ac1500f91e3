#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include <cerrno>

#include "core/base/jobs.h"
#include "core/base/json.h"
#include "core/base/user_message.h"
#include "core/net/http.h"
#include "support/test_env.h"

namespace {

template <class F>
std::exception_ptr caught(F f) {
    try {
        f();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST(UserMessage, EveryErrorBecomesRussian) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string text;
    };
    const Case cases[] = {
        {"own text", caught([] { throw std::runtime_error("Контрольная сумма не совпала"); }),
         "Контрольная сумма не совпала"},
        {"cancel", caught([] { throw mc::CancelledError(); }), "Отменено"},
        {"english runtime_error", caught([] { throw std::runtime_error("basic_string::_M_create"); }),
         "Неизвестная ошибка"},
        {"json parse", caught([] { auto v = nlohmann::json::parse("nope"); (void)v; }), "Повреждённые данные JSON"},
        {"json type", caught([] { (void)nlohmann::json::object().at("x"); }), "Неверный формат данных"},
        {"our json parse", caught([] { (void)mc::jsonutil::parse("nope"); }), "Повреждённые данные JSON"},
        {"no space", caught([] { throw std::filesystem::filesystem_error("copy", "/d/f", std::make_error_code(std::errc::no_space_on_device)); }),
         "Недостаточно места на диске: /d/f"},
        {"file too large", caught([] { throw std::filesystem::filesystem_error("write", "/d/f", std::make_error_code(std::errc::file_too_large)); }),
         "Недостаточно места на диске: /d/f"},
        {"quota", caught([] { throw std::system_error(std::error_code(EDQUOT, std::generic_category())); }),
         "Недостаточно места на диске"},
        {"permission", caught([] { throw std::system_error(std::make_error_code(std::errc::permission_denied)); }),
         "Нет доступа к файлу или папке"},
        {"other errno", caught([] { throw std::system_error(std::make_error_code(std::errc::bad_address)); }),
         "Системная ошибка"},
        {"bad_alloc", caught([] { throw std::bad_alloc(); }), "Недостаточно памяти"},
        {"stoi", caught([] { (void)std::stoi("x"); }), "Внутренняя ошибка программы"},
        {"http", caught([] { throw mc::HttpError("Couldn't connect to server (http://h/x)", 0); }),
         "Ошибка сети"},
        {"http russian", caught([] { throw mc::HttpError("Ошибка загрузки http://h/x: HTTP 500", 500); }),
         "Ошибка загрузки http://h/x: HTTP 500"},
        {"int", caught([] { throw 5; }), "Неизвестная ошибка"},
        {"none", nullptr, "Неизвестная ошибка"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mc::userMessage(c.error), c.text);
    }
}

TEST(UserMessage, TransportFailuresHaveRussianTexts) {
    using mc::NetFailure;
    const std::pair<NetFailure, const char*> classes[] = {
        {NetFailure::Timeout, "Сервер не отвечает: время ожидания истекло"},
        {NetFailure::Stalled, "Передача данных остановилась: сервер перестал отвечать"},
        {NetFailure::NameResolution, "Не удалось найти сервер: проверьте подключение к интернету"},
        {NetFailure::Refused, "Сервер не принимает подключения"},
        {NetFailure::Reset, "Соединение с сервером прервано"},
        {NetFailure::Tls, "Не удалось установить защищённое соединение с сервером"},
        {NetFailure::Partial, "Ответ сервера пришёл не полностью"},
        {NetFailure::TooLarge, "Ответ сервера слишком большой"},
        {NetFailure::Redirects, "Сервер перенаправил запрос слишком много раз или на недопустимый адрес"},
        {NetFailure::BadAddress, "Неверный адрес сервера"},
        {NetFailure::WriteFailed, "Не удалось записать полученные данные на диск"},
        {NetFailure::Other, "Ошибка сети"},
    };
    for (const auto& [failure, text] : classes) EXPECT_EQ(mc::netFailureText(failure), text);

    const std::pair<int, const char*> statuses[] = {
        {0, "Сервер не ответил (HTTP 0)"},
        {401, "Сервер отказал в доступе (HTTP 401)"},
        {403, "Сервер отказал в доступе (HTTP 403)"},
        {404, "На сервере нет такого адреса (HTTP 404)"},
        {410, "На сервере нет такого адреса (HTTP 410)"},
        {429, "Слишком много запросов, попробуйте позже (HTTP 429)"},
        {400, "Сервер отклонил запрос (HTTP 400)"},
        {499, "Сервер отклонил запрос (HTTP 499)"},
        {500, "Ошибка на стороне сервера, попробуйте позже (HTTP 500)"},
        {503, "Ошибка на стороне сервера, попробуйте позже (HTTP 503)"},
        {304, "Неожиданный ответ сервера (HTTP 304)"},
        {600, "Неожиданный ответ сервера (HTTP 600)"},
    };
    for (const auto& [status, text] : statuses) EXPECT_EQ(mc::httpStatusMessage(status), text) << status;
}

TEST(UserMessage, LoggedFormKeepsTheEnglishDetailInTheLog) {
    mc::test::TempDataDir data;
    auto e = caught([] { auto v = nlohmann::json::parse("{"); (void)v; });
    EXPECT_EQ(mc::userMessageLogged(e, "mods", "Reading index"), "Повреждённые данные JSON");
    const std::string log = data.readLog();
    EXPECT_NE(log.find("[mods] Reading index: [json.exception.parse_error"), std::string::npos) << log;
}

} // namespace
