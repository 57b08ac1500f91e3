#pragma once
// The user's language-model key (setting olvane_ai_key): the one place that
// opens and protects it, for the chat client and the settings page.

#include <string>

namespace mc::ai {

// The key, opened; "" when unset, not a string, or protected but not openable.
// A plain value written before protection is returned unchanged and stored
// protected from then on.
std::string apiKey();
// Stores the key protected ("" stays "") and writes the settings file.
void setApiKey(const std::string& key);

} // namespace mc::ai
