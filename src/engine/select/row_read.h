// Reading one record as a whole row: the version the reader sees, with its
// out-of-line values read back, so that comparisons, hashes and copies see
// the stored value and never a chain reference. A record whose version does
// not decode, or whose chains cannot be read, is a read error of that record:
// it reads as absent.
#pragma once

#include "engine/state/executor.h"
#include "types/row_id.h"
#include "types/value.h"

#include <cstdint>
#include <optional>

namespace zok {

bool row_has_toast(const Row& row);
// The row with its Toast values replaced, or none when a chain fails.
std::optional<Row> detoast_or_skip(const Executor& ex, Row row);
std::optional<Row> read_visible_row(const Executor& ex, uint64_t reader, RowId id);

}  // namespace zok
