#include "launch/launch_vars.h"

#include <cctype>

namespace mc {

std::string LaunchVars::expand(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
            const std::size_t close = text.find('}', i);
            if (close != std::string_view::npos) {
                auto it = values.find(text.substr(i + 2, close - i - 2));
                if (it != values.end()) {
                    out += it->second;
                    i = close + 1;
                    continue;
                }
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

void evaluateArguments(const nlohmann::json& arguments, const LaunchFeatures& features,
                       const LaunchVars& vars, std::vector<std::string>& out,
                       const versions::OsFacts& os) {
    if (!arguments.is_array()) return;
    for (const auto& element : arguments) {
        if (element.is_string()) {
            out.push_back(vars.expand(element.get_ref<const std::string&>()));
            continue;
        }
        if (!element.is_object()) continue;
        if (element.contains("rules") && !versions::rulesAllow(element["rules"], features, os)) continue;
        auto value = element.find("value");
        if (value == element.end()) continue;
        if (value->is_string()) {
            out.push_back(vars.expand(value->get_ref<const std::string&>()));
        } else if (value->is_array()) {
            for (const auto& part : *value) out.push_back(vars.expand(part.get<std::string>()));
        }
    }
}

std::vector<std::string> splitArgs(std::string_view text) {
    std::vector<std::string> out;
    std::string token;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
            if (!token.empty()) out.push_back(std::move(token));
            token.clear();
        } else {
            token += c;
        }
    }
    if (!token.empty()) out.push_back(std::move(token));
    return out;
}

namespace {

bool namesQuickPlayMultiplayer(const nlohmann::json& rule) {
    if (!rule.is_object()) return false;
    auto features = rule.find("features");
    return features != rule.end() && features->is_object() && features->contains("is_quick_play_multiplayer");
}

} // namespace

bool supportsQuickPlayMultiplayer(const nlohmann::json& gameArguments) {
    if (!gameArguments.is_array()) return false;
    for (const auto& element : gameArguments) {
        if (!element.is_object()) continue;
        auto rules = element.find("rules");
        if (rules == element.end() || rules->is_null()) continue;
        if (rules->is_array() || rules->is_object()) {
            for (const auto& rule : *rules)
                if (namesQuickPlayMultiplayer(rule)) return true;
        } else if (namesQuickPlayMultiplayer(*rules)) {
            return true;
        }
    }
    return false;
}

} // namespace mc
