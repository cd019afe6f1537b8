/*
 * Reuses a stored answer where a select depends on one schema and the bound parameters alone, and
 * runs the select otherwise. select_cached first asks select_bypasses_cache, then builds the text
 * key and looks it up; on a miss it runs the select and stores a small enough answer under the
 * schema's name. The bypass test and the key belong together: a clause that the key does not spell
 * out has to be one that bypasses.
 */
#include "engine/select/select_cache.h"

#include "engine/select/execute_select.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace zok {

namespace {

// An Exists counts wherever it stands below And, Or and Not, and the first one found ends the
// walk. For Not(And(a, Exists)) the list holds the Not, then the And, then both sides; the right
// side is popped first and gives true.
bool filter_has_exists(const FilterExpr& filter) {
  // A work list: filter trees may be as deep as the parser allows.
  std::vector<const FilterExpr*> todo{&filter};
  while (!todo.empty()) {
    const FilterExpr* f = todo.back();
    todo.pop_back();
    switch (f->kind()) {
      case FilterKind::Exists:
        return true;
      case FilterKind::And: {
        const auto& n = std::get<FilterExpr::And>(f->node);
        todo.push_back(&*n.left);
        todo.push_back(&*n.right);
        break;
      }
      case FilterKind::Or: {
        const auto& n = std::get<FilterExpr::Or>(f->node);
        todo.push_back(&*n.left);
        todo.push_back(&*n.right);
        break;
      }
      case FilterKind::Not:
        todo.push_back(&*std::get<FilterExpr::Not>(f->node).inner);
        break;
      default:
        break;
    }
  }
  return false;
}

// An alias or window item reads whatever its inner item reads, so the walk goes down into it; a
// linked item under two aliases is still found.
bool item_reads_other_schemas(const ProjectionItem& item) {
  std::vector<const ProjectionItem*> todo{&item};
  while (!todo.empty()) {
    const ProjectionItem* i = todo.back();
    todo.pop_back();
    switch (i->kind()) {
      case ProjectionKind::Linked:
      case ProjectionKind::LinkedMulti:
      case ProjectionKind::LinkedPath:
      case ProjectionKind::Shape:
        return true;
      case ProjectionKind::Aliased:
        todo.push_back(&*std::get<ProjectionItem::Aliased>(i->node).field);
        break;
      case ProjectionKind::WindowAgg:
        todo.push_back(&*std::get<ProjectionItem::WindowAgg>(i->node).agg);
        break;
      default:
        break;
    }
  }
  return false;
}

// Sorts pointers to the entries, so no value is copied. Without parameters the text is {}.
void params_text_into(const NameMap<Value>& params, std::string& out) {
  std::vector<const std::pair<const std::string, Value>*> sorted;
  sorted.reserve(params.size());
  for (const auto& entry : params) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out += '{';
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += ", ";
    quoted_text_into(sorted[i]->first, out);
    out += ": ";
    value_debug_text_into(sorted[i]->second, out);
  }
  out += '}';
}

// An answer that is not Rows counts as 0, which would pass the size limit; select_cached therefore
// tests for Rows as well.
std::size_t result_row_count(const StatementResult& result) {
  const auto* rows = std::get_if<StatementResult::Rows>(&result.v);
  return rows ? rows->rows.size() : 0;
}

}  // namespace

// DISTINCT, joins, GROUP BY and HAVING have no part in the key, which works only because
// select_bypasses_cache turns such selects away. A new clause that changes the answer needs a
// place in one of the two, or different selects would share an entry.
std::string select_cache_key(const SelectStatement& select, const NameMap<Value>& params) {
  std::string key = "sel:";
  key += select.schema;
  key += ':';
  key += debug_text(select.projection);
  key += ':';
  key += debug_text(select.filter);
  key += ':';
  key += debug_text(select.order_by);
  key += ':';
  key += debug_text(select.limit);
  key += ':';
  params_text_into(params, key);
  return key;
}

bool select_bypasses_cache(const Executor& ex, const SelectStatement& select) {
  if (select.distinct || !select.joins.empty() || !select.group_by.empty() || select.having) return true;
  if (ex.session.current_tx) return true;
  if (ex.cte_rows.contains(select.schema)) return true;
  if (select.filter && filter_has_exists(*select.filter)) return true;
  return std::any_of(select.projection.begin(), select.projection.end(), item_reads_other_schemas);
}

StatementResult select_cached(const Executor& ex, SelectStatement select) {
  if (!ex.result_cache_enabled || select_bypasses_cache(ex, select)) return execute_select(ex, std::move(select));
  std::string key = select_cache_key(select, ex.session.params);
  if (std::optional<StatementResult> hit = ex.select_cache.lock()->lookup(key)) return std::move(*hit);

  // The statement is moved into execute_select, so the schema name is copied out first.
  std::string schema = select.schema;
  StatementResult result = execute_select(ex, std::move(select));
  if (std::holds_alternative<StatementResult::Rows>(result.v) && result_row_count(result) <= kSelectCacheMaxRows) {
    ex.select_cache.lock()->store(schema, key, result);
  }
  return result;
}

void set_result_cache_enabled(Executor& ex, bool enabled) {
  ex.result_cache_enabled = enabled;
  if (!enabled) clear_query_caches(ex);
}

}  // namespace zok
