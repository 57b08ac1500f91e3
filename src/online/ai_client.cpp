/*
 * Sends a conversation to one chat service chosen from the settings and returns the model's text.
 * ask fixes the deadline and cancel token, then goes to askFree, to chatCompletion for DeepSeek,
 * or to askGemini. Only askFree retries, and it does so by reading rate-limit markers out of the
 * exception text that chatCompletion builds from the response. Each request takes its timeout from
 * the same Deadline, so time spent on waits and earlier attempts shortens later ones. Addresses
 * are checked before a key is attached, and keys are redacted from quoted service replies.
 */
#include "online/ai_client.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/redact.h"
#include "core/base/json.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "core/net/http.h"
#include "core/net/http_json.h"
#include "online/ai_key.h"
#include "online/backend_url.h"

namespace mc::ai {

using nlohmann::json;

namespace {

constexpr const char* kOverloaded =
    "бесплатный ИИ перегружен (лимит — 1 ответ в 30 секунд). Повторите чуть позже или укажите свой "
    "ключ Gemini/DeepSeek в настройках.";

std::string setting(const char* key, const char* def) {
    return Settings::instance().get<std::string>(key, def);
}

// Error texts quote what a service wrote, which may echo the key.
std::string head(const std::string& text, std::size_t bytes, const std::string& key) {
    // Redacted before cutting: a key split by the byte limit would no longer match and its first
    // part would stay in the text.
    return util::utf8Truncate(auth::redactSecrets(text, {key}), bytes);
}

std::string failureText(const http::Response& resp, const std::string& key) {
    // The transport text or status class, then what the service itself wrote.
    std::string text = http::failureText(resp);
    // The quoted body is more than decoration: askFree searches this text for "FREE_LIMIT" and
    // "Retry after ", so shortening the limit could hide them.
    if (const std::string said = util::trim(head(resp.body, 300, key)); !said.empty()) text += ": " + said;
    return text;
}

bool succeeded(const http::Response& resp) {
    return resp.error.empty() && resp.status >= 200 && resp.status <= 299;
}

void requireSafeAddress(const std::string& url) {
    if (!backend::credentialsAllowed(url)) throw std::runtime_error(kInsecureAiUrlError);
}

// The end of an ask's budget; none for an unbounded one.
struct Deadline {
    std::optional<std::chrono::steady_clock::time_point> at;
    // Seconds left for a request, at most def, at least 1; throws kGaveUp when none are.
    int requestSeconds(int def) const {
        // With 45.7 s left and def 120 the result is 45; with 300 s left it is 120. The fraction
        // is cut off, so 0.9 s left already throws although passed() is still false.
        if (!at) return def;
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(*at - std::chrono::steady_clock::now());
        if (left.count() < 1) throw std::runtime_error(kGaveUp);
        return static_cast<int>(std::min<long long>(left.count(), def));
    }
    bool passed() const { return at && std::chrono::steady_clock::now() >= *at; }
};

void pause(const SleepFn& sleep, std::chrono::milliseconds ms) {
    if (sleep) sleep(ms);
    else std::this_thread::sleep_for(ms);
}

void checkCancel(const CancelToken* cancel) {
    if (cancel) cancel->throwIfCancelled();
}

// N of "Retry after N" (optional sign, digits; 0 without digits), 10 when absent.
long long retryAfter(const std::string& error) {
    static constexpr std::string_view marker = "Retry after ";
    std::size_t at = error.find(marker);
    if (at == std::string::npos) return 10;
    std::size_t i = at + marker.size();
    bool negative = false;
    // The sign is consumed here, so "Retry after -5" yields -5, which the caller's clamp raises to
    // its minimum wait.
    if (i < error.size() && (error[i] == '+' || error[i] == '-')) negative = error[i++] == '-';
    long long n = 0;
    // Capping after each digit keeps n * 10 far from overflow however long the number is; "Retry
    // after 12s" stops at the s and gives 12.
    for (; i < error.size() && std::isdigit(static_cast<unsigned char>(error[i])); ++i)
        n = std::min<long long>(n * 10 + (error[i] - '0'), 1'000'000);
    return negative ? -n : n;
}

std::vector<std::string> freeModels() {
    std::vector<std::string> models;
    // Blank entries are dropped, so "a, ,b" gives a and b. A setting of only commas or spaces
    // falls back to the default list, and askFree has at least one model to try.
    for (const std::string& m : util::split(setting(kFreeModelsSetting, kDefaultFreeModels), ',', true))
        if (std::string t = util::trim(m); !t.empty()) models.push_back(std::move(t));
    if (models.empty()) models = util::split(kDefaultFreeModels, ',', true);
    return models;
}

// Tries each model up to twice, in order, and returns the first non-blank answer. Rate-limit waits
// do not use up an attempt, but rateLimitHits is shared by all models, so at most two such waits
// happen in one call.
std::string askFree(const std::vector<ChatMessage>& conversation, const CancelToken* cancel,
                    const SleepFn& sleep, const Deadline& deadline) {
    const std::string url = setting(kFreeUrlSetting, kDefaultFreeUrl);
    std::string lastError;
    bool rateLimited = false;
    int rateLimitHits = 0;
    for (const std::string& model : freeModels()) {
        int attempt = 1;
        for (;;) {
            checkCancel(cancel);
            const int timeout = deadline.requestSeconds(120);  // past the budget: given up, no other model tried
            try {
                logError("[AI] Бесплатная модель " + model + ", попытка " + std::to_string(attempt));
                std::string answer = util::trim(chatCompletion(url, model, conversation, {}, timeout));
                if (!answer.empty()) return answer;
            } catch (const CancelledError&) {
                // Rethrown so that a cancellation ends the whole call instead of counting as a
                // failed attempt of this model.
                throw;
            } catch (const std::exception& e) {
                // A request cut short by the budget fails like any other, so the clock decides
                // whether to give up or go on.
                if (deadline.passed()) throw std::runtime_error(kGaveUp);
                lastError = e.what();
                logError("[WARN] " + model + ": " + util::utf8Truncate(lastError, 300));
                if (lastError.find("FREE_LIMIT") != std::string::npos ||
                    lastError.find("HTTP 429") != std::string::npos) {
                    // One second is added to the requested time: "Retry after 20" waits 21 s, a
                    // missing number waits 11 s, and "Retry after 60" is cut to 35 s.
                    const long long wait = std::clamp<long long>(retryAfter(lastError) + 1, 2, 35);
                    // Tested before the increment: the first and second hits wait, and from the
                    // third on the loop leaves for the next model at once.
                    const bool waitAndRetry = rateLimitHits <= 1;
                    ++rateLimitHits;
                    rateLimited = true;
                    if (!waitAndRetry) break;
                    // Waits in slices of 100 ms, ten per second, so that a cancellation or the end
                    // of the budget is noticed during the wait.
                    for (long long slice = 0; slice < wait * 10; ++slice) {
                        checkCancel(cancel);
                        if (deadline.passed()) throw std::runtime_error(kGaveUp);
                        pause(sleep, std::chrono::milliseconds(100));
                    }
                    continue;  // the same model, the same attempt
                }
            }
            // Reached after a blank answer or a failure other than a rate limit. The pause is 800
            // ms after the first attempt and 1600 ms after the second, before the next model.
            pause(sleep, std::chrono::milliseconds(800 * attempt));
            if (attempt == 2) break;
            attempt = 2;
        }
    }
    // A single rate limit on one model decides the final text, even when the last failure was of
    // another kind.
    if (rateLimited) throw std::runtime_error(kOverloaded);
    throw std::runtime_error("бесплатный ИИ недоступен: " + util::utf8Truncate(lastError, 200));
}

// Gemini takes system text apart from the turns, so system messages are joined, one per line, into
// systemInstruction. The rest keep their order: "assistant" becomes "model" and every other role
// becomes "user".
json geminiBody(const std::vector<ChatMessage>& conversation) {
    json contents = json::array();
    std::string system;
    bool hasSystem = false;
    for (const ChatMessage& m : conversation) {
        if (m.role == "system") {
            system += m.content + "\n";
            hasSystem = true;
            continue;
        }
        contents.push_back({{"role", m.role == "assistant" ? "model" : "user"},
                            {"parts", json::array({{{"text", m.content}}})}});
    }
    json body = {{"contents", std::move(contents)}};
    if (hasSystem) body["systemInstruction"] = {{"parts", json::array({{{"text", system}}})}};
    return body;
}

std::string askGemini(const std::vector<ChatMessage>& conversation, const std::string& key,
                      const Deadline& deadline) {
    logError("[AI] Gemini");
    std::string base = setting(kGeminiUrlSetting, kDefaultGeminiUrl);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Must come before the request, because the key travels in the query string of the address
    // itself.
    requireSafeAddress(base);
    const std::string model = setting(kGeminiModelSetting, kDefaultGeminiModel);
    const std::string url =
        base + "/v1beta/models/" + model + ":generateContent?key=" + util::urlEncode(key);

    http::Response resp = http::postJson(url, geminiBody(conversation), {}, deadline.requestSeconds(90), false);
    if (!succeeded(resp)) {
        http::throwIfCancelled(resp);
        if (deadline.passed()) throw std::runtime_error(kGaveUp);
        // A transport error may quote the address, where the key stands percent-encoded.
        // failureText hides the plain form, and this second pass hides the encoded one when the
        // two differ.
        const std::string encodedKey = util::urlEncode(key);
        throw std::runtime_error(
            "Ошибка API Gemini: " +
            auth::redactSecrets(failureText(resp, key), {encodedKey}));
    }
    json j = jsonutil::parse(resp.body);
    const json* candidates = j.is_object() ? jsonutil::find(j, "candidates") : nullptr;
    if (!candidates || candidates->empty())
        throw std::runtime_error("Пустой ответ от Gemini (возможно, сработал фильтр контента)");
    // A wrong shape below (content not an object, a part without an object
    // or a text that is not a string) fails with the JSON library's own errors.
    const json& content = candidates->begin()->at("content");
    // An answer may be split over several parts, which are joined without a separator. Missing
    // "parts" or parts without "text" add nothing, so the result can be empty.
    std::string text;
    for (const json& part : content.value("parts", json::array())) text += part.value("text", std::string());
    return text;
}

} // namespace

std::string chatCompletion(const std::string& url, const std::string& model,
                           const std::vector<ChatMessage>& conversation, const std::string& apiKey, int timeoutSec) {
    json messages = json::array();
    for (const ChatMessage& m : conversation) messages.push_back({{"role", m.role}, {"content", m.content}});
    const json body = {{"model", model}, {"messages", std::move(messages)}};
    http::Headers headers;
    if (!apiKey.empty()) {
        // Checked only when there is a key to protect; the free service is called without one and
        // may use any address.
        requireSafeAddress(url);
        headers.emplace_back("Authorization", "Bearer " + apiKey);
    }

    // a model may think for a long while before its first byte: only the timeout ends it
    http::Response resp = http::postJson(url, body, std::move(headers), timeoutSec, false);
    if (!succeeded(resp)) {
        // Comes first so that a cancelled request surfaces as a cancellation and not as a failure
        // text, which askFree would retry.
        http::throwIfCancelled(resp);
        throw std::runtime_error(failureText(resp, apiKey));
    }

    // a proxy's page or another shape is no answer of the model's, whatever it says
    std::optional<json> j = jsonutil::tryParse(resp.body);
    if (!j) {
        // Unparsable text, such as an HTML page, is reported as a wrong format, while a blank body
        // is reported as an empty answer.
        if (!util::trim(resp.body).empty()) throw std::runtime_error(kNotAnAnswer);
        throw std::runtime_error("Пустой ответ");
    }
    const json* choices = j->is_object() ? jsonutil::find(*j, "choices") : nullptr;
    // empty() is also true for null, [] and {}, so those give the empty-answer text; the index
    // below is reached only with at least one element.
    if (!choices || choices->empty()) throw std::runtime_error("Пустой ответ");
    if (!choices->is_array() || !(*choices)[0].is_object()) throw std::runtime_error(kNotAnAnswer);
    auto message = (*choices)[0].find("message");
    if (message == (*choices)[0].end() || !message->is_object()) throw std::runtime_error(kNotAnAnswer);
    auto content = message->find("content");
    // A message without content is an empty answer and not an error here; askFree treats it as a
    // failed attempt. A null content fails the string check below.
    if (content == message->end()) return {};
    if (!content->is_string()) throw std::runtime_error(kNotAnAnswer);
    return content->get<std::string>();
}

std::string ask(const std::vector<ChatMessage>& conversation, const CancelToken* cancel, const SleepFn& sleep,
                std::chrono::milliseconds budget) {
    Deadline deadline;
    // A zero or negative budget leaves the deadline unset, so each request gets its full default
    // timeout.
    if (budget.count() > 0) deadline.at = std::chrono::steady_clock::now() + budget;
    // the request itself stops on the token too
    ScopedCancelToken scope(cancel ? cancel : currentCancelToken());
    const std::string key = apiKey();
    // Without a stored choice, the free service is used exactly when there is no key. A stored
    // false cannot select a paid service without a key, because the next line checks the key
    // again.
    const bool useFree = Settings::instance().get<bool>("olvane_ai_use_free", key.empty());
    if (useFree || key.empty()) return askFree(conversation, cancel, sleep, deadline);
    checkCancel(cancel);
    if (Settings::instance().get<bool>("olvane_ai_use_deepseek", false)) {
        const std::string model = setting(kDeepSeekModelSetting, kDefaultDeepSeekModel);
        logError("[AI] DeepSeek " + model);
        try {
            return chatCompletion(setting(kDeepSeekUrlSetting, kDefaultDeepSeekUrl), model, conversation, key,
                                  deadline.requestSeconds(120));
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception&) {
            // A timeout caused by the budget is reported as giving up; other failures keep their
            // own text.
            if (deadline.passed()) throw std::runtime_error(kGaveUp);
            throw;
        }
    }
    return askGemini(conversation, key, deadline);
}

std::filesystem::path errorLogPath() { return paths::dataDir() / "ai_errors.log"; }

void logError(const std::string& text) {
    // appended, not "[" + ...: GCC 12 at -O3 warns falsely on a literal put before a temporary
    std::string line(1, '[');
    line += util::formatDate(util::nowMs());
    line += "] ";
    line += text;
    line += '\n';
    // Append mode keeps earlier entries, and binary mode keeps the line end a bare \n on Windows
    // too.
    util::FilePtr f = util::openFile(errorLogPath(), "ab");
    if (!f) return;
    std::fwrite(line.data(), 1, line.size(), f.get());
}

} // namespace mc::ai
