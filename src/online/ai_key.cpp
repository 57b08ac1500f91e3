#include "online/ai_key.h"

#include <optional>

#include "accounts/secret_box.h"
#include "core/base/log.h"
#include "core/files/settings.h"

namespace mc::ai {

namespace {
constexpr const char* kKeySetting = "olvane_ai_key";
}

std::string apiKey() {
    const std::string stored = Settings::instance().get<std::string>(kKeySetting, "");
    if (!stored.empty() && !secret::isProtected(stored)) {
        // Kept in the clear by an older version: sealed now. Without a
        // protection key it stays as it is rather than being lost.
        if (std::optional<std::string> sealed = secret::protect(stored)) {
            Settings::instance().set<std::string>(kKeySetting, *sealed);
            Settings::instance().save();
            log::info("ai", "The language-model key stored in the clear is now protected");
        } else {
            log::warn("ai", "Cannot protect the language-model key stored in the clear");
        }
        return stored;
    }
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
