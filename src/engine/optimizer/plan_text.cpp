/*
 * Lays out one physical plan as the lines of an EXPLAIN answer. render_explain prints the access
 * path through a visitor over its kinds, then the estimates and joins, then the filter and
 * projection if present, and frames the plan with kPlanRule. For an index scan plan_key_text picks
 * the key to show, turning to the filter before the key bytes.
 */
#include "engine/optimizer/plan_text.h"

#include "engine/access/filter_clause.h"
#include "types/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace zok {

namespace {

// In UTF-8 the character takes three bytes, so std::string's fill constructor, which repeats one
// char, could not build this.
std::string rule() {
  std::string out;
  for (int i = 0; i < 28; ++i) out += "\u2500";
  return out;
}

std::string operand_text(const Literal& lit) {
  switch (lit.kind()) {
    case LiteralKind::Text:
    case LiteralKind::Ident: return lit.str();
    case LiteralKind::Integer: return fmt::format("{}", lit.as_integer());
    case LiteralKind::Float: return f64_display_text(lit.as_float());
    case LiteralKind::Param: return "$" + lit.str();
    case LiteralKind::Bool: return lit.as_bool() ? "true" : "false";
    case LiteralKind::Null: return "null";
    // Only the length is shown: a three-element vector prints as vec[3].
    case LiteralKind::Vector: return fmt::format("vec[{}]", lit.as_vector().size());
  }
  return {};
}

// Valid UTF-8 without C0 controls, DEL or C1 controls (U+0080..U+009F,
// encoded C2 80..C2 9F).
bool printable_text(BytesView bytes) {
  // Checked first because the C2 test below relies on it: in valid UTF-8 the byte after C2 is at
  // least 80, so only the upper end needs testing.
  if (!utf8_valid(bytes)) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) <= 0x9F) return false;
  }
  return true;
}

std::string key_bytes_text(BytesView key) {
  if (printable_text(key)) return std::string(key);
  // Eight bytes that are all printable have already been returned as text. Otherwise they are read
  // most significant byte first with the sign bit flipped: 80 00 00 00 00 00 00 1E becomes 30.
  if (key.size() == 8) {
    uint64_t bits = 0;
    for (unsigned char c : key) bits = (bits << 8) | c;
    bits ^= uint64_t{1} << 63;
    int64_t n;
    std::memcpy(&n, &bits, sizeof n);
    return fmt::format("{}", n);
  }
  std::string out = "0x";
  for (unsigned char c : key) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

// Set during dynamic initialization, so static initializers of other translation units must not
// depend on it.
const std::string kPlanRule = rule();

std::string plan_key_text(const PhysicalPlan& plan, const IndexScan& scan) {
  if (plan.filter) {
    const std::vector<FilterClause> conjuncts = and_conjuncts(*plan.filter);
    auto eq = std::find_if(conjuncts.begin(), conjuncts.end(),
                           [](const FilterClause& c) { return c.op == CmpOp::Eq; });
    // The operand is shown as written, so `.age = $n` gives $n and not the bound value.
    if (eq != conjuncts.end()) return operand_text(eq->value);
  }
  return key_bytes_text(scan.key);
}

std::vector<std::string> render_explain(const PhysicalPlan& plan) {
  std::vector<std::string> lines;
  lines.reserve(12 + plan.joins.size());
  lines.push_back("EXPLAIN");
  lines.push_back(kPlanRule);
  std::visit(
      [&](const auto& path) {
        using T = std::decay_t<decltype(path)>;
        if constexpr (std::is_same_v<T, SeqScan>) {
          lines.push_back(fmt::format("Seq Scan: {}", plan.table));
        } else if constexpr (std::is_same_v<T, IndexScan>) {
          lines.push_back(fmt::format("{}: {}.{}", path.index_only ? "Index Only Scan" : "Index Scan",
                                      plan.table, path.index));
          lines.push_back(fmt::format("  predicate: {}", debug_text(path.op)));
          lines.push_back(fmt::format("  key: {}", plan_key_text(plan, path)));
        } else if constexpr (std::is_same_v<T, BitmapOr>) {
          lines.push_back(fmt::format("BitmapOr: {} arms", path.arms.size()));
          for (const AccessPath& arm : path.arms) {
            // Arms of another kind are in the count above but get no line.
            if (const auto* scan = std::get_if<IndexScan>(&arm.node)) {
              lines.push_back(fmt::format("  Index Scan: {}.{}", plan.table, scan->index));
            }
          }
        } else {
          // Takes whatever kind the tests above leave, so a new kind with an `index` member would
          // compile and print as Fts Scan.
          lines.push_back(fmt::format("Fts Scan: {}.{}", plan.table, path.index));
        }
      },
      plan.access.node);
  lines.push_back(fmt::format("  estimated rows: {:.0f}", plan.rows));
  lines.push_back(fmt::format("  cost: {:.2f}", plan.cost));
  for (const JoinStep& step : plan.joins) {
    lines.push_back(fmt::format("  join: {} -> {}", join_strategy_text(step.strategy), step.table));
  }
  if (plan.filter) {
    lines.push_back("Filter:");
    lines.push_back("  " + format_filter_expr(*plan.filter));
  }
  if (plan.projection && !plan.projection->empty()) {
    std::string items;
    for (std::size_t i = 0; i < plan.projection->size(); ++i) {
      if (i) items += ", ";
      items += format_projection_item((*plan.projection)[i]);
    }
    lines.push_back("Projection:");
    lines.push_back("  " + items);
  }
  lines.push_back("Buffers:");
  lines.push_back(fmt::format("  estimated: {:.0f}", std::max(plan.pages, 1.0)));
  lines.push_back(kPlanRule);
  return lines;
}

}  // namespace zok
