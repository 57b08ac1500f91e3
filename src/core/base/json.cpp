/*
 * Parses JSON behind a nesting check and offers small helpers for reading and changing the result.
 * Both parse functions scan the raw text first, so input nested too deeply never reaches the
 * library's parser; one then reports failure by an empty result, the other by throwing.
 */
#include "core/base/json.h"

namespace mc::jsonutil {

namespace {

// The parser's text without its "last read" excerpt of the input.
std::string withoutExcerpt(const Value::exception& e) {
    std::string text = e.what();
    if (auto cut = text.find("; last read:"); cut != std::string::npos) text.erase(cut);
    return text;
}

} // namespace

// Brackets inside strings don't count, and an escaped quote doesn't end a string. With maxDepth 2,
// "[[1]]" passes and a third open bracket returns true. Malformed text is left for the parser to
// reject.
bool nestsDeeperThan(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > maxDepth) return true;
            break;
        case ']':
        case '}':
            // Stopping at 0 keeps stray closing brackets from buying extra depth for later ones.
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return false;
}

std::optional<Value> tryParse(std::string_view text, std::string* error, int maxDepth) {
    if (nestsDeeperThan(text, maxDepth)) {
        if (error) *error = "nesting deeper than " + std::to_string(maxDepth) + " levels";
        return std::nullopt;
    }
    try {
        return Value::parse(text);
    } catch (const Value::exception& e) {
        if (error) *error = withoutExcerpt(e);
        return std::nullopt;
    }
}

Value parse(std::string_view text, int maxDepth) {
    if (nestsDeeperThan(text, maxDepth))
        throw ParseError("Слишком глубокая вложенность данных JSON",
                         "nesting deeper than " + std::to_string(maxDepth) + " levels");
    try {
        return Value::parse(text);
    } catch (const Value::parse_error& e) {
        // Caught ahead of the base class because only this type carries the byte position.
        throw ParseError("Повреждённые данные JSON", withoutExcerpt(e), e.byte);
    } catch (const Value::exception& e) {
        throw ParseError("Повреждённые данные JSON", withoutExcerpt(e));
    }
}

// A null value counts as missing. The pointer leads into v and is good only while that element
// stays in place.
const Value* find(const Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return nullptr;
    return &*it;
}

void throwFormatError(std::string_view key) {
    throw FormatError("Неверный формат данных: поле «" + std::string(key) + "»");
}

void setOrErase(Value& obj, std::string_view key, const std::string& text) {
    // Anything that isn't an object is replaced, its old value lost, even when the text is empty.
    if (!obj.is_object()) obj = Value::object();
    if (text.empty()) obj.erase(std::string(key));
    else obj[std::string(key)] = text;
}

} // namespace mc::jsonutil
