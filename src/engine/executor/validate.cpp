/*
 * Decides whether a row may be stored, answering with a message for the rule it breaks or with
 * nothing when it passes. validate_row drives the rest: it checks fields against the schema, has
 * entries_refusal test the tree entries, then looks for stored rows with the same unique keys and
 * last applies the checks. A unique index with a tree is searched through that tree; without one,
 * the heap chain is walked and its rows decoded. Both routes ask read_key_holder about a version
 * before it counts as a conflict. Nothing is written here.
 */
#include "engine/executor/validate.h"

#include "index/btree.h"
#include "storage/page.h"
#include "tx/toast.h"
#include "types/key.h"
#include "types/value_compare.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unordered_set>

namespace zok {

namespace {

// Tags must match exactly, with no widening: an Int64 value is refused for a Float64 field. Null
// passes for every declared type, so a required field that is present but Null is accepted by
// validate_row.
bool kind_accepted(const Value& value, FieldTypeTag type) {
  switch (value.tag()) {
    case ValueTag::Null: return true;
    case ValueTag::Bool: return type == FieldTypeTag::Bool;
    case ValueTag::Int64: return type == FieldTypeTag::Int64;
    case ValueTag::Float64: return type == FieldTypeTag::Float64;
    case ValueTag::Text: return type == FieldTypeTag::Text;
    case ValueTag::Blob: return type == FieldTypeTag::Blob;
    case ValueTag::Vector: return type == FieldTypeTag::Vector;
    default: return false;
  }
}

// Every slot of the schema's heap chain, whatever its visibility: the
// sequential unique checks judge each version by read_key_holder. The walk
// stops at a page seen before or one that cannot be read.
std::vector<RowId> heap_slots(TransactionManager& tm, uint32_t first_page) {
  std::vector<RowId> out;
  std::unordered_set<uint32_t> seen;
  // Page 0 ends the chain. Inserting into the seen set inside the condition is what stops a chain
  // that loops back on itself: with links 4, 7, 4 the second insert of 4 fails and the loop ends.
  for (uint32_t page = first_page; page != 0 && seen.insert(page).second;) {
    auto slots = tm.page_slots_and_link(page);
    if (!slots) break;
    for (uint16_t s = 0; s < slots->first; ++s) out.push_back(RowId{page, s});
    page = slots->second;
  }
  return out;
}

// The stored rows that hold their unique keys against `reader`, long values
// read back so that they compare with the new row's inline values.
template <typename Visit>
bool any_key_holder(Executor& ex, const TableSchema& schema, uint64_t reader, std::optional<RowId> excluded,
                    Visit&& visit) {
  TransactionManager& tm = *ex.tx_manager;
  for (RowId rid : heap_slots(tm, schema.first_data_page)) {
    // The excluded version is passed over before it is read, so a row checked with its own id here
    // cannot clash with itself.
    if (excluded && *excluded == rid) continue;
    auto bytes = tm.read_key_holder(reader, rid.page, rid.slot);
    if (!bytes || !*bytes) continue;
    auto decoded = decode_value(**bytes);
    auto* value = std::get_if<DecodedValue>(&decoded);
    if (!value) continue;
    auto* doc = value->value.get_if<Value::Document>();
    if (!doc) continue;
    // Restoring long values comes before the visit because the callbacks compare whole values or
    // the keys built from them.
    Row stored = detoast_row_locked(tm, std::move(*doc));
    if (visit(stored)) return true;
  }
  return false;
}

// Eq and NotEq are settled by loose equality alone. The other operators need an ordering, and a
// pair that has none fails the check. For a value of 5 against a literal 5 the order is
// equivalent, so LtEq and GtEq pass while Lt and Gt fail.
bool check_passes(const Value& v, const CheckDef& check) {
  switch (check.op) {
    case CheckOp::Eq: return values_equal_loose(v, check.value);
    case CheckOp::NotEq: return !values_equal_loose(v, check.value);
    default: break;
  }
  auto order = compare_value_literal(v, check.value);
  if (!order) return false;
  switch (check.op) {
    case CheckOp::Lt: return *order == std::weak_ordering::less;
    case CheckOp::Gt: return *order == std::weak_ordering::greater;
    case CheckOp::LtEq: return *order != std::weak_ordering::greater;
    case CheckOp::GtEq: return *order != std::weak_ordering::less;
    default: return false;
  }
}

}  // namespace

std::string unique_violation_message(const IndexDef& index) {
  if (index.fields.size() == 1) return fmt::format("нарушено unique-ограничение поля '{}'", index.fields.front());
  return fmt::format("нарушено unique-ограничение индекса ({})", fmt::join(index.fields, ", "));
}

std::optional<std::string> entries_refusal(const Executor& ex, std::string_view schema,
                                           const RowTreeEntries& entries) {
  const SchemaIndexes* trees = schema_trees(ex, schema);
  for (const auto& [name, list] : entries) {
    const IndexTree* tree = nullptr;
    if (trees) {
      if (auto it = trees->find(name); it != trees->end()) tree = &it->second;
    }
    for (const RowEntry& entry : list) {
      // Size is tested before the descent, and it applies even when no tree is found for the name;
      // the descent needs a tree.
      if (!entry_fits(entry.key.size(), entry.payload.size())) {
        return entry_too_large_message(entry.key.size(), entry.payload.size());
      }
      if (tree && find_leaf(tree->tree, entry.key) == kNoNode) return std::string(kTreeNodeMissing);
    }
  }
  return std::nullopt;
}

std::optional<std::string> validate_row(Executor& ex, std::string_view schema_name, const Row& row,
                                        uint64_t reader, std::optional<RowId> excluded,
                                        const RowTreeEntries* entries) {
  const TableSchema* found = find_schema(ex, schema_name);
  // A schema that is not found gives no refusal, so the answer alone does not prove that the
  // schema exists.
  if (!found) return std::nullopt;
  // A copy, so the loops below do not depend on the catalog's own object while ex is handed to
  // other calls.
  const TableSchema schema = *found;
  const bool relational = schema.mode == SchemaMode::Relational;

  // Declared types, required fields and references bind relational schemas alone; unique indexes
  // and checks further down apply in either case.
  if (relational) {
    for (const FieldDef& field : schema.fields) {
      auto it = row.find(field.name);
      if (it == row.end()) {
        if (field.required) return fmt::format("поле '{}' обязательно", field.name);
        continue;
      }
      if (!kind_accepted(it->second, field.type.tag)) return fmt::format("поле '{}' имеет неверный тип", field.name);
      if (field.references) {
        const IndexTree* target = find_key_index(ex, *field.references);
        // The value is encoded as a key and looked up in the target's key index. When
        // find_key_index gives no tree, this step is passed over.
        if (target && !leaf_entries_for_key(target->tree, encode_key(it->second))) {
          return fmt::format("reference '{}' -> '{}' не найдена", field.name, *field.references);
        }
      }
    }
  }

  // Every entry must fit before anything is written.
  RowTreeEntries computed;
  // The computed entries live outside this block because the pointer is aimed at them and is still
  // read after it.
  if (!entries) {
    auto made = row_tree_entries(ex, schema_name, row);
    if (!made) return made.error().message;
    computed = std::move(*made);
    entries = &computed;
  }
  // Comes ahead of the unique checks, so a row that is both too large and a duplicate gets the
  // size message.
  if (auto refused = entries_refusal(ex, schema_name, *entries)) return refused;

  TransactionManager& tm = *ex.tx_manager;
  const SchemaIndexes* trees = schema_trees(ex, schema_name);
  for (const IndexDef& index : schema.indexes) {
    if (!index.unique) continue;
    const Bytes key = index_key_of_row(index.fields, row);
    const IndexTree* tree = nullptr;
    if (trees) {
      if (auto it = trees->find(index.name); it != trees->end()) tree = &it->second;
    }
    if (tree) {
      for (const IndexEntry& entry : btree_lookup_eq(tree->tree, key)) {
        if (excluded && *excluded == entry.row) continue;
        // An entry in the tree is not yet a conflict: the version it points to must still hold the
        // key for this reader. With entries at slots 0 and 1 and slot 0 excluded, slot 1 alone
        // decides.
        auto held = tm.read_key_holder(reader, entry.row.page, entry.row.slot);
        if (held && *held) return unique_violation_message(index);
      }
    } else if (any_key_holder(ex, schema, reader, excluded,
                              [&](const Row& stored) { return index_key_of_row(index.fields, stored) == key; })) {
      return unique_violation_message(index);
    }
  }

  if (relational) {
    for (const FieldDef& field : schema.fields) {
      if (!field.unique) continue;
      auto it = row.find(field.name);
      if (it == row.end()) continue;
      bool covered = false;
      for (const IndexDef& index : schema.indexes) {
        // A unique index on exactly this field has already been checked above, so a second heap
        // walk is spared. An index on two fields does not count, as it lets one of them repeat.
        if (index.unique && index.fields.size() == 1 && index.fields.front() == field.name) covered = true;
      }
      if (covered) continue;
      const Value& value = it->second;
      if (any_key_holder(ex, schema, reader, excluded, [&](const Row& stored) {
            auto s = stored.find(field.name);
            return s != stored.end() && value_eq(s->second, value);
          })) {
        return fmt::format("нарушено unique-ограничение поля '{}'", field.name);
      }
    }
  }

  for (const CheckDef& check : schema.checks) {
    auto it = row.find(check.field);
    // A check needs its field: a row without it is refused even where the field is not required.
    if (it == row.end()) return fmt::format("нарушено check-ограничение: поле '{}' отсутствует", check.field);
    if (!check_passes(it->second, check)) return fmt::format("нарушено check-ограничение на поле '{}'", check.field);
  }
  return std::nullopt;
}

}  // namespace zok
