#include "online/ai_key.h"

#include <optional>

#include "accounts/secret_box.h"
#include "core/log.h"
#include "core/settings.h"

namespace mc::ai {

namespace {
constexpr const char* kKeySetting = "olvane_ai_key";
}

std::string apiKey() {
    const std::string stored = Settings::instance().get<std::string>(kKeySetting, "");
    return secret::unprotect(stored).value_or(std::string());
}

void setApiKey(const std::string& key) {
    std::string stored;
    if (!key.empty()) {
        std::optional<std::string> sealed = secret::protect(key);
        // Without a protection key the value is dropped, never kept in clear.
        if (sealed) stored = std::move(*sealed);
        else log::warn("ai", "Cannot protect the language-model key; it is not kept");
    }
    Settings::instance().set<std::string>(kKeySetting, stored);
    Settings::instance().save();
}

} // namespace mc::ai
