// Environment variables. Reading is safe from any thread as long as nobody
// sets or unsets at the same time; only tests change the environment.
#pragma once

#include <optional>
#include <string>

namespace zok {

// The value's bytes, or none when the variable is unset.
std::optional<std::string> get_env(const char* name);
void set_env(const char* name, const std::string& value);
void unset_env(const char* name);

}  // namespace zok
