// The bulk load and the sales batch on a connection. Each payload is
// checked whole before the engine sees it, so a refused one writes nothing.
#include "engine/database/database.h"
#include "ffi/edge.h"
#include "ffi/json_forms.h"
#include "ffi/payloads.h"
#include "zok_engine.h"

#include <string>
#include <utility>

using namespace zok;

namespace {

char* one_result(const StatementResult& result) {
  JsonArray answer;
  answer.push_back(statement_result_to_json(result));
  return json_to_c_string(JsonValue::array(std::move(answer)));
}

}  // namespace

extern "C" {

ZOK_API char* zok_conn_insert_rows(ZokConnection* conn, const char* schema, const char* rows_json) {
  if (!conn || !schema || !rows_json) return error_json(kNullPointer);
  return at_edge([&] {
    const std::string schema_name = decode_c_text(schema);
    auto payload = parse_insert_payload(decode_c_text(rows_json));
    if (!payload) return error_json(payload.error());
    return one_result(
        insert_rows_on_connection(conn->conn, schema_name, std::move(payload->rows), payload->defer_secondary));
  });
}

ZOK_API char* zok_conn_commit_sales(ZokConnection* conn, const char* payload_json) {
  if (!conn || !payload_json) return error_json(kNullPointer);
  return at_edge([&] {
    auto payload = parse_sales_payload(decode_c_text(payload_json));
    if (!payload) return error_json(payload.error());
    return one_result(commit_sales_on_connection(conn->conn, std::move(payload->stock), std::move(payload->sales)));
  });
}

}  // extern "C"
