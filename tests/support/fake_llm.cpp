/*
 * Builds JSON replies in the shapes of the two chat protocols and installs them as per-path
 * scripts on a local fixture server. The constructor gives the free and DeepSeek paths a default
 * answer, while a Gemini model gets its route only from scriptGemini().
 */
#include "support/fake_llm.h"

#include <nlohmann/json.hpp>

namespace mc::test {

using nlohmann::json;

FakeLlm::Reply FakeLlm::chat(const std::string& text) {
    return {200, json{{"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}}}.dump()};
}

FakeLlm::Reply FakeLlm::gemini(const std::vector<std::string>& parts) {
    // Starting from an explicit array makes an empty parts list come out as [] and not as null.
    json p = json::array();
    for (const std::string& t : parts) p.push_back({{"text", t}});
    return {200, json{{"candidates", {{{"content", {{"parts", p}, {"role", "model"}}}}}}}.dump()};
}

FakeLlm::Reply FakeLlm::status(int code, std::string body) { return {code, std::move(body)}; }

FakeLlm::Reply FakeLlm::raw(std::string body) { return {200, std::move(body)}; }

FakeLlm::FakeLlm() {
    scriptFree({chat("free answer")});
    scriptDeepSeek({chat("deepseek answer")});
}

std::string FakeLlm::geminiPath(const std::string& model) {
    return "/v1beta/models/" + model + ":generateContent";
}

void FakeLlm::script(const std::string& path, std::vector<Reply> replies) {
    FixtureRoute r;
    r.contentType = "application/json";
    // Statuses and bodies run in parallel, reply i at index i of both, so a status already in the
    // new route would shift the pairs.
    r.statuses.clear();
    for (Reply& reply : replies) {
        r.statuses.push_back(reply.status);
        r.bodies.push_back(std::move(reply.body));
    }
    server.route(path, std::move(r));
}

void FakeLlm::scriptFree(std::vector<Reply> replies) { script(kFreePath, std::move(replies)); }
void FakeLlm::scriptDeepSeek(std::vector<Reply> replies) { script(kDeepSeekPath, std::move(replies)); }
void FakeLlm::scriptGemini(const std::string& model, std::vector<Reply> replies) {
    script(geminiPath(model), std::move(replies));
}

} // namespace mc::test
