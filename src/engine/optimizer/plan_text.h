// The lines EXPLAIN prints for one physical plan: fixed English templates,
// numbers in fixed-point form, framed by a rule of 28 box-drawing characters.
//
//   EXPLAIN
//   ────────────────────────────
//   Index Scan: t.idx_t_age        (or Seq Scan / BitmapOr / Fts Scan lines)
//     predicate: Gt
//     key: 30
//     estimated rows: 1000
//     cost: 106.95
//     join: HashJoin -> u          (one per join step)
//   Filter:                        (with a filter)
//     .age > 30
//   Projection:                    (with projection items)
//     name, age
//   Buffers:
//     estimated: 20
//   ────────────────────────────
#pragma once

#include "engine/optimizer/physical_plan.h"

#include <string>
#include <vector>

namespace zok {

// 28 x U+2500.
extern const std::string kPlanRule;

std::vector<std::string> render_explain(const PhysicalPlan& plan);

// The key an IndexScan line shows: the operand of the plan filter's first
// Eq conjunct as written, else the key bytes as text, as an Int64 key, or
// in hexadecimal.
std::string plan_key_text(const PhysicalPlan& plan, const IndexScan& scan);

}  // namespace zok
