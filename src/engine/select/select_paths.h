// Which road a select takes: the entry conditions of each fast path, tested
// in the pipeline's order, and the shaping stage its items choose.
//
// Item kinds look through one alias (an alias of an alias is a kind of its
// own, neither plain nor aggregate). Plain kinds: Simple, the linked kinds
// and Shape; aggregate kinds: count, sum, avg, max, min.
//
// DISTINCT skips every fast path; a limit of 0 counts as a limit; a
// fast path that needs a schema never runs over the rows of a common table
// expression, even when a schema of that name exists.
#pragma once

#include "engine/select/aggregate_state.h"
#include "zeq/ast.h"

#include <vector>

namespace zok {

// Where the select's rows come from.
struct SelectSource {
  bool cte = false;     // the name is a common table expression of the running WITH
  bool schema = false;  // the catalog in effect holds a schema of that name

  bool own_schema() const { return schema && !cte; }
};

bool is_plain_kind(ProjectionKind kind);
bool items_all_plain(const std::vector<ProjectionItem>& items);

// Aggregate hand-off: no join, HAVING, GROUP BY, ORDER BY or limit.
bool aggregate_handoff_applies(const SelectStatement& select, SelectSource source);
// Streamed GROUP BY in index order: no join or HAVING, one group field.
bool index_group_by_applies(const SelectStatement& select, SelectSource source);
// Key-order LIMIT scan: no join, GROUP BY or HAVING, one order key, a
// limit, plain items only.
bool key_order_scan_applies(const SelectStatement& select, SelectSource source);
// Vector-index search: no join, GROUP BY, HAVING or ORDER BY, a Knn clause
// in the filter, plain items only (an aggregate or window item needs every
// row, not the nearest few).
bool vector_search_applies(const SelectStatement& select, SelectSource source);

// The shaping stage of the general path.
enum class SelectShape {
  Window,      // a window item, no GROUP BY
  Grouped,     // GROUP BY (with or without window items)
  MixError,    // a plain item beside an aggregate, no GROUP BY or window
  Aggregates,  // aggregates only, no GROUP BY: one row
  Plain,       // everything else, the empty projection included
};
SelectShape select_shape(const SelectStatement& select);

}  // namespace zok
