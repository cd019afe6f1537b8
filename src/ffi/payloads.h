// The JSON payloads of the bulk insert and the sales batch, checked whole
// before the engine sees them: structure first, in a fixed order with one
// message per defect, then every row against the record format (whose
// encoder treats a value it cannot store as a broken invariant). Nothing is
// written for a payload that fails any check.
#pragma once

#include "types/value.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zok {

struct InsertPayload {
  std::vector<Row> rows;
  bool defer_secondary = false;
};

// An array of row objects, or {"rows": [...], "deferSecondary": bool}
// ("deferSecondary" other than a boolean counts as false).
std::expected<InsertPayload, std::string> parse_insert_payload(std::string_view text);

struct SalesPayload {
  std::vector<std::pair<int64_t, int64_t>> stock;  // (product_id, new_stock), in payload order
  std::vector<Row> sales;
};

// {"stock": [[product_id, new_stock], ...], "sales": [row objects]}; both
// numbers of a stock entry must be integers within the signed 64-bit range.
std::expected<SalesPayload, std::string> parse_sales_payload(std::string_view text);

}  // namespace zok
