// The one-line texts EXPLAIN prints for filters and select items. They are
// for people: several forms leave parts out, and nothing parses them again.
#include "types/overloaded.h"
#include "zeq/ast.h"

#include "types/value.h"

#include <fmt/format.h>

namespace zok {

namespace {

// U+2026, the ellipsis that stands for a block's items.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// The view owns nothing, so a text pushed here must outlive the loop that appends it; the ones
// pushed below are string literals.
struct FormatTask {
  const FilterExpr* expr = nullptr;  // render this node, or else
  std::string_view text;             // append this text
};

}  // namespace

// Text and Ident come out bare, so the text abc and the identifier abc look the same here, unlike
// in the canonical debug text. Only a Param gets a mark, its "$", which the literal itself does
// not store.
std::string format_literal(const Literal& literal) {
  switch (literal.kind()) {
    case LiteralKind::Text:
    case LiteralKind::Ident:
      return literal.str();
    case LiteralKind::Integer:
      return std::to_string(literal.as_integer());
    case LiteralKind::Float:
      return f64_display_text(literal.as_float());
    case LiteralKind::Param:
      return "$" + literal.str();
    case LiteralKind::Bool:
      return literal.as_bool() ? "true" : "false";
    case LiteralKind::Null:
      return "null";
    case LiteralKind::Vector:
      // Only the element count is shown: a vector of three floats gives vec[3].
      return fmt::format("vec[{}]", literal.as_vector().size());
  }
  // Each kind returns above; this covers an index outside the enum, such as that of a valueless
  // variant.
  return {};
}

// Walks the tree with its own stack of tasks, so a very deep filter uses heap memory and not the
// call stack. Each visited node appends what it can at once and pushes the rest as later tasks.
std::string format_filter_expr(const FilterExpr& root) {
  std::string out;
  std::vector<FormatTask> tasks;
  tasks.push_back({&root, {}});
  while (!tasks.empty()) {
    // Taken by value: the visitor below pushes onto the same vector, which may reallocate and
    // would leave a reference dangling.
    const FormatTask task = tasks.back();
    tasks.pop_back();
    if (task.expr == nullptr) {
      out += task.text;
      continue;
    }
    std::visit(Overloaded{
                   [&](const FilterExpr::Clause& n) {
                     out += n.clause.field;
                     out += ' ';
                     out += cmp_op_symbol(n.clause.op);
                     out += ' ';
                     out += format_literal(n.clause.value);
                   },
                   [&](const FilterExpr::And& n) {
                     out += '(';
                     // Pushed in reverse, since the last task pushed is the first one popped. For
                     // a = 1 and b = 2 the output grows as "(", the left side, " AND ", the right
                     // side, ")", giving (a = 1 AND b = 2).
                     tasks.push_back({nullptr, ")"});
                     tasks.push_back({n.right.get(), {}});
                     tasks.push_back({nullptr, " AND "});
                     tasks.push_back({n.left.get(), {}});
                   },
                   [&](const FilterExpr::Or& n) {
                     out += '(';
                     // Same reverse order as for And. Each pair brings its own parentheses, so
                     // nesting stays visible: ((a = 1 AND b = 2) OR c = 3).
                     tasks.push_back({nullptr, ")"});
                     tasks.push_back({n.right.get(), {}});
                     tasks.push_back({nullptr, " OR "});
                     tasks.push_back({n.left.get(), {}});
                   },
                   [&](const FilterExpr::Not& n) {
                     out += "NOT (";
                     tasks.push_back({nullptr, ")"});
                     tasks.push_back({n.inner.get(), {}});
                   },
                   [&](const FilterExpr::Exists& n) {
                     // A sub-filter is left out, so an Exists with one and an Exists without one
                     // print alike.
                     out += "EXISTS ";
                     out += n.schema;
                   },
                   [&](const FilterExpr::Match& n) {
                     out += "match .";
                     out += n.field;
                     out += " against ";
                     // The return leaves only this lambda; the loop goes on with the next task.
                     if (n.param) {
                       out += '$';
                       out += *n.param;
                       return;
                     }
                     const std::string_view quote = n.phrase ? "\"" : "";
                     out += quote;
                     out += n.query;
                     out += quote;
                   },
                   [&](const FilterExpr::Knn& n) {
                     // The query operand is not printed, neither a parameter name nor a vector
                     // size.
                     out += '.';
                     out += n.field;
                     out += " knn metric ";
                     out += n.metric;
                   },
               },
               task.expr->node);
  }
  return out;
}

std::string format_projection_item(const ProjectionItem& item) {
  using P = ProjectionItem;
  // Every lambda returns a std::string by value, because std::visit needs one common result type.
  // A window shows only its partition field and an aliased item only its alias, so neither
  // recurses into the boxed item.
  return std::visit(
      Overloaded{
          [](const P::Simple& n) { return n.field; },
          [](const P::Linked& n) { return n.table + ':' + n.field; },
          [](const P::LinkedMulti& n) {
            // Doubled braces are literal ones in fmt: table t with fields a and b gives t:{a, b}.
            return fmt::format("{}:{{{}}}", n.table, fmt::join(n.fields, ", "));
          },
          [](const P::LinkedPath& n) {
            return fmt::format("{}:{}", fmt::join(n.path, ":"), n.field);
          },
          [](const P::Shape& n) { return fmt::format("{}:{{{}}}", n.table, kEllipsis); },
          [](const P::AggCount& n) { return fmt::format("count({})", n.field); },
          [](const P::AggSum& n) { return fmt::format("sum({})", n.field); },
          [](const P::AggAvg& n) { return fmt::format("avg({})", n.field); },
          [](const P::AggMax& n) { return fmt::format("max({})", n.field); },
          [](const P::AggMin& n) { return fmt::format("min({})", n.field); },
          [](const P::WindowAgg& n) { return fmt::format("window over {}", n.partition_by); },
          [](const P::Aliased& n) { return n.alias; },
      },
      item.node);
}

}  // namespace zok
