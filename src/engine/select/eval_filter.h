// The row test of selects, UPDATE, DELETE and the aggregate executor: a
// filter tree over one row, with Exists as an uncorrelated sub-select over
// another schema read with the caller's reader id.
//
// Evaluation is left to right and short-circuit: the right side of an And
// runs only when the left holds, of an Or only when it fails, so an Exists
// behind a false conjunct never runs. A missing field makes a clause false
// whatever its operator; Match and Knn as in filter_clause.h.
//
// An Exists sees only its own schema's rows, so its value is the same for
// every outer row of one statement. A select passes an ExistsMemo and each
// Exists node then runs at most once per select; UPDATE and DELETE pass none
// and evaluate it per row, since their own writes can change the answer.
// Read errors inside an Exists skip the record; nothing is reported.
#pragma once

#include "engine/state/executor.h"
#include "types/value.h"
#include "zeq/ast.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zok {

// Exists node -> its answer, for the lifetime of one select's filter tree.
using ExistsMemo = std::unordered_map<const FilterExpr::Exists*, bool>;

bool eval_filter(const Executor& ex, const Row& row, const FilterExpr& filter, uint64_t reader,
                 ExistsMemo* memo = nullptr);
bool eval_filter(const Executor& ex, const Row& row, const std::optional<FilterExpr>& filter,
                 uint64_t reader, ExistsMemo* memo = nullptr);

// The top-level fields a filter without Exists reads (the first part of
// each clause's, Match's and Knn's field path), distinct, in tree order; none
// when it holds an Exists. Over a row holding just these fields it gives
// the same answer as over the whole row.
std::optional<std::vector<std::string>> row_local_fields(const FilterExpr& filter);

}  // namespace zok
