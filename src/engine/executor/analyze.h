// ANALYZE: the statistics the planner reads (row estimate, key samples,
// distinct counts), committed in a transaction of their own.
#pragma once

#include "engine/state/executor.h"
#include "types/error.h"

#include <string_view>

namespace zok {

Result<void> analyze(Executor& ex, std::string_view schema);

}  // namespace zok
