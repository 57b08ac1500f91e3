/*
 * Runs the AI client against a scripted fake service and checks which service is chosen, what is
 * sent, how answers and failures are turned into text, and how the key is stored. The ask function
 * picks the free service, DeepSeek or Gemini from the stored key and two switches. The free
 * service goes through a list of models with retries, while a paid service is asked once. Most
 * tests pass in a sleep function that records waits instead of spending them, so exact timings can
 * be compared; the budget test alone measures real time.
 */
#include <regex>

#include <gtest/gtest.h>
#include <thread>
#include <atomic>

#include "core/base/user_message.h"

#include "online/ai_client.h"
#include "online/ai_key.h"
#include "ai_test_util.h"
#include "support/closed_port.h"

using namespace online_test;
using mc::test::FakeLlm;
using mc::ai::ChatMessage;

namespace {

// The last role is not one of the usual three here. Services that take chat messages as they are
// get it unchanged.
const std::vector<ChatMessage> kChat = {
    {"system", "be brief"}, {"user", "hi"}, {"assistant", "hello"}, {"tool", "x"}};

const char* kOverloaded =
    "бесплатный ИИ перегружен (лимит — 1 ответ в 30 секунд). Повторите чуть позже или укажите свой "
    "ключ Gemini/DeepSeek в настройках.";

} // namespace

// The rows share one settings store, so each one sets the key and both switches anew. For example,
// a key with use_free null and DeepSeek on gives "deepseek answer", but turning use_free on sends
// the same key's owner to the free service.
TEST_F(AiTest, ServiceFollowsKeyAndSwitches) {
    llm.scriptGemini("gemini-2.5-flash", {FakeLlm::gemini({"gemini answer"})});
    struct Case { std::string key; json useFree; json deepseek; std::string answer; };
    const Case cases[] = {
        {"", false, true, "free answer"},          // no key: free whatever the switches say
        {"k-123456", nullptr, false, "gemini answer"},  // a key and use_free never stored: paid
        {"k-123456", nullptr, true, "deepseek answer"},
        {"k-123456", true, true, "free answer"},
        {"k-123456", false, false, "gemini answer"},
    };
    for (const Case& c : cases) {
        mc::ai::setApiKey(c.key);
        settings.set("olvane_ai_use_free", c.useFree);
        settings.set("olvane_ai_use_deepseek", c.deepseek);
        EXPECT_EQ(mc::ai::ask(kChat, nullptr, sleep), c.answer) << c.key << " " << c.useFree << c.deepseek;
    }
}

TEST_F(AiTest, FreeServiceRequestCarriesNoKeyAndAnswerIsTrimmed) {
    // A key is present on purpose: with use_free on it must stay out of the request.
    mc::ai::setApiKey("sk-secret-free-1");
    settings.set("olvane_ai_use_free", true);
    llm.scriptFree({FakeLlm::chat("  \n answer \n")});

    EXPECT_EQ(mc::ai::ask(kChat, nullptr, sleep), "answer");
    auto reqs = llm.requests(FakeLlm::kFreePath);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // The whole body is compared, so an extra field would fail the test as well as a missing one.
    EXPECT_EQ(bodyOf(reqs[0]), json::parse(R"({"model":"openai","messages":[
        {"role":"system","content":"be brief"},{"role":"user","content":"hi"},
        {"role":"assistant","content":"hello"},{"role":"tool","content":"x"}]})"));
    EXPECT_NE(aiLog().find("[AI] Бесплатная модель openai, попытка 1\n"), std::string::npos);
}

TEST_F(AiTest, DeepSeekSendsBearerKeyAndKeepsAnswerAsIs) {
    usePaid("sk-deep/seek+key", true);
    llm.scriptDeepSeek({FakeLlm::chat(" as is \n")});

    // Spaces and newlines are kept here, while the free service trims its answer.
    EXPECT_EQ(mc::ai::ask(kChat, nullptr, sleep), " as is \n");
    auto reqs = llm.requests(FakeLlm::kDeepSeekPath);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-deep/seek+key");
    EXPECT_EQ(bodyOf(reqs[0])["model"], "deepseek-chat");
    EXPECT_EQ(bodyOf(reqs[0])["messages"].size(), 4u);
    EXPECT_NE(aiLog().find("[AI] DeepSeek deepseek-chat\n"), std::string::npos);

    // A refusal that echoes the key is shown without it; nothing is retried.
    llm.scriptDeepSeek({FakeLlm::status(401, "bad key sk-deep/seek+key")});
    // The service's own words follow the status text, with the key inside them replaced by ***.
    EXPECT_EQ(mc::test::errorOf([&] { mc::ai::ask(kChat, nullptr, sleep); }), mc::httpStatusMessage(401) + ": bad key ***");
    // One request belongs to the earlier success and one to the refusal, so a retry would make it
    // three.
    EXPECT_EQ(llm.requests(FakeLlm::kDeepSeekPath).size(), 2u);

    // The model is a setting too.
    llm.scriptDeepSeek({FakeLlm::chat("ok")});
    settings.set(mc::ai::kDeepSeekModelSetting, "deepseek-reasoner");
    mc::ai::ask(kChat, nullptr, sleep);
    EXPECT_EQ(bodyOf(llm.requests(FakeLlm::kDeepSeekPath).back())["model"], "deepseek-reasoner");
    // These searches come last so that they cover the successful calls and the refusal together.
    // The short prefix also catches a key that was written only in part.
    EXPECT_EQ(aiLog().find("sk-deep"), std::string::npos);
    EXPECT_EQ(data.readLog().find("sk-deep"), std::string::npos);
}

TEST_F(AiTest, GeminiRequestShapeAndEncodedKey) {
    // The key contains + and /, which would change meaning in a query string if sent unencoded.
    usePaid("AIza+key/1", false);
    settings.set("ai_model", "gemini-test");
    llm.scriptGemini("gemini-test", {FakeLlm::gemini({"Hel", "lo"})});
    const std::vector<ChatMessage> chat = {
        {"system", "one"}, {"user", "q"}, {"system", "two"}, {"assistant", "a"}, {"other", "z"}};

    // The text parts of one answer are joined with nothing between them.
    EXPECT_EQ(mc::ai::ask(chat, nullptr, sleep), "Hello");
    auto reqs = llm.requests(FakeLlm::geminiPath("gemini-test"));
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, "key=AIza%2Bkey%2F1");
    EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
    // System messages are taken out of the conversation wherever they stand and gathered in
    // systemInstruction, each ending in a newline. The role "assistant" becomes "model", and an
    // unknown role such as "other" is sent as "user".
    EXPECT_EQ(bodyOf(reqs[0]), json::parse(R"({
        "contents":[{"role":"user","parts":[{"text":"q"}]},{"role":"model","parts":[{"text":"a"}]},
                    {"role":"user","parts":[{"text":"z"}]}],
        "systemInstruction":{"parts":[{"text":"one\ntwo\n"}]}})"));

    // Only system messages: an empty contents array.
    mc::ai::ask({{"system", "s"}}, nullptr, sleep);
    EXPECT_EQ(bodyOf(llm.requests(FakeLlm::geminiPath("gemini-test")).back())["contents"], json::array());
    EXPECT_NE(aiLog().find("[AI] Gemini\n"), std::string::npos);
    // The prefix has no characters that need encoding, so this finds the key in its plain and its
    // encoded form.
    EXPECT_EQ(aiLog().find("AIza"), std::string::npos);
}

TEST_F(AiTest, GeminiAnswersAndErrors) {
    usePaid("AIza-secret-99", false);
    const std::string path = FakeLlm::geminiPath("gemini-2.5-flash");
    struct Case { FakeLlm::Reply reply; std::string expected; };
    // A candidate whose content has no parts is accepted without an error. An absent, null or
    // empty candidates list, or a body that is not an object, counts as an empty answer. A refusal
    // by status keeps the service's words but hides the key.
    const Case cases[] = {
        {FakeLlm::raw(R"({"candidates":[{"content":{"role":"model"}}]})"), "(no error)"},
        {FakeLlm::raw(R"({"candidates":[]})"), "Пустой ответ от Gemini (возможно, сработал фильтр контента)"},
        {FakeLlm::raw(R"({"candidates":null})"), "Пустой ответ от Gemini (возможно, сработал фильтр контента)"},
        {FakeLlm::raw(R"({"promptFeedback":{}})"), "Пустой ответ от Gemini (возможно, сработал фильтр контента)"},
        {FakeLlm::raw("[1]"), "Пустой ответ от Gemini (возможно, сработал фильтр контента)"},
        {FakeLlm::status(400, "API key AIza-secret-99 not valid"), "Ошибка API Gemini: Сервер отклонил запрос (HTTP 400): API key *** not valid"},
    };
    for (const Case& c : cases) {
        llm.scriptGemini("gemini-2.5-flash", {c.reply});
        // Only the error is compared; the text returned in the accepted case is not looked at.
        EXPECT_EQ(mc::test::errorOf([&] { mc::ai::ask(kChat, nullptr, sleep); }), c.expected) << c.reply.body;
    }
    // Wrong shapes fail with the JSON library's errors, not with an empty answer.
    for (const char* body : {"not json", R"({"candidates":[{"content":"x"}]})",
                             R"({"candidates":[{"content":{"parts":[{"text":5}]}}]})"}) {
        llm.scriptGemini("gemini-2.5-flash", {FakeLlm::raw(body)});
        EXPECT_THROW(mc::ai::ask(kChat, nullptr, sleep), std::exception) << body;
    }
}

// Calls chatCompletion directly, so that neither the choice of service nor the retries of the free
// service affect the outcome.
TEST_F(AiTest, ChatCompletionAnswerShapes) {
    struct Case { FakeLlm::Reply reply; std::string expected; };
    // An empty body or no choices is reported as an empty answer, while content of the wrong type
    // is not an answer at all. A message without content returns an empty string and does not
    // throw. Of a 400-character error body, 300 characters are kept.
    const Case cases[] = {
        // a body that is not the service's JSON is no answer, whatever it says
        {FakeLlm::raw("plain text answer"), std::string("error: ") + mc::ai::kNotAnAnswer},
        {FakeLlm::raw("<html>Gateway Timeout</html>"), std::string("error: ") + mc::ai::kNotAnAnswer},
        {FakeLlm::raw(R"({"choices":[]})"), "error: Пустой ответ"},
        {FakeLlm::raw(R"({"choices":null})"), "error: Пустой ответ"},
        {FakeLlm::raw(R"({"id":1})"), "error: Пустой ответ"},
        {FakeLlm::raw(""), "error: Пустой ответ"},
        {FakeLlm::raw(R"({"choices":[{"message":{}}]})"), ""},
        {FakeLlm::raw(R"({"choices":[{"message":{"content":7}}]})"), std::string("error: ") + mc::ai::kNotAnAnswer},
        {FakeLlm::raw(R"({"choices":[1]})"), std::string("error: ") + mc::ai::kNotAnAnswer},
        {FakeLlm::status(503, "busy"), "error: Ошибка на стороне сервера, попробуйте позже (HTTP 503): busy"},
        {FakeLlm::status(500, std::string(400, 'x')), "error: Ошибка на стороне сервера, попробуйте позже (HTTP 500): " + std::string(300, 'x')},
    };
    for (const Case& c : cases) {
        llm.scriptDeepSeek({c.reply});
        std::string got;
        // The "error: " prefix separates thrown text from returned text, so one expected string
        // per row covers both.
        try {
            got = mc::ai::chatCompletion(llm.deepSeekUrl(), "m", kChat, "");
        } catch (const std::exception& e) {
            got = std::string("error: ") + e.what();
        }
        EXPECT_EQ(got, c.expected) << c.reply.body;
    }
    // No answer at all: the transport text alone.
    std::string refused = mc::test::errorOf(
        [] { mc::ai::chatCompletion(mc::test::closedUrl() + "/chat/completions", "m", kChat, ""); });
    // Nothing listens on that port, so there is no HTTP status to report.
    EXPECT_EQ(refused, mc::netFailureText(mc::NetFailure::Refused));
}

TEST_F(AiTest, RateLimitSequenceWaitsTwiceThenMovesOn) {
    llm.scriptFree({
        FakeLlm::status(429, "Retry after 3"),    // openai #1: wait 4 s
        FakeLlm::status(402, "FREE_LIMIT"),       // openai #1 again: wait 11 s
        FakeLlm::status(429, "Retry after 100"),  // third hit: straight to openai-fast
        FakeLlm::status(500, "boom"),             // openai-fast #1: 0.8 s
        FakeLlm::chat("   "),                     // openai-fast #2 empty: 1.6 s
        FakeLlm::status(500, "down"),             // mistral #1: 0.8 s, #2: 1.6 s
    });
    // The last failures are plain 500s, yet the overload text wins because a rate limit was met
    // earlier in the same ask.
    EXPECT_EQ(mc::test::errorOf([&] { mc::ai::ask(kChat, nullptr, sleep); }), kOverloaded);

    // A rate-limit wait is cut into 100 ms slices, which lets a cancel take effect midway. The 4 s
    // wait gives 40 slices and the 11 s wait gives 110.
    std::vector<std::chrono::milliseconds> expected(40, std::chrono::milliseconds(100));
    expected.insert(expected.end(), 110, std::chrono::milliseconds(100));
    // Waits after ordinary failures are single sleeps, and one follows even the last attempt of
    // the last model.
    for (int ms : {800, 1600, 800, 1600}) expected.push_back(std::chrono::milliseconds(ms));
    EXPECT_EQ(sleeps, expected);

    std::vector<std::string> models;
    for (const auto& r : llm.requests(FakeLlm::kFreePath)) models.push_back(bodyOf(r)["model"]);
    // The model openai appears three times because a retry after a rate limit does not use up an
    // attempt. There are seven requests for six scripted replies, so the last reply is repeated.
    EXPECT_EQ(models, (std::vector<std::string>{"openai", "openai", "openai", "openai-fast", "openai-fast",
                                                "mistral", "mistral"}));
    const std::string log = aiLog();
    EXPECT_NE(log.find("[AI] Бесплатная модель openai-fast, попытка 2\n"), std::string::npos);
    EXPECT_NE(log.find("[WARN] openai: Слишком много запросов, попробуйте позже (HTTP 429): Retry after 3\n"), std::string::npos);
    // The retries after a rate limit keep their attempt number, so three requests to openai still
    // do not log a third attempt.
    EXPECT_EQ(log.find("попытка 3"), std::string::npos);
}

TEST_F(AiTest, RateLimitWaitLengths) {
    // The wait is the named number of seconds plus one, held between 2 and 35 seconds: 5 gives 6
    // s, 0 gives 1 s raised to 2, and 100 is cut to 35. A number that can't be read gives the
    // minimum, and a text without the phrase gives 11 s.
    const std::pair<std::string, int> cases[] = {
        {"Retry after 100", 35000}, {"Retry after 0", 2000}, {"Retry after x", 2000},
        {"", 11000}, {"Retry after 5 s", 6000}, {"Retry after -7", 2000},
    };
    for (const auto& [text, ms] : cases) {
        // Recorded sleeps add up across calls, so they are cleared to measure this row alone.
        sleeps.clear();
        llm.scriptFree({FakeLlm::status(429, text), FakeLlm::chat("ok")});
        EXPECT_EQ(mc::ai::ask(kChat, nullptr, sleep), "ok");
        EXPECT_EQ(slept(), std::chrono::milliseconds(ms)) << text;
    }
}

TEST_F(AiTest, FreeServiceFailureTexts) {
    llm.scriptFree({FakeLlm::chat(" ")});
    // A blank answer is treated as a failure but brings no reason, so nothing follows the colon.
    EXPECT_EQ(mc::test::errorOf([&] { mc::ai::ask(kChat, nullptr, sleep); }), "бесплатный ИИ недоступен: ");
    // Three models get two attempts each, and each model waits 0.8 s and then 1.6 s, which makes
    // 2.4 s per model.
    EXPECT_EQ(llm.requests(FakeLlm::kFreePath).size(), 6u);
    EXPECT_EQ(slept(), std::chrono::milliseconds(3 * 2400));

    settings.set(mc::ai::kFreeModelsSetting, "solo");
    llm.scriptFree({FakeLlm::status(500, std::string(400, 'e'))});
    // The reason is cut at 200 bytes, not characters: the status text before the e's takes 93
    // bytes in UTF-8, which leaves room for 107 of them.
    EXPECT_EQ(mc::test::errorOf([&] { mc::ai::ask(kChat, nullptr, sleep); }),
              "бесплатный ИИ недоступен: Ошибка на стороне сервера, попробуйте позже (HTTP 500): " + std::string(107, 'e'));
    EXPECT_EQ(bodyOf(llm.requests(FakeLlm::kFreePath).back())["model"], "solo");
}

TEST_F(AiTest, CancellationBeforeAttemptAndDuringWait) {
    mc::CancelToken token;
    token.cancelled = true;
    // The token is checked before the first attempt, so no request reaches the service.
    EXPECT_THROW(mc::ai::ask(kChat, &token, sleep), mc::CancelledError);
    EXPECT_EQ(llm.requests().size(), 0u);

    token.cancelled = false;
    llm.scriptFree({FakeLlm::status(429, "Retry after 30")});
    int slices = 0;
    // Stands in for the recording sleep and cancels from inside the wait. The full wait would be
    // 31 s, or 310 slices, so stopping at 5 shows that the token is checked after each slice.
    mc::ai::SleepFn cancelling = [&](std::chrono::milliseconds) {
        if (++slices == 5) token.cancelled = true;
    };
    EXPECT_THROW(mc::ai::ask(kChat, &token, cancelling), mc::CancelledError);
    EXPECT_EQ(slices, 5);
}

TEST_F(AiTest, ABudgetEndsAnAskThatGetsNoAnswerAndACancelStopsTheRequest) {
    // a service that holds every request far longer than the budget
    auto release = std::make_shared<std::atomic<bool>>(false);
    mc::test::FixtureServer slow;
    slow.route("/openai", mc::test::FixtureRoute{.handler = [release](const httplib::Request&, httplib::Response& res) {
                   // Holds the request for up to 600 times 50 ms, about 30 s. That is longer than
                   // the 20 s limits below, so a client that waited for the answer would fail
                   // them.
                   for (int i = 0; i < 600 && !release->load(); ++i)
                       std::this_thread::sleep_for(std::chrono::milliseconds(50));
                   res.set_content(FakeLlm::chat("late").body, "application/json");
               }});
    settings.set(mc::ai::kFreeUrlSetting, slow.url("/openai"));
    const auto t0 = std::chrono::steady_clock::now();
    // The budget is measured on the real clock and must interrupt a request in progress, since the
    // recorded sleep takes no time.
    EXPECT_EQ(mc::test::errorOf([&] { mc::ai::ask(kChat, nullptr, sleep, std::chrono::seconds(2)); }),
              mc::ai::kGaveUp);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));  // 2 s, ten times over at most

    // a cancel while the request waits for its answer ends it at once
    mc::CancelToken token;
    // The budgeted ask left one request in the log, so a second one means that the new ask has
    // reached the server and is waiting.
    std::thread canceller([&] {
        while (slow.requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        token.cancelled = true;
    });
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_THROW(mc::ai::ask(kChat, &token, sleep), mc::CancelledError);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(20));
    // The thread uses token and slow by reference, so it has to end before they go out of scope.
    canceller.join();
    // Lets handlers that are still holding a request finish early instead of sleeping out their
    // time.
    release->store(true);
}

TEST_F(AiTest, PaidServiceNeverSendsKeyOverPlainHttp) {
    usePaid("sk-never-in-clear", true);
    settings.set(mc::ai::kDeepSeekUrlSetting, "http://example.invalid/chat/completions");
    // The host name can't resolve, so getting this error and not a network failure shows that the
    // address is refused before any connection is tried.
    EXPECT_EQ(mc::test::errorOf([&] { mc::ai::ask(kChat, nullptr, sleep); }), mc::ai::kInsecureAiUrlError);
    // The key stays set, so this switch alone moves the same check on to Gemini.
    settings.set("olvane_ai_use_deepseek", false);
    settings.set(mc::ai::kGeminiUrlSetting, "http://example.invalid");
    EXPECT_EQ(mc::test::errorOf([&] { mc::ai::ask(kChat, nullptr, sleep); }), mc::ai::kInsecureAiUrlError);
}

TEST_F(AiTest, KeyIsStoredProtected) {
    mc::ai::setApiKey("sk-plain-value");
    EXPECT_TRUE(storedSetting("olvane_ai_key").starts_with("enc1:"));
    EXPECT_EQ(settingsText().find("sk-plain-value"), std::string::npos);
    EXPECT_EQ(mc::ai::apiKey(), "sk-plain-value");

    settings.set("olvane_ai_key", "sk-written-before");  // before protection
    // Writes the plain key to the file, which the next assertion confirms, so that its later
    // absence proves something.
    mc::Settings::instance().save();
    ASSERT_NE(settingsText().find("sk-written-before"), std::string::npos);
    // Reading has a side effect here: an unprotected key is replaced by its protected form and
    // saved.
    EXPECT_EQ(mc::ai::apiKey(), "sk-written-before");
    // sealed on that first read, in memory and in the file
    EXPECT_TRUE(storedSetting("olvane_ai_key").starts_with("enc1:"));
    EXPECT_EQ(settingsText().find("sk-written-before"), std::string::npos);
    // This second read goes through the protected form and must give the same key.
    EXPECT_EQ(mc::ai::apiKey(), "sk-written-before");
    settings.set("olvane_ai_key", "enc1:AAAA");  // protected but unreadable
    // A protected value that can't be opened reads as no key, without an exception and without
    // returning the raw text.
    EXPECT_EQ(mc::ai::apiKey(), "");
    mc::ai::setApiKey("");
    EXPECT_EQ(storedSetting("olvane_ai_key"), "");
}

TEST_F(AiTest, LogLineFormat) {
    mc::ai::logError("[AI] Gemini");
    mc::ai::logError("second");
    // The pattern must match the whole log, so an additional line, a changed order or a lost final
    // newline would fail. The time is written to the minute.
    EXPECT_TRUE(std::regex_match(aiLog(), std::regex(R"(\[\d\d\.\d\d\.\d{4} \d\d:\d\d\] \[AI\] Gemini\n)"
                                                     R"(\[\d\d\.\d\d\.\d{4} \d\d:\d\d\] second\n)")))
        << aiLog();
    EXPECT_EQ(mc::ai::errorLogPath(), data.path() / "ai_errors.log");
}
