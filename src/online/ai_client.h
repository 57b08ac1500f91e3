#pragma once
// The assistant's client of large-language-model chat services: a free
// OpenAI-compatible service without a key (several models, retries, waits on
// rate limits), DeepSeek's chat completions and Gemini's generateContent with
// the user's key. The services' addresses and models are settings. Every
// step is written to ai_errors.log in the data folder; the key never is.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/jobs.h"

namespace mc::ai {

// One turn of a conversation: role "system", "user" or "assistant".
struct ChatMessage {
    std::string role;
    std::string content;
};

// Settings of the services (strings; defaults below).
inline constexpr const char* kFreeUrlSetting = "ai_free_url";
inline constexpr const char* kFreeModelsSetting = "ai_free_models";  // comma-separated, tried in order
inline constexpr const char* kDeepSeekUrlSetting = "ai_deepseek_url";
inline constexpr const char* kDeepSeekModelSetting = "ai_deepseek_model";
inline constexpr const char* kGeminiUrlSetting = "ai_gemini_url";  // base address
inline constexpr const char* kGeminiModelSetting = "ai_model";

inline constexpr const char* kDefaultFreeUrl = "https://text.pollinations.ai/openai";
inline constexpr const char* kDefaultFreeModels = "openai,openai-fast,mistral";
inline constexpr const char* kDefaultDeepSeekUrl = "https://api.deepseek.com/chat/completions";
inline constexpr const char* kDefaultDeepSeekModel = "deepseek-chat";
inline constexpr const char* kDefaultGeminiUrl = "https://generativelanguage.googleapis.com";
inline constexpr const char* kDefaultGeminiModel = "gemini-2.5-flash";

// Error of a paid service whose address would carry the key in clear.
inline constexpr const char* kInsecureAiUrlError =
    "Небезопасный адрес сервиса ИИ: ключ передаётся только по https:// "
    "(http:// допустим лишь для 127.0.0.1 и localhost)";

// How the client waits between attempts; the program sleeps, tests record.
using SleepFn = std::function<void(std::chrono::milliseconds)>;

// The model's answer to the conversation, from the service the settings
// choose. Blocks, possibly for minutes; with a budget, no longer than it (each
// request's time limit is what is left of it; past it kGaveUp). Throws
// std::runtime_error with a Russian text, the JSON library's errors for a
// malformed Gemini answer, and CancelledError when the token is set before an
// attempt, during a wait or during a request.
std::string ask(const std::vector<ChatMessage>& conversation, const CancelToken* cancel,
                const SleepFn& sleep = {}, std::chrono::milliseconds budget = std::chrono::milliseconds(0));
inline constexpr const char* kGaveUp = "ИИ не ответил вовремя — попробуйте позже";
inline constexpr const char* kNotAnAnswer = "Сервис ИИ ответил не в ожидаемом формате";

// One OpenAI-style chat-completions exchange, no retry. The key, when not
// empty, goes as a Bearer token. Throws "HTTP <status> <error> <body head>",
// "Пустой ответ", or kNotAnAnswer for a body that is not the service's JSON.
std::string chatCompletion(const std::string& url, const std::string& model,
                           const std::vector<ChatMessage>& conversation, const std::string& apiKey,
                           int timeoutSec = 120);

// ai_errors.log in the data folder.
std::filesystem::path errorLogPath();
// Appends "[dd.mm.yyyy HH:MM] text" as one line; a failed write is dropped.
void logError(const std::string& text);

} // namespace mc::ai
