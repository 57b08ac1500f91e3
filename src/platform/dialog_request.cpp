/*
 * Prepares file filters for display and cuts wildcard lists into single patterns, returning new
 * strings.
 */
#include "platform/dialog_request.h"

namespace mc::platform {

std::vector<std::string> splitPatterns(std::string_view pattern) {
    std::vector<std::string> out;
    while (!pattern.empty()) {
        const auto semi = pattern.find(';');
        // Without a ";" semi is npos, and substr then takes the whole rest.
        auto one = pattern.substr(0, semi);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
        if (!one.empty()) out.emplace_back(one);
        if (semi == std::string_view::npos) break;
        // Never past the end: after "*.png;" the view is empty and the loop ends.
        pattern.remove_prefix(semi + 1);
    }
    return out;
}

std::vector<FileFilter> displayFilters(const std::vector<FileFilter>& filters) {
    std::vector<FileFilter> out;
    // A list such as "*.png;*.jpg" stays whole here; the argv builders pass it to splitPatterns.
    for (const auto& f : filters) out.push_back({f.name + " (" + f.pattern + ")", f.pattern});
    // "*.*" would hide names without a dot here; "*" is every file
    out.push_back({"Все файлы (*.*)", "*"});
    return out;
}

} // namespace mc::platform
