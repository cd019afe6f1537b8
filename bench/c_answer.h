// Answers of the C interface in benchmarks: taken into a string and freed,
// and a run that must answer with a given part, else the bench stops.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "zok_engine.h"

namespace zok {

inline std::string take(char* answer) {
  if (!answer) std::abort();
  std::string text(answer);
  zok_free_str(answer);
  return text;
}

inline void must(char* answer, const char* part) {
  const std::string text = take(answer);
  if (text.find(part) == std::string::npos) {
    fmt::print(stderr, "unexpected answer: {}\n", text.substr(0, 300));
    std::abort();
  }
}

}  // namespace zok
