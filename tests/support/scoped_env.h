/*
 * The constructor copies the variable's old value before changing it, and the destructor writes
 * that copy back, so scopes nested on one name must end in reverse order.
 */
#pragma once
// Sets (or, given nothing, unsets) an environment variable for a scope and
// restores it.

#include <stdlib.h>

#include <optional>
#include <string>

namespace mc::test {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // Lets a null pointer mean unset, where building a std::string from it would be undefined.
    ScopedEnv(const char* name, const char* value)
        : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, std::optional<std::string>(value)) {}
    ~ScopedEnv() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name's text must outlive the object.
    const char* name_;
    std::optional<std::string> saved_;
};

} // namespace mc::test
