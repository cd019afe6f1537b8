#include "engine/executor/direct_ops.h"

#include "engine/executor/script.h"
#include "index/btree.h"
#include "index/paged_read.h"
#include "tx/toast.h"
#include "types/key.h"
#include "types/value_compare.h"
#include "zeq/lexer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace zok {

namespace {

// Words the lexer turns into identifiers although the grammar reads them as
// keywords.
constexpr std::array<std::string_view, 3> kIdentifierKeywords = {"knn", "metric", "vector"};

// The search names, checked in the order the caller gave them.
std::optional<std::string> first_refusal(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (auto refused = search_name_refusal(name)) return refused;
  }
  return std::nullopt;
}

// A stored record's document; none for bytes that do not decode to one,
// which a read skips as the row reader does.
std::optional<Row> decode_stored_row(BytesView record) {
  auto decoded = decode_value(record);
  auto* value = std::get_if<DecodedValue>(&decoded);
  if (value == nullptr) return std::nullopt;
  auto* doc = value->value.get_if<Value::Document>();
  if (doc == nullptr) return std::nullopt;
  return std::move(*doc);
}

StatementResult last_result(std::vector<StatementResult> results) {
  if (results.empty()) return StatementResult{StatementResult::Empty{}};
  return std::move(results.back());
}

// The select of the search with the given projection, run with its
// parameters; an Error is retried once with "*".
template <typename BuildText>
StatementResult run_search(Executor& ex, const std::optional<std::vector<std::string>>& projection,
                           const NameMap<Value>& params, BuildText&& build_text) {
  const std::string first = knn_projection_text(projection);
  StatementResult kept = last_result(run_script_with_params(ex, build_text(first), params));
  if (!std::holds_alternative<StatementResult::Error>(kept.v) || first == "*") return kept;
  return last_result(run_script_with_params(ex, build_text("*"), params));
}

}  // namespace

std::optional<std::string> search_name_refusal(std::string_view name) {
  const std::vector<Token> tokens = lex_script(name);
  bool alone = tokens.size() == 2 && tokens[0].kind == TokenKind::Ident && tokens[0].text == name;
  for (std::string_view word : kIdentifierKeywords) alone = alone && name != word;
  if (alone) return std::nullopt;
  return fmt::format("search name '{}' must be one ZEQ identifier", name);
}

std::string knn_projection_text(const std::optional<std::vector<std::string>>& projection) {
  if (!projection) return std::string(kDefaultSearchProjection);
  std::string out;
  for (std::size_t i = 0; i < projection->size(); ++i) {
    if (i) out += ", ";
    out += (*projection)[i];
  }
  return out;
}

StatementResult knn_search(Executor& ex, std::string_view schema, std::string_view field, std::vector<float> query,
                           uint32_t k, std::optional<std::string_view> metric,
                           const std::optional<std::vector<std::string>>& projection) {
  const std::string_view metric_name = metric.value_or(kDefaultSearchMetric);
  if (auto refused = first_refusal({schema, field, metric_name})) return StatementResult::error(*refused);
  NameMap<Value> params;
  params.emplace("q", Value::vector(std::move(query)));
  const uint32_t limit = k == 0 ? 1 : k;
  return run_search(ex, projection, params, [&](std::string_view shown) {
    return fmt::format("select {} = {}\nfilter .{} knn $q metric {}\nlimit {}", schema, shown, field, metric_name,
                       limit);
  });
}

StatementResult hybrid_search(Executor& ex, std::string_view schema, std::string_view text_field,
                              std::string_view query_text, std::string_view vector_field, std::vector<float> query,
                              uint32_t k, std::optional<std::string_view> metric,
                              const std::optional<std::vector<std::string>>& projection) {
  const std::string_view metric_name = metric.value_or(kDefaultSearchMetric);
  if (auto refused = first_refusal({schema, text_field, vector_field, metric_name})) {
    return StatementResult::error(*refused);
  }
  NameMap<Value> params;
  params.emplace("q", Value::text(std::string(query_text)));
  params.emplace("vec", Value::vector(std::move(query)));
  const uint32_t limit = k == 0 ? 1 : k;
  return run_search(ex, projection, params, [&](std::string_view shown) {
    return fmt::format("select {} = {}\nfilter match .{} against $q and .{} knn $vec metric {}\nlimit {}", schema,
                       shown, text_field, vector_field, metric_name, limit);
  });
}

Result<std::optional<Row>> lookup_eq(const Executor& ex, std::string_view schema_name, std::string_view field,
                                     const Value& value) {
  const TableSchema* schema = find_schema(ex, schema_name);
  if (!schema) return make_error(ErrorKind::NotFound, fmt::format("схема '{}' не найдена", schema_name));
  const IndexDef* def = nullptr;
  for (const IndexDef& candidate : schema->indexes) {
    if (!candidate.fields.empty() && candidate.fields.front() == field) {
      def = &candidate;
      break;
    }
  }
  if (!def) return make_error(ErrorKind::NotFound, fmt::format("нет индекса по полю '{}' в схеме '{}'", field, schema_name));

  const std::string key = encode_key(value);
  std::vector<RowId> candidates;
  const BTree* tree = nullptr;
  if (const SchemaIndexes* trees = schema_trees(ex, schema_name)) {
    if (auto it = trees->find(def->name); it != trees->end()) tree = &it->second.tree;
  }
  if (tree) {
    candidates = lookup_row_ids(*tree, key);
    // A clean tree on its pages may hold entries not loaded into memory;
    // never wait for a busy pool: no candidates then.
    if (candidates.empty() && tree->page_backed && tree->dirty.empty()) {
      if (auto pool = ex.tx_manager->try_lock_pool()) {
        if (auto paged = lookup_eq_paged(**pool, tree->root, key)) candidates = std::move(*paged);
      }
    }
  }

  const uint64_t reader = reader_id(ex);
  std::optional<Row> found;
  for (RowId rid : candidates) {
    // The record's bytes are copied under the pool mutex and decoded after
    // it is released: readers on other threads share that mutex, and the
    // decode is the longest part of a lookup.
    auto record = ex.tx_manager->read_record(reader, rid.page, rid.slot);
    if (!record || !*record) continue;
    std::optional<Row> decoded = decode_stored_row(**record);
    if (!decoded) continue;
    // Values stored out of line are read back before they are compared or
    // answered: a reference is never equal to the text it stands for.
    Row full = std::move(*decoded);
    const bool has_toast =
        std::any_of(full.begin(), full.end(), [](const auto& field) { return field.second.tag() == ValueTag::Toast; });
    if (has_toast) {
      auto pool = ex.tx_manager->lock_pool();
      ZOK_TRY(full, detoast_row(*pool, std::move(full)));
    }
    auto it = full.find(field);
    if (it != full.end() && values_equal_loose(it->second, value)) {
      found = std::move(full);
      break;
    }
  }
  return found;
}

}  // namespace zok
