// The select statement: «select schema =», the item list, then the clauses
// join, filter, group by, having, order by and limit in that fixed order. A
// select is line-oriented and has no terminator: it ends at the first token
// none of its clauses takes.
#include "zeq/parser_internal.h"

#include "zeq/unicode.h"

#include <fmt/format.h>

namespace zok {

using parser_detail::is_ident_word;

namespace {

constexpr std::string_view kExpectedCloseBrace = "}";
constexpr std::string_view kExpectedFieldName = "имя поля";
constexpr std::string_view kExpectedInteger = "целое число";
constexpr std::string_view kNegativeLimit = "limit должен быть >= 0";

ParseResult<std::vector<ProjectionItem>> block(Parser& p, int depth);

// A Shape block after «name: {», counted against the nesting bound.
ParseResult<ProjectionItem> shape(Parser& p, std::string table, int depth) {
  p.bump();  // "{"
  p.skip_newlines();
  p.skip_indent();
  // select_item passes depth 0, so the outermost block is level 1. The test runs before block
  // recurses, which keeps the recursion bounded.
  if (depth + 1 > kMaxNesting) {
    return std::unexpected(ParseError::message_at(
        fmt::format("select item blocks nested deeper than {} levels", kMaxNesting), p.pos()));
  }
  ZOK_TRY(std::vector<ProjectionItem> items, block(p, depth + 1));
  return ProjectionItem{ProjectionItem::Shape{std::move(table), std::move(items)}};
}

// After «name:» and not at "{": «a: b: c» is a path, «a: b, c» several
// fields of one link. Inside a block, a comma before "}" ends the fields.
ParseResult<ProjectionItem> linked(Parser& p, std::string table, bool in_block) {
  std::vector<std::string> names;
  ZOK_TRY(std::string first, p.expect_identifier());
  names.push_back(std::move(first));
  while (p.at(TokenKind::Colon)) {
    p.bump();
    ZOK_TRY(std::string next, p.expect_identifier());
    names.push_back(std::move(next));
  }
  if (names.size() >= 2) {
    // «a: b: c: d» arrives as table a and names b, c, d; the last name becomes the field and the
    // path is a, b, c. Returning here leaves a following comma to the caller, so «a: b: c, d» is
    // two items.
    ProjectionItem::LinkedPath path;
    path.field = std::move(names.back());
    names.pop_back();
    path.path.push_back(std::move(table));
    for (auto& n : names) path.path.push_back(std::move(n));
    return ProjectionItem{std::move(path)};
  }
  // Commas after a one-step link belong to the link: in «a: b, c» both b and c are fields of a,
  // and c is not an item of its own.
  while (p.at(TokenKind::Comma)) {
    p.bump();
    p.skip_indent();
    // The "}" is left for block, which closes on it.
    if (in_block && p.at(TokenKind::RBrace)) break;
    ZOK_TRY(std::string next, p.expect_identifier());
    names.push_back(std::move(next));
  }
  if (names.size() == 1) return ProjectionItem{ProjectionItem::Linked{std::move(table), std::move(names[0])}};
  return ProjectionItem{ProjectionItem::LinkedMulti{std::move(table), std::move(names)}};
}

// "as" is an ordinary identifier, so it is recognised by spelling; without it the item comes back
// unchanged.
ParseResult<ProjectionItem> maybe_aliased(Parser& p, ProjectionItem item) {
  if (!is_ident_word(p.peek(), "as")) return item;
  p.bump();
  ZOK_TRY(std::string alias, p.expect_identifier());
  return ProjectionItem::aliased(std::move(item), std::move(alias));
}

// Expects "{" to be taken already and takes the matching "}" itself. Commas between items are
// optional, a trailing one is allowed, and an empty block gives an empty list. Aggregates are not
// recognised here: «max price» is two plain items.
ParseResult<std::vector<ProjectionItem>> block(Parser& p, int depth) {
  std::vector<ProjectionItem> items;
  for (;;) {
    p.skip_newlines();
    p.skip_indent();
    if (p.at(TokenKind::RBrace)) {
      p.bump();
      return items;
    }
    // An unclosed block is reported as a missing "}" rather than a missing field name.
    if (p.at(TokenKind::Eof)) {
      return std::unexpected(ParseError::expected_got(p.peek(), kExpectedCloseBrace));
    }
    if (!p.at(TokenKind::Ident)) {
      return std::unexpected(ParseError::expected_got(p.peek(), kExpectedFieldName));
    }
    std::string name = p.peek().text;
    p.bump();
    ProjectionItem item = ProjectionItem::simple({});
    if (p.at(TokenKind::Colon)) {
      p.bump();
      if (p.at(TokenKind::LBrace)) {
        ZOK_TRY(item, shape(p, std::move(name), depth));
      } else {
        ZOK_TRY(item, linked(p, std::move(name), true));
      }
    } else {
      item = ProjectionItem::simple(std::move(name));
    }
    ZOK_TRY(item, maybe_aliased(p, std::move(item)));
    items.push_back(std::move(item));
    if (p.at(TokenKind::Comma)) {
      p.bump();
      continue;
    }
    if (p.at(TokenKind::Newline)) p.skip_newlines();
    p.skip_indent();
    if (p.at(TokenKind::RBrace)) {
      p.bump();
      return items;
    }
  }
}

// One item of the select list, after its name was taken.
ParseResult<ProjectionItem> select_item(Parser& p, std::string name) {
  // Only a start value; each branch below assigns the item.
  ProjectionItem item = ProjectionItem::simple({});
  if (p.at(TokenKind::Colon)) {
    p.bump();
    if (p.at(TokenKind::LBrace)) {
      ZOK_TRY(item, shape(p, std::move(name), 0));
    } else {
      ZOK_TRY(item, linked(p, std::move(name), false));
    }
  } else if (is_aggregate_call(name, p)) {
    const std::string fn = to_lower_full(name);
    std::string field;
    // Only count takes "*"; for the other functions it fails in expect_identifier.
    if (fn == "count" && p.at(TokenKind::Star)) {
      p.bump();
      field.push_back('*');
    } else {
      if (p.at(TokenKind::Dot)) p.bump();
      ZOK_TRY(field, p.expect_identifier());
    }
    using P = ProjectionItem;
    if (fn == "count") {
      item = P{P::AggCount{std::move(field)}};
    } else if (fn == "sum") {
      item = P{P::AggSum{std::move(field)}};
    } else if (fn == "avg") {
      item = P{P::AggAvg{std::move(field)}};
    } else if (fn == "max") {
      item = P{P::AggMax{std::move(field)}};
    } else {
      // is_aggregate_call admits five names, so what remains here is min.
      item = P{P::AggMin{std::move(field)}};
    }
  } else {
    item = ProjectionItem::simple(std::move(name));
  }
  // The alias is read before "over": «sum .x as total over .region» becomes a window around the
  // aliased sum.
  ZOK_TRY(item, maybe_aliased(p, std::move(item)));
  if (p.at(TokenKind::Over)) {
    p.bump();
    if (p.at(TokenKind::Dot)) p.bump();
    ZOK_TRY(std::string partition, p.expect_identifier());
    item = ProjectionItem::window(std::move(item), std::move(partition));
  }
  return item;
}

// Items are separated by a comma or by a single line break. An identifier at the start of the next
// line continues the list; a keyword there ends it, which is how the clauses and the next
// statement are found.
ParseResult<std::vector<ProjectionItem>> item_list(Parser& p) {
  std::vector<ProjectionItem> items;
  for (;;) {
    if (p.at(TokenKind::Star)) {
      // "*" means all fields, whatever came before, and ends the list.
      p.bump();
      items.clear();
      return items;
    }
    // A list with no items, or one ended by a comma, is accepted; the empty result is the same one
    // "*" gives.
    if (!p.at(TokenKind::Ident)) return items;
    std::string name = p.peek().text;
    p.bump();
    ZOK_TRY(ProjectionItem item, select_item(p, std::move(name)));
    items.push_back(std::move(item));
    if (p.at(TokenKind::Comma)) {
      p.bump();
      p.skip_newlines();
      p.skip_indent();
    } else if (p.at(TokenKind::Newline)) {
      p.bump();
      p.skip_indent();
      if (!p.at(TokenKind::Ident)) return items;
    } else {
      return items;
    }
  }
}

// Reads «join orders on .id = orders.user_id». The left side is a field with an optional dot; the
// right side must name the joined table and needs the dot.
ParseResult<JoinClause> join_clause(Parser& p) {
  p.bump();  // "join"
  JoinClause join;
  ZOK_TRY(join.table, p.expect_identifier());
  ZOK_TRY_VOID(p.expect_token(TokenKind::On));
  p.skip_newlines();
  p.skip_indent();
  if (p.at(TokenKind::Dot)) p.bump();
  ZOK_TRY(join.left_field, p.expect_identifier());
  ZOK_TRY_VOID(p.expect_token(TokenKind::Equals));
  p.skip_newlines();
  p.skip_indent();
  ZOK_TRY(std::string table, p.expect_identifier());
  // An exact comparison, so a different letter case is refused as well.
  if (table != join.table) {
    return std::unexpected(ParseError::invalid_filter(
        fmt::format("join: ожидалось {}.field, получено {}", join.table, table)));
  }
  ZOK_TRY_VOID(p.expect_token(TokenKind::Dot));
  ZOK_TRY(join.right_field, p.expect_identifier());
  return join;
}

}  // namespace

// The caller must have taken "{"; depth 1 matches the level shape gives an outermost block.
ParseResult<std::vector<ProjectionItem>> parse_projection_block(Parser& p) { return block(p, 1); }

// Clauses are tried in one fixed order, and only join may repeat. A clause out of place is no
// failure here: in «limit 5 filter x = 1» the select ends after 5 and the caller finds "filter" as
// the next token.
ParseResult<SelectStatement> parse_select(Parser& p) {
  SelectStatement s;
  ZOK_TRY_VOID(p.expect_token(TokenKind::Select));
  ZOK_TRY(s.schema, p.expect_identifier());
  ZOK_TRY_VOID(p.expect_token(TokenKind::Equals));
  p.skip_newlines();
  p.skip_indent();
  if (p.at(TokenKind::Distinct)) {
    p.bump();
    s.distinct = true;
    if (p.at(TokenKind::Newline)) p.bump();
  }
  p.skip_indent();
  ZOK_TRY(s.projection, item_list(p));

  for (;;) {
    // Line breaks are skipped before a clause is looked for, so those after the select are
    // consumed even when no clause follows.
    p.skip_newlines();
    p.skip_indent();
    if (!p.at(TokenKind::Join)) break;
    ZOK_TRY(JoinClause join, join_clause(p));
    s.joins.push_back(std::move(join));
  }
  if (p.at(TokenKind::Filter)) {
    ZOK_TRY(s.filter, parse_filter_clause(p));
  }
  p.skip_newlines();
  p.skip_indent();
  if (p.at(TokenKind::Group)) {
    ZOK_TRY(s.group_by, parse_group_by(p));
  }
  p.skip_newlines();
  p.skip_indent();
  if (p.at(TokenKind::Having)) {
    p.bump();
    p.skip_newlines();
    // «having filter x = 1» and «having x = 1» give the same result.
    if (p.at(TokenKind::Filter)) {
      ZOK_TRY(s.having, parse_filter_clause(p));
    } else {
      ZOK_TRY(s.having, parse_or_expr(p));
    }
  }
  p.skip_newlines();
  p.skip_indent();
  if (p.at(TokenKind::Order)) {
    ZOK_TRY(s.order_by, parse_order_by(p));
  }
  p.skip_newlines();
  p.skip_indent();
  if (p.at(TokenKind::Limit)) {
    ZOK_TRY(s.limit, parse_limit(p));
  }
  return s;
}

// Takes single identifiers, not dotted paths or aggregates: «group by .a, b» gives "a" and "b".
ParseResult<std::vector<std::string>> parse_group_by(Parser& p) {
  ZOK_TRY_VOID(p.expect_token(TokenKind::Group));
  ZOK_TRY_VOID(p.expect_token(TokenKind::By));
  std::vector<std::string> fields;
  for (;;) {
    if (p.at(TokenKind::Dot)) p.bump();
    ZOK_TRY(std::string field, p.expect_identifier());
    fields.push_back(std::move(field));
    if (!p.at(TokenKind::Comma)) return fields;
    p.bump();
    p.skip_indent();
  }
}

ParseResult<std::vector<std::string>> parse_order_by(Parser& p) {
  ZOK_TRY_VOID(p.expect_token(TokenKind::Order));
  ZOK_TRY_VOID(p.expect_token(TokenKind::By));
  std::vector<std::string> keys;
  for (;;) {
    if (p.at(TokenKind::Dot)) p.bump();
    ZOK_TRY(std::string key, parse_key(p));
    // «price desc, name» gives "-price" and "name"; "asc" is taken and leaves no mark, and another
    // identifier stays current. The direction word is still there to be read because
    // is_aggregate_call refuses it as an argument: «max desc» gives "-max".
    if (p.at(TokenKind::Ident)) {
      const std::string word = to_lower_full(p.peek().text);
      if (word == "asc") {
        p.bump();
      } else if (word == "desc") {
        p.bump();
        key.insert(key.begin(), '-');
      }
    }
    keys.push_back(std::move(key));
    if (!p.at(TokenKind::Comma)) return keys;
    p.bump();
  }
}

ParseResult<uint32_t> parse_limit(Parser& p) {
  ZOK_TRY_VOID(p.expect_token(TokenKind::Limit));
  Token t = p.advance();
  if (t.kind != TokenKind::Integer) {
    return std::unexpected(ParseError::expected_got(std::move(t), kExpectedInteger));
  }
  // Must come before the cast, which would turn -1 into 4294967295. Zero is accepted.
  if (t.integer < 0) return std::unexpected(ParseError::invalid_filter(std::string(kNegativeLimit)));
  // Counts above the 32-bit range keep their low 32 bits.
  return static_cast<uint32_t>(static_cast<uint64_t>(t.integer));
}

}  // namespace zok
