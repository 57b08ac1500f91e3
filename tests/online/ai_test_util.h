#pragma once
// Shared set-up of the assistant tests: the fake language-model services
// behind the address settings, a recording sleep, and the assistant's log.

#include <chrono>
#include <string>
#include <vector>

#include "core/files/files.h"
#include "online/ai_client.h"
#include "online/ai_key.h"
#include "online_test_util.h"
#include "support/fake_llm.h"

namespace online_test {

struct AiTest : OnlineTest {
    mc::test::FakeLlm llm;
    std::vector<std::chrono::milliseconds> sleeps;
    mc::ai::SleepFn sleep = [this](std::chrono::milliseconds ms) { sleeps.push_back(ms); };

    void SetUp() override {
        OnlineTest::SetUp();
        for (const char* key : {"olvane_ai_key", "olvane_ai_use_free", "olvane_ai_use_deepseek", "ai_model",
                                mc::ai::kFreeModelsSetting, mc::ai::kDeepSeekModelSetting})
            settings.set(key, nullptr);
        settings.set(mc::ai::kFreeUrlSetting, llm.freeUrl());
        settings.set(mc::ai::kDeepSeekUrlSetting, llm.deepSeekUrl());
        settings.set(mc::ai::kGeminiUrlSetting, llm.geminiBase() + "/");
    }

    // A paid service with the key: DeepSeek when deepseek is set, else Gemini.
    void usePaid(const std::string& key, bool deepseek) {
        mc::ai::setApiKey(key);
        settings.set("olvane_ai_use_deepseek", deepseek);
    }

    std::string aiLog() const {
        return mc::util::readFile(mc::ai::errorLogPath()).value_or(std::string());
    }
    json bodyOf(const mc::test::LoggedRequest& r) const { return json::parse(r.body); }

    std::chrono::milliseconds slept() const {
        std::chrono::milliseconds total{0};
        for (auto ms : sleeps) total += ms;
        return total;
    }
};

} // namespace online_test
