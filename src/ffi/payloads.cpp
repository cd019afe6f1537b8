/*
 * Turns the JSON text of a bulk insert or a sales batch into rows and integer pairs, or into the
 * message of the first defect met. Each parser reads the text, checks the outer structure,
 * converts the row objects through rows_of and last runs unstorable_row over them, so a structural
 * defect is reported ahead of a storage one. Those two helpers return a message on failure and
 * nothing on success, and the parsers wrap that message in a Refusal.
 */
#include "ffi/payloads.h"

#include "ffi/json_forms.h"
#include "json/json_reader.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace zok {

namespace {

using Refusal = std::unexpected<std::string>;

Refusal refuse(std::string_view message) { return Refusal(std::string(message)); }

Row row_of(const JsonObject& object) {
  Row row;
  row.reserve(object.size());
  // Should a key come up twice in the object, the later value replaces the earlier one.
  for (const JsonMember& member : object) row.insert_or_assign(member.key, json_to_value(member.value));
  return row;
}

// Each element must be an object; none is converted before all are checked.
std::optional<std::string> rows_of(const JsonArray& elements, std::string_view not_object, std::vector<Row>& out) {
  for (const JsonValue& element : elements) {
    if (!element.as_object()) return std::string(not_object);
  }
  out.reserve(elements.size());
  // The dereference relies on the loop above having refused every element that is not an object.
  for (const JsonValue& element : elements) out.push_back(row_of(*element.as_object()));
  return std::nullopt;
}

// A record stores each field name with a 16-bit length and each value by
// value_fits_encoding's rules.
constexpr std::size_t kMaxFieldNameBytes = 0xFFFF;

bool row_fits(const Row& row) {
  for (const auto& [name, value] : row) {
    // A name of 65535 bytes still passes, one of 65536 does not.
    if (name.size() > kMaxFieldNameBytes || !value_fits_encoding(value)) return false;
  }
  return true;
}

// Reports the first failing row only, counted from 0: a defect in the first row reads "row 0
// cannot be stored".
std::optional<std::string> unstorable_row(const std::vector<Row>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!row_fits(rows[i])) {
      return fmt::format("row {} cannot be stored (a value is too large or nested too deeply)", i);
    }
  }
  return std::nullopt;
}

// An integer number within the signed 64-bit range; a float never is.
std::optional<int64_t> signed_integer(const JsonValue& value) {
  if (const int64_t* i = value.as_signed()) return *i;
  if (const uint64_t* u = value.as_unsigned()) {
    // 9223372036854775807 passes; 9223372036854775808 falls through to nullopt instead of wrapping
    // to a negative number.
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(*u);
  }
  return std::nullopt;
}

}  // namespace

std::expected<InsertPayload, std::string> parse_insert_payload(std::string_view text) {
  auto json = read_json(text);
  if (!json) return Refusal(json.error().message);
  // Null unless the text is a bare array; an object replaces it with its "rows" member. It points
  // into json, which must stay alive until the rows are converted.
  const JsonArray* elements = json->as_array();
  InsertPayload payload;
  if (const JsonObject* object = json->as_object()) {
    const JsonValue* rows = object->find("rows");
    elements = rows ? rows->as_array() : nullptr;
    if (!elements) return refuse("insertRows payload object requires rows array");
    if (const JsonValue* defer = object->find("deferSecondary")) {
      if (const bool* flag = defer->as_bool()) payload.defer_secondary = *flag;
    }
  } else if (!elements) {
    return refuse("rows_json must be array or { rows, deferSecondary? }");
  }
  if (auto failed = rows_of(*elements, "each row must be a JSON object", payload.rows)) return Refusal(*failed);
  if (auto failed = unstorable_row(payload.rows)) return Refusal(*failed);
  return payload;
}

std::expected<SalesPayload, std::string> parse_sales_payload(std::string_view text) {
  auto json = read_json(text);
  if (!json) return Refusal(json.error().message);
  const JsonObject* object = json->as_object();
  if (!object) return refuse("payload must be a JSON object");
  const JsonValue* stock = object->find("stock");
  const JsonArray* entries = stock ? stock->as_array() : nullptr;
  if (!entries) return refuse("payload.stock must be an array");
  SalesPayload payload;
  payload.stock.reserve(entries->size());
  for (const JsonValue& entry : *entries) {
    const JsonArray* pair = entry.as_array();
    // The size is checked before either element is indexed; a third element is refused, not
    // ignored.
    if (!pair || pair->size() != 2) return refuse("each stock entry must be [product_id, new_stock]");
    const std::optional<int64_t> product = signed_integer((*pair)[0]);
    if (!product) return refuse("stock product_id must be integer");
    const std::optional<int64_t> level = signed_integer((*pair)[1]);
    if (!level) return refuse("stock value must be integer");
    payload.stock.emplace_back(*product, *level);
  }
  // Reached only after every stock entry has passed, so a payload with defects in both members
  // reports the stock one.
  const JsonValue* sales = object->find("sales");
  const JsonArray* rows = sales ? sales->as_array() : nullptr;
  if (!rows) return refuse("payload.sales must be an array");
  if (auto failed = rows_of(*rows, "each sale must be a JSON object", payload.sales)) return Refusal(*failed);
  if (auto failed = unstorable_row(payload.sales)) return Refusal(*failed);
  return payload;
}

}  // namespace zok
