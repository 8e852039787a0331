/*
 * Overrides one environment variable for a scope. The constructor saves any old value, then sets
 * the variable or, for a null value, unsets it; the destructor puts the old value back or unsets
 * it.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vorne::testing {

// Sets or clears an environment variable for one scope.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~EnvironmentVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    // The name pointer is stored, not copied, so its text must outlive the object.
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace vorne::testing
