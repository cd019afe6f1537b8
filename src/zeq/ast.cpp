/*
 * Copies, moves, destroys and prints filter trees, and renders literals, clauses and select items
 * as text. The copy constructor, the destructor and the filter printer each walk the tree with a
 * work list on the heap instead of recursion, so a filter nested thousands deep costs memory, not
 * stack. Copying and destroying both find children through child_slots, while the printer visits
 * the node kinds itself. The debug_text overloads at the end are thin entry points: each starts an
 * empty string and hands it to an append helper, and these helpers call one another to build
 * nested text in one buffer.
 */
#include "types/overloaded.h"
#include "zeq/ast.h"

#include "types/value.h"
#include "zeq/unicode.h"

#include <memory>

namespace zok {

namespace {

// A node has at most two children (left before right).
constexpr int kMaxChildren = 2;

using ChildSlots = Box<FilterExpr>* [kMaxChildren];

// The child slots of a node, filled or empty; returns how many it has.
int child_slots(FilterExpr::Node& node, ChildSlots& out) {
  // The variant index is cast straight to FilterKind, so the enumerators must stay in the order of
  // the variant's alternatives. A node kind that gains children needs a case here: under the
  // default it would count as a leaf, and the copy constructor and destructor would pass over its
  // children.
  switch (static_cast<FilterKind>(node.index())) {
    case FilterKind::And: {
      auto& n = std::get<FilterExpr::And>(node);
      out[0] = &n.left;
      out[1] = &n.right;
      return 2;
    }
    case FilterKind::Or: {
      auto& n = std::get<FilterExpr::Or>(node);
      out[0] = &n.left;
      out[1] = &n.right;
      return 2;
    }
    case FilterKind::Not:
      out[0] = &std::get<FilterExpr::Not>(node).inner;
      return 1;
    // The slot is counted even when the filter is absent, so callers must test each slot before
    // following it.
    case FilterKind::Exists:
      out[0] = &std::get<FilterExpr::Exists>(node).filter;
      return 1;
    default:
      return 0;
  }
}

// Looks at the contents of the slots, not at the kind: an And with both slots empty has no
// children by this test.
bool has_children(FilterExpr::Node& node) {
  ChildSlots slots;
  const int n = child_slots(node, slots);
  for (int i = 0; i < n; ++i) {
    if (*slots[i]) return true;
  }
  return false;
}

// A copy of the node with its child slots left empty.
FilterExpr::Node shallow_copy(const FilterExpr::Node& node) {
  // Leaves are copied whole. For the inner kinds the result keeps the same alternative as the
  // source, which lets the copy constructor match the slots of the two nodes by position.
  return std::visit(
      Overloaded{
          [](const FilterExpr::Clause& n) -> FilterExpr::Node { return n; },
          [](const FilterExpr::And&) -> FilterExpr::Node { return FilterExpr::And{}; },
          [](const FilterExpr::Or&) -> FilterExpr::Node { return FilterExpr::Or{}; },
          [](const FilterExpr::Not&) -> FilterExpr::Node { return FilterExpr::Not{}; },
          [](const FilterExpr::Exists& n) -> FilterExpr::Node {
            return FilterExpr::Exists{n.schema, {}};
          },
          [](const FilterExpr::Match& n) -> FilterExpr::Node { return n; },
          [](const FilterExpr::Knn& n) -> FilterExpr::Node { return n; },
      },
      node);
}

}  // namespace

// Copies node by node from a work list, so the depth of the tree never
// reaches the call stack.
FilterExpr::FilterExpr(const FilterExpr& other) : node(shallow_copy(other.node)) {
  // A source child and the slot in the new tree that will own its copy. The slot pointers stay
  // valid while the list grows, because each copied node sits in its own heap allocation and the
  // root is the object under construction.
  struct Job {
    const FilterExpr* from;
    Box<FilterExpr>* to;
  };
  std::vector<Job> jobs;
  auto schedule_children = [&jobs](const FilterExpr& from, FilterExpr& to) {
    ChildSlots src;
    ChildSlots dst;
    // The cast only lets child_slots serve const trees too; the source is read through these
    // pointers and never changed.
    const int n = child_slots(const_cast<Node&>(from.node), src);
    // The count is not needed again, since the shallow copy has the same kind and so the same
    // number of slots.
    child_slots(to.node, dst);
    for (int i = 0; i < n; ++i) {
      if (*src[i]) jobs.push_back({src[i]->get(), dst[i]});
    }
  };
  // For And(A, Not(B)) this queues A and Not. Not is popped first, its empty copy goes into the
  // right slot and B is queued; then B and A follow. The order does not matter, as each job fills
  // its own slot.
  schedule_children(other, *this);
  while (!jobs.empty()) {
    // Taken by value, because schedule_children pushes onto the same vector and may move its
    // storage.
    const Job job = jobs.back();
    jobs.pop_back();
    auto made = std::make_unique<FilterExpr>(shallow_copy(job.from->node));
    // Bound before the pointer is moved into its slot; the node itself stays at the same address,
    // so the reference remains good for queuing its children.
    FilterExpr& target = *made;
    job.to->reset(std::move(made));
    schedule_children(*job.from, target);
  }
}

// The full copy is made before anything of the old tree is given up. If copying throws, this
// object is unchanged, and `other` may be a node inside this very tree.
FilterExpr& FilterExpr::operator=(const FilterExpr& other) {
  if (this != &other) {
    FilterExpr copy(other);
    *this = std::move(copy);
  }
  return *this;
}

FilterExpr& FilterExpr::operator=(FilterExpr&& other) noexcept {
  if (this != &other) {
    // Take the content first: `other` may be a child that the assignment
    // below destroys.
    Node taken = std::move(other.node);
    // Replacing the old content frees its children here, each through ~FilterExpr, so a deep old
    // tree is still taken apart by a work list.
    node = std::move(taken);
  }
  return *this;
}

// Detaches the children onto a work list and frees each node only once its
// own children are detached, so no destructor call nests in another.
FilterExpr::~FilterExpr() {
  ChildSlots slots;
  int n = child_slots(node, slots);
  bool deep = false;
  for (int i = 0; i < n; ++i) {
    // Deep means that some child has a child of its own. And(A, B) is not deep and needs no list;
    // And(Not(A), B) is.
    if (*slots[i] && has_children((*slots[i])->node)) deep = true;
  }
  if (!deep) return;  // the members' destructors go one level down only
  std::vector<std::unique_ptr<FilterExpr>> pending;
  for (int i = 0; i < n; ++i) {
    if (*slots[i]) pending.push_back(slots[i]->release());
  }
  while (!pending.empty()) {
    // Owned by the loop body, so the node is freed at the end of each pass. By then its slots have
    // been released, and its own destructor finds nothing deep and returns at once.
    std::unique_ptr<FilterExpr> expr = std::move(pending.back());
    pending.pop_back();
    n = child_slots(expr->node, slots);
    for (int i = 0; i < n; ++i) {
      if (*slots[i]) pending.push_back(slots[i]->release());
    }
  }
}

// A single white space character anywhere is enough, at the start or end too: "red car" and "red "
// are phrases, "red" and the empty string are not. The loop relies on next_code_point moving `pos`
// forward.
bool query_is_phrase(std::string_view query) {
  std::size_t pos = 0;
  while (pos < query.size()) {
    if (is_white_space(next_code_point(query, pos))) return true;
  }
  return false;
}

// Selects by index because the three kinds hold the same string type, which std::get by type could
// not tell apart; LiteralKind must therefore follow the order of the alternatives. Calling this on
// a literal without text, such as an Integer, reaches the default and throws
// std::bad_variant_access.
const std::string& Literal::str() const {
  switch (kind()) {
    case LiteralKind::Ident:
      return std::get<static_cast<std::size_t>(LiteralKind::Ident)>(v);
    case LiteralKind::Param:
      return std::get<static_cast<std::size_t>(LiteralKind::Param)>(v);
    default:
      return std::get<static_cast<std::size_t>(LiteralKind::Text)>(v);
  }
}

// Looks through one alias only: an aliased AggSum answers AggSum, but an alias of an alias would
// answer Aliased. The alias must hold a field, as it is followed without a test.
ProjectionKind ProjectionItem::item_kind() const {
  if (const auto* a = std::get_if<Aliased>(&node)) return a->field->kind();
  return kind();
}

std::string_view cmp_op_symbol(CmpOp op) {
  switch (op) {
    case CmpOp::Eq: return "=";
    case CmpOp::NotEq: return "!=";
    case CmpOp::Lt: return "<";
    case CmpOp::Gt: return ">";
    case CmpOp::LtEq: return "<=";
    case CmpOp::GtEq: return ">=";
  }
  // Reached only by a value that no case names; the switch has no default, so compilers can warn
  // about an unhandled operator.
  return "=";
}

// ---- Debug texts ----

namespace {

std::string_view cmp_op_name(CmpOp op) {
  switch (op) {
    case CmpOp::Eq: return "Eq";
    case CmpOp::NotEq: return "NotEq";
    case CmpOp::Lt: return "Lt";
    case CmpOp::Gt: return "Gt";
    case CmpOp::LtEq: return "LtEq";
    case CmpOp::GtEq: return "GtEq";
  }
  return "Eq";
}

void append_text_list(std::string& out, const std::vector<std::string>& texts) {
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    quoted_text_into(texts[i], out);
  }
  out.push_back(']');
}

// The kind is part of the text, so a Text, an Ident and a Param with the same content still print
// differently.
void append_literal(std::string& out, const Literal& lit) {
  switch (lit.kind()) {
    case LiteralKind::Text:
      out += "Text(";
      quoted_text_into(lit.str(), out);
      out += ')';
      return;
    case LiteralKind::Integer:
      out += "Integer(" + std::to_string(lit.as_integer()) + ')';
      return;
    case LiteralKind::Float:
      out += "Float(" + f64_debug_text(lit.as_float()) + ')';
      return;
    case LiteralKind::Ident:
      out += "Ident(";
      quoted_text_into(lit.str(), out);
      out += ')';
      return;
    case LiteralKind::Param:
      out += "Param(";
      quoted_text_into(lit.str(), out);
      out += ')';
      return;
    case LiteralKind::Bool:
      out += lit.as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case LiteralKind::Null:
      out += "Null";
      return;
    case LiteralKind::Vector: {
      out += "Vector([";
      const auto& values = lit.as_vector();
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        // Elements use the f32 form, unlike a Float literal, which uses the f64 form.
        out += f32_debug_text(values[i]);
      }
      out += "])";
      return;
    }
  }
}

void append_clause(std::string& out, const FilterClause& c) {
  out += "FilterClause { field: ";
  quoted_text_into(c.field, out);
  out += ", op: ";
  out += cmp_op_name(c.op);
  out += ", value: ";
  append_literal(out, c.value);
  out += " }";
}

// An explicit work list of nodes to print and fixed texts to append between
// them, so a deep tree does not deepen the call stack.
struct PrintTask {
  const FilterExpr* expr = nullptr;  // print this node, or else
  // A view, so the text must outlive the list; append_filter pushes string literals only.
  std::string_view text;             // append this text
};

void append_filter(std::string& out, const FilterExpr& root) {
  std::vector<PrintTask> tasks;
  tasks.push_back({&root, {}});
  while (!tasks.empty()) {
    // Copied before the pop, since the visitor below pushes onto the same vector.
    const PrintTask task = tasks.back();
    tasks.pop_back();
    // An empty child slot also ends up here, with an empty text, and adds nothing: an And with no
    // children prints "And(, )".
    if (task.expr == nullptr) {
      out += task.text;
      continue;
    }
    std::visit(
        Overloaded{
            [&](const FilterExpr::Clause& n) {
              out += "Clause(";
              append_clause(out, n.clause);
              out += ')';
            },
            [&](const FilterExpr::And& n) {
              out += "And(";
              // Pushed in reverse, because the last task pushed runs first: left, ", ", right,
              // ")". A left child that is itself an And pushes its tasks on top and finishes
              // before the comma is printed.
              tasks.push_back({nullptr, ")"});
              tasks.push_back({n.right.get(), {}});
              tasks.push_back({nullptr, ", "});
              tasks.push_back({n.left.get(), {}});
            },
            [&](const FilterExpr::Or& n) {
              out += "Or(";
              tasks.push_back({nullptr, ")"});
              tasks.push_back({n.right.get(), {}});
              tasks.push_back({nullptr, ", "});
              tasks.push_back({n.left.get(), {}});
            },
            [&](const FilterExpr::Not& n) {
              out += "Not(";
              tasks.push_back({nullptr, ")"});
              tasks.push_back({n.inner.get(), {}});
            },
            [&](const FilterExpr::Exists& n) {
              out += "Exists { schema: ";
              quoted_text_into(n.schema, out);
              out += ", filter: ";
              // Tested here so that an absent filter prints None rather than a blank. Only the
              // filled form defers its closing text, which must wait until the loop has printed
              // the filter.
              if (n.filter) {
                out += "Some(";
                tasks.push_back({nullptr, ") }"});
                tasks.push_back({n.filter.get(), {}});
              } else {
                out += "None }";
              }
            },
            [&](const FilterExpr::Match& n) {
              out += "Match { field: ";
              quoted_text_into(n.field, out);
              out += ", query: ";
              quoted_text_into(n.query, out);
              out += n.phrase ? ", phrase: true" : ", phrase: false";
              // Only the parameter form has this field, so the two forms
              // never share a text.
              if (n.param) {
                out += ", param: ";
                quoted_text_into(*n.param, out);
              }
              out += " }";
            },
            [&](const FilterExpr::Knn& n) {
              out += "Knn { field: ";
              quoted_text_into(n.field, out);
              out += ", query: ";
              append_literal(out, n.query);
              out += ", metric: ";
              quoted_text_into(n.metric, out);
              out += " }";
            },
        },
        task.expr->node);
  }
}

void append_field_record(std::string& out, std::string_view name, const std::string& field) {
  out += name;
  out += " { field: ";
  quoted_text_into(field, out);
  out += " }";
}

// Declared ahead because append_item and append_item_list call each other for the fields of a
// Shape.
void append_item(std::string& out, const ProjectionItem& item);

void append_item_list(std::string& out, const std::vector<ProjectionItem>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    append_item(out, items[i]);
  }
  out.push_back(']');
}

// Select items nest only through blocks and the one-level alias and window
// wrappers, whose depth the parser bounds.
void append_item(std::string& out, const ProjectionItem& item) {
  using P = ProjectionItem;
  // Every alternative needs its own lambda, so a new item kind without one fails to compile
  // instead of printing nothing.
  std::visit(Overloaded{
                 [&](const P::Simple& n) {
                   out += "Simple(";
                   quoted_text_into(n.field, out);
                   out += ')';
                 },
                 [&](const P::Linked& n) {
                   out += "Linked { table: ";
                   quoted_text_into(n.table, out);
                   out += ", field: ";
                   quoted_text_into(n.field, out);
                   out += " }";
                 },
                 [&](const P::LinkedMulti& n) {
                   out += "LinkedMulti { table: ";
                   quoted_text_into(n.table, out);
                   out += ", fields: ";
                   append_text_list(out, n.fields);
                   out += " }";
                 },
                 [&](const P::LinkedPath& n) {
                   out += "LinkedPath { path: ";
                   append_text_list(out, n.path);
                   out += ", field: ";
                   quoted_text_into(n.field, out);
                   out += " }";
                 },
                 [&](const P::Shape& n) {
                   out += "Shape { table: ";
                   quoted_text_into(n.table, out);
                   out += ", fields: ";
                   append_item_list(out, n.fields);
                   out += " }";
                 },
                 [&](const P::AggCount& n) { append_field_record(out, "AggCount", n.field); },
                 [&](const P::AggSum& n) { append_field_record(out, "AggSum", n.field); },
                 [&](const P::AggAvg& n) { append_field_record(out, "AggAvg", n.field); },
                 [&](const P::AggMax& n) { append_field_record(out, "AggMax", n.field); },
                 [&](const P::AggMin& n) { append_field_record(out, "AggMin", n.field); },
                 [&](const P::WindowAgg& n) {
                   out += "WindowAgg { agg: ";
                   // Followed without a test, as is the field of an alias below: both wrappers
                   // must be filled before they are printed.
                   append_item(out, *n.agg);
                   out += ", partition_by: ";
                   quoted_text_into(n.partition_by, out);
                   out += " }";
                 },
                 [&](const P::Aliased& n) {
                   out += "Aliased { field: ";
                   append_item(out, *n.field);
                   out += ", alias: ";
                   quoted_text_into(n.alias, out);
                   out += " }";
                 },
             },
             item.node);
}

}  // namespace

std::string debug_text(CmpOp op) { return std::string(cmp_op_name(op)); }

std::string debug_text(const Literal& literal) {
  std::string out;
  append_literal(out, literal);
  return out;
}

std::string debug_text(const FilterClause& clause) {
  std::string out;
  append_clause(out, clause);
  return out;
}

std::string debug_text(const FilterExpr& expr) {
  std::string out;
  append_filter(out, expr);
  return out;
}

// The Some wrapper keeps a present filter apart from an absent one, in the same style as the
// filter inside Exists.
std::string debug_text(const std::optional<FilterExpr>& expr) {
  if (!expr) return "None";
  std::string out = "Some(";
  append_filter(out, *expr);
  out += ')';
  return out;
}

std::string debug_text(const ProjectionItem& item) {
  std::string out;
  append_item(out, item);
  return out;
}

std::string debug_text(const std::vector<ProjectionItem>& items) {
  std::string out;
  append_item_list(out, items);
  return out;
}

std::string debug_text(const std::vector<std::string>& texts) {
  std::string out;
  append_text_list(out, texts);
  return out;
}

// A limit of 0 prints "Some(0)", distinct from no limit at all, which prints "None".
std::string debug_text(const std::optional<uint32_t>& limit) {
  if (!limit) return "None";
  return "Some(" + std::to_string(*limit) + ')';
}

// Gives the quoted text alone, without the "Text(" wrapper that a Literal holding the same string
// gets.
std::string debug_text(std::string_view text) {
  std::string out;
  quoted_text_into(text, out);
  return out;
}

}  // namespace zok
