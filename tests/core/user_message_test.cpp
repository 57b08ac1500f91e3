#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "core/http.h"
#include "core/jobs.h"
#include "core/json.h"
#include "core/user_message.h"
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
        {"permission", caught([] { throw std::system_error(std::make_error_code(std::errc::permission_denied)); }),
         "Нет доступа к файлу или папке"},
        {"other errno", caught([] { throw std::system_error(std::make_error_code(std::errc::bad_address)); }),
         "Системная ошибка"},
        {"bad_alloc", caught([] { throw std::bad_alloc(); }), "Недостаточно памяти"},
        {"stoi", caught([] { (void)std::stoi("x"); }), "Внутренняя ошибка программы"},
        {"http", caught([] { throw mc::HttpError("Couldn't connect to server (http://h/x)", 0); }),
         "Ошибка сети: Couldn't connect to server (http://h/x)"},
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

TEST(UserMessage, LoggedFormKeepsTheEnglishDetailInTheLog) {
    mc::test::TempDataDir data;
    auto e = caught([] { auto v = nlohmann::json::parse("{"); (void)v; });
    EXPECT_EQ(mc::userMessageLogged(e, "mods", "Reading index"), "Повреждённые данные JSON");
    const std::string log = data.readLog();
    EXPECT_NE(log.find("[mods] Reading index: [json.exception.parse_error"), std::string::npos) << log;
}

} // namespace
