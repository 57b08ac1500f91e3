#pragma once
// Keeping secrets out of texts that reach logs and error dialogs.

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mc::auth {

// The text with every occurrence of each non-empty secret replaced by "***".
// For texts a remote service wrote, which may echo what we sent it.
std::string redactSecrets(std::string text, std::initializer_list<std::string_view> secrets);

// The JSON library's error text without the input excerpt a parse error quotes
// ("last read: '...'"), which could be a piece of a token.
std::string safeJsonError(const nlohmann::json::exception& e);

} // namespace mc::auth
