#include "engine/executor/analyze.h"

#include <fmt/format.h>

namespace zok {

Result<void> analyze(Executor& ex, std::string_view schema) {
  if (!find_schema(ex, schema)) {
    return std::unexpected(EngineError{ErrorKind::NotFound, fmt::format("схема '{}' не найдена", schema)});
  }
  return std::unexpected(EngineError{ErrorKind::Other, "analyze: not supported yet"});
}

}  // namespace zok
