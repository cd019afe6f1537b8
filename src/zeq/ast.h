// The syntax tree of ZEQ: what the parser produces and planning, select and
// statement execution read. Plain data: every value owns its texts, lists and
// boxed children, nothing points back or across, and every type copies deeply.
//
// Filter trees can be as deep as a script is long (a chain of "not", or an
// and/or chain, which the parser nests to the left), so FilterExpr copies and
// destroys itself with an explicit work list instead of recursion, and its
// debug text is built the same way.
//
// Some types have a canonical debug text. The plan, select and aggregate
// caches build their keys from it, so it is fixed byte for byte: equal values
// give equal texts, different values different texts.
#pragma once

#include "types/field_spec.h"
#include "zeq/box.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zok {

enum class CmpOp : uint8_t { Eq, NotEq, Lt, Gt, LtEq, GtEq };

// "=", "!=", "<", ">", "<=", ">=".
std::string_view cmp_op_symbol(CmpOp op);

enum class LiteralKind : uint8_t { Text, Integer, Float, Ident, Param, Bool, Null, Vector };

// An operand as written in the script.
struct Literal {
  // Alternative index == LiteralKind.
  using Storage = std::variant<std::string, int64_t, double, std::string, std::string, bool,
                               std::monostate, std::vector<float>>;
  Storage v{std::in_place_index<static_cast<std::size_t>(LiteralKind::Null)>};

  static Literal text(std::string s) { return make<LiteralKind::Text>(std::move(s)); }
  static Literal integer(int64_t n) { return make<LiteralKind::Integer>(n); }
  static Literal floating(double d) { return make<LiteralKind::Float>(d); }
  static Literal ident(std::string s) { return make<LiteralKind::Ident>(std::move(s)); }
  // The name without "$".
  static Literal param(std::string name) { return make<LiteralKind::Param>(std::move(name)); }
  static Literal boolean(bool b) { return make<LiteralKind::Bool>(b); }
  static Literal null() { return Literal{}; }
  static Literal vector(std::vector<float> f) { return make<LiteralKind::Vector>(std::move(f)); }

  LiteralKind kind() const { return static_cast<LiteralKind>(v.index()); }
  // The text of a Text, Ident or Param literal.
  const std::string& str() const;
  int64_t as_integer() const { return std::get<static_cast<std::size_t>(LiteralKind::Integer)>(v); }
  double as_float() const { return std::get<static_cast<std::size_t>(LiteralKind::Float)>(v); }
  bool as_bool() const { return std::get<static_cast<std::size_t>(LiteralKind::Bool)>(v); }
  const std::vector<float>& as_vector() const {
    return std::get<static_cast<std::size_t>(LiteralKind::Vector)>(v);
  }

  friend bool operator==(const Literal&, const Literal&) = default;

 private:
  template <LiteralKind K, typename T>
  static Literal make(T&& x) {
    Literal lit;
    lit.v.emplace<static_cast<std::size_t>(K)>(std::forward<T>(x));
    return lit;
  }
};

// One comparison; also the element type of a schema's check constraints.
struct FilterClause {
  std::string field;  // a field, a dotted path, or an aggregate key such as "count(*)"
  CmpOp op = CmpOp::Eq;
  Literal value;
  friend bool operator==(const FilterClause&, const FilterClause&) = default;
};

enum class FilterKind : uint8_t { Clause, And, Or, Not, Exists, Match, Knn };

struct FilterExpr {
  struct Clause {
    FilterClause clause;
  };
  struct And {
    Box<FilterExpr> left;
    Box<FilterExpr> right;
  };
  struct Or {
    Box<FilterExpr> left;
    Box<FilterExpr> right;
  };
  struct Not {
    Box<FilterExpr> inner;
  };
  struct Exists {
    std::string schema;
    Box<FilterExpr> filter;  // empty when no sub-filter was written
  };
  // A full-text condition. Either `query` holds the query as written, or
  // `param` names the parameter whose bound text is the query when the
  // statement runs (then `query` is empty and `phrase` is decided from the
  // bound text by `query_is_phrase`).
  struct Match {
    std::string field;
    std::string query;
    bool phrase = false;
    std::optional<std::string> param;
  };
  struct Knn {
    std::string field;
    Literal query;  // a Param or a Vector
    std::string metric = "cosine";
  };

  // Alternative index == FilterKind.
  using Node = std::variant<Clause, And, Or, Not, Exists, Match, Knn>;
  Node node;

  explicit FilterExpr(Node n) : node(std::move(n)) {}
  FilterExpr(const FilterExpr& other);
  FilterExpr(FilterExpr&& other) noexcept = default;
  FilterExpr& operator=(const FilterExpr& other);
  // Safe also when `other` lies inside this tree.
  FilterExpr& operator=(FilterExpr&& other) noexcept;
  ~FilterExpr();

  static FilterExpr clause(FilterClause c) { return FilterExpr(Clause{std::move(c)}); }
  static FilterExpr make_and(FilterExpr left, FilterExpr right) {
    return FilterExpr(And{Box<FilterExpr>(std::move(left)), Box<FilterExpr>(std::move(right))});
  }
  static FilterExpr make_or(FilterExpr left, FilterExpr right) {
    return FilterExpr(Or{Box<FilterExpr>(std::move(left)), Box<FilterExpr>(std::move(right))});
  }
  static FilterExpr make_not(FilterExpr inner) {
    return FilterExpr(Not{Box<FilterExpr>(std::move(inner))});
  }
  static FilterExpr exists(std::string schema, std::optional<FilterExpr> filter) {
    Exists e{std::move(schema), {}};
    if (filter) e.filter = Box<FilterExpr>(std::move(*filter));
    return FilterExpr(std::move(e));
  }
  static FilterExpr match(std::string field, std::string query, bool phrase) {
    return FilterExpr(Match{std::move(field), std::move(query), phrase, std::nullopt});
  }
  static FilterExpr match_param(std::string field, std::string param) {
    return FilterExpr(Match{std::move(field), {}, false, std::move(param)});
  }
  static FilterExpr knn(std::string field, Literal query, std::string metric) {
    return FilterExpr(Knn{std::move(field), std::move(query), std::move(metric)});
  }

  FilterKind kind() const { return static_cast<FilterKind>(node.index()); }
};

// Whether a full-text query text is matched as a phrase: it holds at least
// one Unicode white-space character.
bool query_is_phrase(std::string_view query);

enum class ProjectionKind : uint8_t {
  Simple, Linked, LinkedMulti, LinkedPath, Shape, AggCount, AggSum, AggAvg, AggMax, AggMin,
  WindowAgg, Aliased,
};

// One select item.
struct ProjectionItem {
  struct Simple {
    std::string field;
    friend bool operator==(const Simple&, const Simple&) = default;
  };
  struct Linked {
    std::string table;
    std::string field;
    friend bool operator==(const Linked&, const Linked&) = default;
  };
  struct LinkedMulti {
    std::string table;
    std::vector<std::string> fields;
    friend bool operator==(const LinkedMulti&, const LinkedMulti&) = default;
  };
  // `path` holds the table and then every link; `field` is the last name.
  struct LinkedPath {
    std::vector<std::string> path;
    std::string field;
    friend bool operator==(const LinkedPath&, const LinkedPath&) = default;
  };
  struct Shape {
    std::string table;
    std::vector<ProjectionItem> fields;
    friend bool operator==(const Shape&, const Shape&) = default;
  };
  struct AggCount {
    std::string field;  // "*" for all rows
    friend bool operator==(const AggCount&, const AggCount&) = default;
  };
  struct AggSum {
    std::string field;
    friend bool operator==(const AggSum&, const AggSum&) = default;
  };
  struct AggAvg {
    std::string field;
    friend bool operator==(const AggAvg&, const AggAvg&) = default;
  };
  struct AggMax {
    std::string field;
    friend bool operator==(const AggMax&, const AggMax&) = default;
  };
  struct AggMin {
    std::string field;
    friend bool operator==(const AggMin&, const AggMin&) = default;
  };
  struct WindowAgg {
    Box<ProjectionItem> agg;
    std::string partition_by;
    friend bool operator==(const WindowAgg& a, const WindowAgg& b) {
      return *a.agg == *b.agg && a.partition_by == b.partition_by;
    }
  };
  struct Aliased {
    Box<ProjectionItem> field;
    std::string alias;
    friend bool operator==(const Aliased& a, const Aliased& b) {
      return *a.field == *b.field && a.alias == b.alias;
    }
  };

  // Alternative index == ProjectionKind.
  using Node = std::variant<Simple, Linked, LinkedMulti, LinkedPath, Shape, AggCount, AggSum,
                            AggAvg, AggMax, AggMin, WindowAgg, Aliased>;
  Node node;

  ProjectionKind kind() const { return static_cast<ProjectionKind>(node.index()); }
  // The kind of the item, looking through one Aliased.
  ProjectionKind item_kind() const;

  static ProjectionItem simple(std::string field) { return {Simple{std::move(field)}}; }
  static ProjectionItem aliased(ProjectionItem item, std::string alias) {
    return {Aliased{Box<ProjectionItem>(std::move(item)), std::move(alias)}};
  }
  static ProjectionItem window(ProjectionItem agg, std::string partition_by) {
    return {WindowAgg{Box<ProjectionItem>(std::move(agg)), std::move(partition_by)}};
  }

  friend bool operator==(const ProjectionItem&, const ProjectionItem&) = default;
};

// One «join T on .left = T.right».
struct JoinClause {
  std::string table;
  std::string left_field;
  std::string right_field;
  friend bool operator==(const JoinClause&, const JoinClause&) = default;
};

// One «field = value» line of insert, upsert and update.
struct Assignment {
  std::string field;
  Literal value;
  friend bool operator==(const Assignment&, const Assignment&) = default;
};

struct SelectStatement {
  std::string schema;  // a schema, or a common table expression of an enclosing with
  std::vector<ProjectionItem> projection;  // empty: all fields
  std::vector<JoinClause> joins;
  std::vector<std::string> group_by;
  std::vector<std::string> order_by;  // a leading "-" marks a descending key
  std::optional<FilterExpr> filter;
  std::optional<FilterExpr> having;
  std::optional<uint32_t> limit;
  bool distinct = false;
};

enum class StatementKind : uint8_t {
  Select, Insert, Upsert, CreateSchema, CreateIndex, With, DropSchema, Update, Delete, Print,
  Begin, Commit, Abort, Checkpoint, Vacuum, Gc, Backup, Explain,
};

struct Statement {
  struct Insert {
    std::string schema;
    std::vector<Assignment> assignments;
  };
  // Written «insert or update».
  struct Upsert {
    std::string schema;
    std::vector<Assignment> assignments;
  };
  struct CreateSchema {
    std::string name;
    std::vector<FieldSpec> fields;
    std::vector<FilterClause> checks;
    std::optional<std::string> key_field;  // the «index by» field
  };
  struct CreateIndex {
    std::string schema;
    std::vector<std::string> fields;
    std::vector<std::string> include;  // carried in each entry for index-only scans
    std::string metric = "cosine";
    uint32_t dim = 0;
    bool unique = false;
    bool fts = false;
    bool vector = false;
  };
  struct With {
    std::string name;
    Box<Statement> cte;   // the select that defines `name`
    Box<Statement> body;  // the statement that uses it
  };
  struct DropSchema {
    std::string name;
  };
  struct Update {
    std::string schema;
    std::vector<Assignment> assignments;
    FilterExpr filter;
  };
  struct Delete {
    std::string schema;
    FilterExpr filter;
  };
  struct Print {
    std::vector<std::string> words;
    bool printf = false;  // the «print f» form
  };
  struct Begin {};
  struct Commit {};
  struct Abort {};
  struct Checkpoint {};
  struct Vacuum {
    bool full = false;
  };
  struct Gc {};
  struct Backup {
    std::string path;
  };
  struct Explain {
    Box<Statement> statement;
  };

  // Alternative index == StatementKind.
  using Node = std::variant<SelectStatement, Insert, Upsert, CreateSchema, CreateIndex, With,
                            DropSchema, Update, Delete, Print, Begin, Commit, Abort, Checkpoint,
                            Vacuum, Gc, Backup, Explain>;
  Node node;

  StatementKind kind() const { return static_cast<StatementKind>(node.index()); }
};

// Canonical debug texts.
std::string debug_text(CmpOp op);                                  // Gt
std::string debug_text(const Literal& literal);                    // Integer(5)
std::string debug_text(const FilterClause& clause);                // FilterClause { ... }
std::string debug_text(const FilterExpr& expr);                    // Clause(...), And(.., ..)
std::string debug_text(const std::optional<FilterExpr>& expr);     // None / Some(...)
std::string debug_text(const ProjectionItem& item);                // AggCount { field: "*" }
std::string debug_text(const std::vector<ProjectionItem>& items);  // [..., ...]
std::string debug_text(const std::vector<std::string>& texts);     // ["a", "-b"]
std::string debug_text(const std::optional<uint32_t>& limit);      // None / Some(10)
std::string debug_text(std::string_view text);                     // "quoted"

// The texts EXPLAIN prints; not parseable, several forms leave parts out.
std::string format_filter_expr(const FilterExpr& expr);
std::string format_projection_item(const ProjectionItem& item);
// A clause's value as format_filter_expr shows it.
std::string format_literal(const Literal& literal);

}  // namespace zok
