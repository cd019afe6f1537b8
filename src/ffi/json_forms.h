// The JSON forms at the boundary: the one mapping between Value and JSON,
// the result array, the error answer, parameter objects, and the text handed
// to the host. Pure conversions: no lock, no database.
#pragma once

#include "engine/catalog/model.h"
#include "engine/result/result.h"
#include "json/json_value.h"
#include "types/value.h"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zok {

std::string base64_encode(std::string_view bytes);

JsonValue value_to_json(const Value& value);
JsonValue vector_to_json(std::span<const float> vector);
Value json_to_value(const JsonValue& json);

JsonValue row_to_json_array(const std::vector<std::string>& columns, const ResultRow& row);
JsonValue rows_to_json(const std::vector<std::string>& columns, const std::vector<ResultRow>& rows);
JsonValue statement_result_to_json(const StatementResult& result);
JsonValue results_to_json(const std::vector<StatementResult>& results);

// Schemas as zok_schema_info shows them: fields, indexes (name, fields,
// root page, unique only), mode and name.
JsonValue field_defs_to_json(const std::vector<FieldDef>& fields);
JsonValue index_defs_to_json(const std::vector<IndexDef>& indexes);
JsonValue schema_to_json(const TableSchema& schema);
JsonValue schemas_to_json(const std::vector<TableSchema>& schemas);

// The parameters of a run: one Value per member of a JSON object; otherwise
// the reader's error text or "params_json must be object".
std::expected<NameMap<Value>, std::string> parse_params_json(std::string_view text);

// The scripts of a batch, every element checked before any runs: the
// reader's error text, "scripts_json must be a JSON array of strings" or
// "each script must be a string".
std::expected<std::vector<std::string>, std::string> parse_scripts_json(std::string_view text);

// A newly allocated NUL-terminated text the host releases with zok_free_str.
char* json_to_c_string(JsonValue value);
char* error_json(std::string_view message);

// A C text argument decoded as UTF-8, every invalid sequence replaced by
// U+FFFD.
std::string decode_c_text(const char* text);

}  // namespace zok
