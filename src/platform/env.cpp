/*
 * Wraps getenv, setenv and unsetenv; a read returns its own copy, which later changes to the
 * environment cannot alter.
 */
#include "platform/env.h"

#include <cstdlib>

namespace zok {

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void unset_env(const char* name) { ::unsetenv(name); }

}  // namespace zok
