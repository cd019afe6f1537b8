// How the planner reads one table: a sequential scan, one index range or
// equality lookup, a union of equality lookups, or a full-text lookup. The
// cost of a path travels beside it; it is not part of the path.
//
// Every member is a plain value, so copying an AccessPath is the deep copy
// (the arms of a BitmapOr included); clone_access_plan names that copy where
// a stored path is handed out.
#pragma once

#include "types/bytes.h"
#include "zeq/ast.h"

#include <string>
#include <variant>
#include <vector>

namespace zok {

struct AccessPath;

enum class AccessKind : uint8_t { SeqScan, IndexScan, BitmapOr, FtsScan };

struct SeqScan {
  friend bool operator==(const SeqScan&, const SeqScan&) = default;
};

// The entries of index `index` that compare to `key` by `op`. `key` is the
// single-field key or, for a composite index, the composite key of the
// values in index-field order. `index_only`: the index alone answers the
// projection.
struct IndexScan {
  CmpOp op = CmpOp::Eq;
  bool index_only = false;
  std::string index;
  Bytes key;
  friend bool operator==(const IndexScan&, const IndexScan&) = default;
};

// The union of its arms' rows; every arm is an Eq IndexScan.
struct BitmapOr {
  std::vector<AccessPath> arms;
  friend bool operator==(const BitmapOr&, const BitmapOr&);
};

// The postings of `terms` in full-text index `index`: any term (`any`), the
// phrase (`phrase`), or else every term.
struct FtsScan {
  bool any = false;
  bool phrase = false;
  std::string index;
  std::vector<std::string> terms;
  friend bool operator==(const FtsScan&, const FtsScan&) = default;
};

struct AccessPath {
  // Alternative index == AccessKind.
  using Node = std::variant<SeqScan, IndexScan, BitmapOr, FtsScan>;
  Node node;

  AccessKind kind() const { return static_cast<AccessKind>(node.index()); }
  friend bool operator==(const AccessPath&, const AccessPath&) = default;
};

inline bool operator==(const BitmapOr& a, const BitmapOr& b) { return a.arms == b.arms; }

// The deep copy: variant and every field.
inline AccessPath clone_access_plan(const AccessPath& path) { return path; }

}  // namespace zok
