// A Row from a list of (name, value) entries, for writing expected rows inline.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "types/value.h"

namespace zok::test {

inline Row row_of(std::initializer_list<std::pair<std::string, Value>> entries) {
  Row r;
  r.reserve(entries.size());
  for (const auto& [k, v] : entries) r.emplace(k, v);
  return r;
}

}  // namespace zok::test
