#pragma once
// A stand-in for the language-model services on 127.0.0.1: the free
// OpenAI-compatible service at "/openai", DeepSeek's "/chat/completions" and
// Gemini's "/v1beta/models/<model>:generateContent". Each answers from a
// script of replies (the last one repeats); every request is recorded.
//
//     mc::test::FakeLlm llm;
//     llm.scriptFree({FakeLlm::status(429, "Retry after 3"), FakeLlm::chat("ok")});
//     settings.set("ai_free_url", llm.freeUrl());

#include <string>
#include <vector>

#include "support/fixture_server.h"

namespace mc::test {

class FakeLlm {
public:
    struct Reply {
        int status = 200;
        std::string body;
    };
    // {"choices":[{"message":{"role":"assistant","content":text}}]}
    static Reply chat(const std::string& text);
    // {"candidates":[{"content":{"parts":[{"text":p1},...]}}]}
    static Reply gemini(const std::vector<std::string>& parts);
    static Reply status(int code, std::string body = {});
    static Reply raw(std::string body);

    static constexpr const char* kFreePath = "/openai";
    static constexpr const char* kDeepSeekPath = "/chat/completions";

    FakeLlm();

    void scriptFree(std::vector<Reply> replies);
    void scriptDeepSeek(std::vector<Reply> replies);
    void scriptGemini(const std::string& model, std::vector<Reply> replies);

    std::string freeUrl() const { return server.url(kFreePath); }
    std::string deepSeekUrl() const { return server.url(kDeepSeekPath); }
    std::string geminiBase() const { return server.baseUrl(); }
    static std::string geminiPath(const std::string& model);

    std::vector<LoggedRequest> requests(std::string_view path) const { return server.requests(path); }
    std::vector<LoggedRequest> requests() const { return server.requests(); }

private:
    void script(const std::string& path, std::vector<Reply> replies);
    FixtureServer server;
};

} // namespace mc::test
