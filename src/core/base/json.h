#pragma once
// The one way into and out of JSON values: parsing of outside and on-disk
// text (with a nesting limit), lenient reads (anything unusable reads as the
// default), strict reads (a present value of the wrong kind is an error),
// set-or-erase, and numbers checked against their target type's range.
// Named jsonutil, not json: mc::json would hide the usual
// "using nlohmann::json;" inside namespace mc.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace mc::jsonutil {

using Value = nlohmann::json;

// Deeper input is refused before it is parsed: time and memory stay linear
// in its length and the parser's recursion stays shallow.
inline constexpr int kMaxDepth = 256;

// Malformed or too deeply nested JSON. what() is the Russian text for the
// user; detail() says what the parser found (English, for the log).
// The detail never quotes the input (it could hold a secret); position() is
// the byte where the parser stopped, 0 when unknown.
class ParseError : public std::runtime_error {
public:
    ParseError(const std::string& userText, std::string detail, std::size_t position = 0)
        : std::runtime_error(userText), detailText(std::move(detail)), at(position) {}
    const std::string& detail() const { return detailText; }
    std::size_t position() const { return at; }

private:
    std::string detailText;
    std::size_t at;
};

// A present value of the wrong kind in a strict read. what() is Russian.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses text from a file or the network. Throws ParseError
// ("Повреждённые данные JSON" / "Слишком глубокая вложенность данных JSON").
Value parse(std::string_view text, int maxDepth = kMaxDepth);
// The same, without throwing: nullopt for malformed or too deep input; the
// English reason goes to *error when given.
std::optional<Value> tryParse(std::string_view text, std::string* error = nullptr, int maxDepth = kMaxDepth);
// True when arrays and objects nest deeper than maxDepth (strings skipped).
bool nestsDeeperThan(std::string_view text, int maxDepth);

// The value under key, or null when v is not an object, the key is missing or
// holds JSON null.
const Value* find(const Value& v, std::string_view key);

// ---- numbers

// A JSON number as T when T can hold it: integers exactly, finite floats cut
// toward zero for integral T; anything out of T's range, NaN, infinity and
// non-numbers give nullopt. Never a float-to-integer cast out of range.
template <class T>
    requires std::is_arithmetic_v<T> && (!std::same_as<T, bool>)
std::optional<T> number(const Value& v) {
    using L = std::numeric_limits<T>;
    if constexpr (std::is_integral_v<T>) {
        if (v.is_number_unsigned()) {
            const std::uint64_t u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(L::max())) return std::nullopt;
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            const std::int64_t i = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(L::max())) return std::nullopt;
            } else {
                if (i < static_cast<std::int64_t>(L::min()) || i > static_cast<std::int64_t>(L::max()))
                    return std::nullopt;
            }
            return static_cast<T>(i);
        }
        if (v.is_number_float()) {
            const double d = std::trunc(v.get<double>());
            if (!std::isfinite(d)) return std::nullopt;
            // 2^63 and 2^64 are exact doubles; the comparisons hold at the edges.
            if (d < static_cast<double>(L::min()) || d >= std::ldexp(1.0, L::digits)) return std::nullopt;
            return static_cast<T>(d);
        }
        return std::nullopt;
    } else {
        if (!v.is_number()) return std::nullopt;
        const double d = v.get<double>();
        if (!std::isfinite(d) || d > static_cast<double>(L::max()) || d < static_cast<double>(L::lowest()))
            return std::nullopt;
        return static_cast<T>(d);
    }
}

// The same, but only for whole values: 7 and 7.0 are 7, 7.5 is nullopt (an id
// or a byte count with a fraction is not one).
template <class T>
    requires std::is_integral_v<T> && (!std::same_as<T, bool>)
std::optional<T> wholeNumber(const Value& v) {
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    }
    return number<T>(v);
}

// ---- lenient reads: missing, null, wrong kind or out of range -> def

template <class T>
T get(const Value& obj, std::string_view key, T def) {
    const Value* v = find(obj, key);
    if (!v) return def;
    if constexpr (std::same_as<T, bool>) {
        return v->is_boolean() ? v->get<bool>() : def;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return number<T>(*v).value_or(def);
    } else if constexpr (std::same_as<T, std::string>) {
        return v->is_string() ? v->get<std::string>() : def;
    } else {
        static_assert(std::same_as<T, Value>, "get: string, bool, number or Value");
        return *v;
    }
}

inline std::string get(const Value& obj, std::string_view key, const char* def) {
    return get<std::string>(obj, key, std::string(def));
}

// ---- nlohmann's value(), range-checked: missing -> def; a value of another
// kind, or a number T cannot hold, throws nlohmann's type_error (as value()
// does for another kind), never a float-to-integer cast out of range.

template <class T>
    requires std::is_arithmetic_v<T> && (!std::same_as<T, bool>)
T value(const Value& obj, std::string_view key, T def) {
    if (!obj.is_object()) return obj.value(std::string(key), def);  // nlohmann's own error
    auto it = obj.find(key);
    if (it == obj.end()) return def;
    if (auto n = number<T>(*it)) return *n;
    throw Value::type_error::create(302, "\"" + std::string(key) + "\" must be a number in range, but is " +
                                             std::string(it->type_name()) + (it->is_number() ? " out of range" : ""),
                                    &*it);
}

// ---- strict reads: missing or null -> def; present but unusable -> FormatError

template <class T>
T getStrict(const Value& obj, std::string_view key, T def);

// Present and usable, else FormatError.
template <class T>
T require(const Value& obj, std::string_view key);

[[noreturn]] void throwFormatError(std::string_view key);

template <class T>
T getStrict(const Value& obj, std::string_view key, T def) {
    if (!obj.is_object()) throwFormatError(key);
    const Value* v = find(obj, key);
    if (!v) return def;
    if constexpr (std::same_as<T, bool>) {
        if (v->is_boolean()) return v->get<bool>();
    } else if constexpr (std::is_arithmetic_v<T>) {
        if (auto n = number<T>(*v)) return *n;
    } else {
        static_assert(std::same_as<T, std::string>, "getStrict: string, bool or number");
        if (v->is_string()) return v->get<std::string>();
    }
    throwFormatError(key);
}

inline std::string getStrict(const Value& obj, std::string_view key, const char* def) {
    return getStrict<std::string>(obj, key, std::string(def));
}

template <class T>
T require(const Value& obj, std::string_view key) {
    if (!find(obj, key)) throwFormatError(key);
    return getStrict<T>(obj, key, T{});
}

// ---- writing

// Stores the text under key, or removes the key when the text is empty.
void setOrErase(Value& obj, std::string_view key, const std::string& text);

// Stores the number under key, or removes the key when it is 0.
template <class N>
    requires std::is_arithmetic_v<N> && (!std::same_as<N, bool>)
void setOrErase(Value& obj, std::string_view key, N n) {
    if (!obj.is_object()) obj = Value::object();
    if (n == 0) obj.erase(std::string(key));
    else obj[std::string(key)] = n;
}

} // namespace mc::jsonutil
