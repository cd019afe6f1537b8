// The direct operations that spare a host from writing ZEQ.
#include "engine/database/database.h"
#include "engine/database/direct.h"
#include "json/json_reader.h"
#include "ffi/edge.h"
#include "ffi/json_forms.h"
#include "zok_engine.h"

#include <algorithm>
#include <vector>

using namespace zok;

namespace {

inline constexpr std::string_view kNullPointerOrEmptyVector = "null pointer or empty vector";

// Gives the search its own copy of the query. The host's array must hold at least dim readable
// floats, which nothing here can check.
std::vector<float> copy_vector(const float* vector, uint32_t dim) { return std::vector<float>(vector, vector + dim); }

// Null is a legal answer from the host here, meaning that no metric was named, and it travels on
// as an empty optional. Text that is present gets the same decoding as every other name.
std::optional<std::string> optional_text(const char* text) {
  if (!text) return std::nullopt;
  return decode_c_text(text);
}

// Wraps the single result in an array, so that a direct call answers in the same shape as a script
// of one statement, for example [{"error":"..."}].
char* one_result(const StatementResult& result) {
  JsonArray answer;
  answer.push_back(statement_result_to_json(result));
  return json_to_c_string(JsonValue::array(std::move(answer)));
}

// The found row as one bare object, keys sorted.
char* row_answer(const Row& row) {
  std::vector<JsonMember> members;
  members.reserve(row.size());
  for (const auto& [name, value] : row) members.push_back(JsonMember{name, value_to_json(value)});
  return json_to_c_string(JsonValue::object(JsonObject(std::move(members))));
}

}  // namespace

extern "C" {

ZOK_API char* zok_knn(ZokDatabase* db, const char* schema, const char* field, const float* vector, uint32_t dim,
                      uint32_t k, const char* metric) {
  // The metric is left out of this check because it may be null. A dim of 0 is refused with the
  // same text as a null pointer, while k is passed on as it came.
  if (!db || !schema || !field || !vector || dim == 0) return error_json(kNullPointerOrEmptyVector);
  return at_edge([&] {
    const std::string schema_name = decode_c_text(schema);
    const std::string field_name = decode_c_text(field);
    const std::optional<std::string> metric_name = optional_text(metric);
    // Refused before the lock: nothing of such a text may run.
    for (const std::string* name : {&schema_name, &field_name}) {
      // The first refused name ends the call, and its reason becomes the answer. The loop goes
      // over pointers, so the decoded names are not copied again.
      if (auto refused = search_name_refusal(*name)) return error_json(*refused);
    }
    // Tested apart from the loop, since there may be no metric to test.
    if (metric_name) {
      if (auto refused = search_name_refusal(*metric_name)) return error_json(*refused);
    }
    return one_result(
        knn_search_locked(*db->shared, schema_name, field_name, copy_vector(vector, dim), k, metric_name));
  });
}

ZOK_API char* zok_hybrid_search(ZokDatabase* db, const char* schema, const char* text_field, const char* query_text,
                                const char* vector_field, const float* vector, uint32_t dim, uint32_t k,
                                const char* metric) {
  // As in zok_knn, only the metric may be null; both field names, the query text and the vector
  // are required.
  if (!db || !schema || !text_field || !query_text || !vector_field || !vector || dim == 0) {
    return error_json(kNullPointerOrEmptyVector);
  }
  return at_edge([&] {
    const std::string schema_name = decode_c_text(schema);
    const std::string text_name = decode_c_text(text_field);
    const std::string vector_name = decode_c_text(vector_field);
    const std::optional<std::string> metric_name = optional_text(metric);
    for (const std::string* name : {&schema_name, &text_name, &vector_name}) {
      if (auto refused = search_name_refusal(*name)) return error_json(*refused);
    }
    if (metric_name) {
      if (auto refused = search_name_refusal(*metric_name)) return error_json(*refused);
    }
    // The query text is decoded but not put through search_name_refusal: it is content to search
    // for, not a name.
    return one_result(hybrid_search_locked(*db->shared, schema_name, text_name, decode_c_text(query_text),
                                           vector_name, copy_vector(vector, dim), k, metric_name));
  });
}

// A value that does not parse is the reader's error, never looked up as
// something else.
ZOK_API char* zok_lookup_eq(ZokDatabase* db, const char* schema, const char* field, const char* value_json) {
  if (!db || !schema || !field || !value_json) return error_json(kNullPointer);
  return at_edge([&] {
    const std::string schema_name = decode_c_text(schema);
    const std::string field_name = decode_c_text(field);
    // The value is JSON text, so a string must arrive with its quotes: "abc" in quotes is a
    // string, a bare abc is a reader's error.
    auto json = read_json(decode_c_text(value_json));
    if (!json) return error_json(json.error().message);
    auto found = lookup_eq_read_locked(*db->shared, schema_name, field_name, json_to_value(*json));
    if (!found) return error_json(found.error().message);
    // The host can tell three outcomes apart by shape: an array holding an error object for a
    // failure, a bare null for no match, and a bare object for the row found.
    if (!*found) return json_to_c_string(JsonValue::null());
    return row_answer(**found);
  });
}

ZOK_API char* zok_schema_info(ZokDatabase* db) {
  if (!db) return error_json(kNullPointer);
  return at_edge([&] {
    std::vector<TableSchema> schemas;
    {
      // The guard lives only to the end of this inner block. The schemas are gathered under the
      // lock, and the sorting and the JSON writing then run without holding it.
      auto executor = db->shared->executor_lock.lock();
      for (const auto& [name, schema] : (*executor)->committed_catalog) schemas.push_back(schema);
    }
    // The catalog map has no order of its own; by name, so that a host sees
    // the same text for the same catalog.
    std::sort(schemas.begin(), schemas.end(),
              [](const TableSchema& a, const TableSchema& b) { return a.name < b.name; });
    return json_to_c_string(schemas_to_json(schemas));
  });
}

}  // extern "C"
