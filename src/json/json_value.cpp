/*
 * Sorts a JSON object's members by key and drops repeats, then looks up and inserts by binary
 * search. The searches rely on the order set up at construction, and insertion keeps it by placing
 * a new key where its search stopped.
 */
#include "json/json_value.h"

#include "types/merge_sort.h"

#include <algorithm>

namespace zok {

namespace {

bool key_less(const JsonMember& a, const JsonMember& b) { return a.key < b.key; }

}  // namespace

void sort_json_members(std::vector<JsonMember>& members) {
  const std::size_t n = members.size();
  if (n < 2) return;
  bool sorted = true;
  // Strict comparison, so a repeated key also counts as unsorted and reaches the removal below.
  for (std::size_t i = 1; i < n && sorted; ++i) sorted = members[i - 1].key < members[i].key;
  if (sorted) return;

  stable_merge_sort(members, key_less);

  // Equal keys are adjacent and in input order: keep the last of each run.
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && members[i + 1].key == members[i].key) continue;
    // The check avoids moving a member onto itself, which could empty it. Keys a, a, b: index 0 is
    // skipped, 1 moves to 0, 2 to 1.
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(out), members.end());
}

JsonObject::JsonObject(std::vector<JsonMember> members) : members_(std::move(members)) {
  sort_json_members(members_);
}

const JsonValue* JsonObject::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const JsonMember& m, std::string_view k) { return m.key < k; });
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

JsonValue* JsonObject::find(std::string_view key) {
  return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

JsonValue& JsonObject::insert_or_assign(std::string key, JsonValue value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const JsonMember& m, const std::string& k) { return m.key < k; });
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  // Shifts later members and may reallocate, so pointers from earlier find calls become invalid.
  it = members_.insert(it, JsonMember{std::move(key), std::move(value)});
  return it->value;
}

}  // namespace zok
