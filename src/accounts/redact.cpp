#include "accounts/redact.h"

#include "core/text.h"

namespace mc::auth {

std::string redactSecrets(std::string text, std::initializer_list<std::string_view> secrets) {
    for (std::string_view s : secrets)
        if (!s.empty()) text = util::replaceAll(std::move(text), s, "***");
    return text;
}

std::string safeJsonError(const nlohmann::json::exception& e) {
    std::string text = e.what();
    if (auto cut = text.find("; last read:"); cut != std::string::npos) text.erase(cut);
    return text;
}

} // namespace mc::auth
