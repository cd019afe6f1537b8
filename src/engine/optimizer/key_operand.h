// The value an index key is built from for one comparison of a filter.
//
// An index holds encode_key of the stored values, and keys of different kinds
// do not order together (an Int64 5 and a Float64 5.0 have different bytes),
// while the filter compares loosely across kinds. A relational schema stores
// only its declared type in a field, so the operand is first converted to
// that type exactly as the filter compares it, and only where the result is
// sound: for Eq and NotEq every value the comparison treats as equal has the
// one key; for a range every value it accepts lies on the right side of the
// key. Every other pairing gives none, and the planner then offers no index
// candidate for the comparison (the sequential scan or another conjunct
// serves it).
//
// A dynamic schema declares no types, and neither is a relational field
// outside its declaration: there the operand's own value is the key, and a
// value stored under another kind (5 against 5.0) is found only by a scan.
#pragma once

#include "engine/catalog/model.h"
#include "types/value.h"
#include "zeq/ast.h"

#include <optional>
#include <string_view>

namespace zok {

std::optional<Value> index_key_operand(const TableSchema& schema, std::string_view field, CmpOp op,
                                       Value operand);

// The declared type of `field` in a relational schema, else none.
std::optional<FieldTypeTag> declared_field_type(const TableSchema& schema, std::string_view field);

}  // namespace zok
