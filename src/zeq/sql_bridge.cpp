#include "zeq/sql_bridge.h"

#include "zeq/bridge_select.h"
#include "zeq/unicode.h"

namespace zok {

namespace {

constexpr std::string_view kSelectWord = "select ";
constexpr std::string_view kFromWord = " from ";
constexpr std::string_view kWhereWord = " where ";

constexpr BridgeNames kSqlNames{"sql", "table", "column", "field"};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only ASCII letters compare without case; positions are byte offsets into
// `text` itself, so what is cut out around a match is exactly what was written.
bool matches_at(std::string_view text, std::size_t pos, std::string_view lower_word) {
  if (text.size() - pos < lower_word.size()) return false;
  for (std::size_t i = 0; i < lower_word.size(); ++i) {
    if (ascii_lower(text[pos + i]) != lower_word[i]) return false;
  }
  return true;
}

std::size_t find_word(std::string_view text, std::string_view lower_word) {
  if (text.size() < lower_word.size()) return std::string_view::npos;
  for (std::size_t pos = 0; pos + lower_word.size() <= text.size(); ++pos) {
    if (matches_at(text, pos, lower_word)) return pos;
  }
  return std::string_view::npos;
}

std::string_view strip_leading(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return s;
}

std::string_view strip_both(std::string_view s, char c) {
  s = strip_leading(s, c);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> split_sql_columns(std::string_view columns) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = columns.find(',', start);
    const std::string_view piece =
        columns.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string_view name = strip_leading(strip_white_space(piece), '.');
    if (!name.empty() && name != "*") out.emplace_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<std::string> sql_to_zeq(std::string_view sql) {
  std::string_view text = strip_white_space(sql);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);

  if (!matches_at(text, 0, kSelectWord)) {
    return make_error(ErrorKind::InvalidInput, "only SELECT supported");
  }
  const std::size_t from = find_word(text, kFromWord);
  if (from == std::string_view::npos) return make_error(ErrorKind::InvalidInput, "FROM required");

  // In «select from t» the blank after "select" begins " from ": no columns.
  const std::string_view column_part =
      from > kSelectWord.size() ? text.substr(kSelectWord.size(), from - kSelectWord.size())
                                : std::string_view();
  const std::string_view rest = strip_white_space(text.substr(from + kFromWord.size()));
  const std::size_t where = find_word(rest, kWhereWord);

  BridgeSelect select;
  // Blanks before " where " are spacing, not part of the name: «t  where»
  // names the schema t, as «select t  =» would read.
  select.schema = std::string(strip_white_space(rest.substr(0, where)));
  select.columns = split_sql_columns(column_part);
  if (where != std::string_view::npos) {
    // A condition without "=" is dropped, as the bridge knows no other operator.
    const std::string_view condition = strip_white_space(rest.substr(where + kWhereWord.size()));
    const std::size_t eq = condition.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view field = strip_leading(strip_white_space(condition.substr(0, eq)), '.');
      const std::string_view value =
          strip_both(strip_both(strip_white_space(condition.substr(eq + 1)), '\''), '"');
      select.conditions.push_back(BridgeCondition{std::string(field), CmpOp::Eq, std::string(value)});
    }
  }
  std::string zeq = write_bridge_select(select);
  ZOK_TRY_VOID(check_bridge_select(kSqlNames, select, zeq));
  return zeq;
}

}  // namespace zok
