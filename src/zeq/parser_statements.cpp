// The top of the grammar: the statement list of a script and every
// statement form but select. Statements need no separator; each ends where
// its grammar ends and the next token starts the next one.
#include "zeq/parser_internal.h"

#include "types/value.h"
#include "zeq/lexer.h"
#include "zeq/unicode.h"

#include <fmt/format.h>

namespace zok {

using parser_detail::FilterRules;
using parser_detail::is_ident_word;

namespace {

constexpr std::string_view kExpectedSchemaOrIndex = "schema | index";
constexpr std::string_view kExpectedSelect = "select";
constexpr std::string_view kExpectedVacuumEnd = "конец инструкции или full";
constexpr std::string_view kExpectedBackupPath = "путь (backup \"file.zok\")";
constexpr std::string_view kExpectedExplained = "select, delete, update, or with";
constexpr std::string_view kUniqueWithFts = "index (unique and fts cannot be combined)";

ParseError unexpected_token(const Parser& p, std::string_view expected) {
  return ParseError::expected_got(p.peek(), expected);
}

// Entered with "insert" current, which bump does not test. «insert or update t = ...» differs only
// in the result: an Upsert instead of an Insert, with the same schema and assignments.
ParseResult<Statement> insert_statement(Parser& p) {
  p.bump();  // "insert"
  bool upsert = false;
  if (p.at(TokenKind::Or)) {
    p.bump();
    ZOK_TRY_VOID(p.expect_token(TokenKind::Update));
    upsert = true;
  }
  ZOK_TRY(std::string schema, p.expect_identifier());
  ZOK_TRY_VOID(p.expect_token(TokenKind::Equals));
  p.skip_newlines();
  ZOK_TRY(std::vector<Assignment> assignments, parse_assignments(p));
  if (upsert) return Statement{Statement::Upsert{std::move(schema), std::move(assignments)}};
  return Statement{Statement::Insert{std::move(schema), std::move(assignments)}};
}

// What follows the name is optional: a field list after "=", then one «index by key», then a run
// of checks. Without "=" the schema has no fields.
ParseResult<Statement> create_schema(Parser& p) {
  Statement::CreateSchema s;
  ZOK_TRY(s.name, p.expect_identifier());
  if (p.at(TokenKind::Equals)) {
    p.bump();
    p.skip_newlines();
    p.skip_indent();
    for (;;) {
      FieldSpec field;
      ZOK_TRY(field.name, p.expect_identifier());
      ZOK_TRY(field.type_name, p.expect_identifier());
      // Modifiers may come in any order. They are ordinary identifiers, so an unknown word ends
      // this loop and, not being a line break, the field list too, and stays the current token.
      while (p.at(TokenKind::Ident)) {
        const std::string word = to_lower_full(p.peek().text);
        if (word == "ref") {
          p.bump();
          ZOK_TRY(field.references, p.expect_identifier());
        } else if (word == "unique") {
          p.bump();
          field.unique = true;
        } else if (word == "required") {
          p.bump();
          field.required = true;
        } else {
          break;
        }
      }
      s.fields.push_back(std::move(field));
      // A field line never continues: one line break, one indentation, and
      // the next field must start there.
      if (!p.at(TokenKind::Newline)) break;
      p.bump();
      p.skip_indent();
      // The next line is a field only if it starts with an identifier; "index", "check" and the
      // statement keywords are tokens of their own and end the list.
      if (!p.at(TokenKind::Ident)) break;
    }
  }
  if (p.at(TokenKind::Index)) {
    p.bump();
    ZOK_TRY_VOID(p.expect_token(TokenKind::By));
    ZOK_TRY(s.key_field, p.expect_identifier());
  }
  p.skip_newlines();
  p.skip_indent();
  // Each check holds a single comparison such as «check .age >= 18»; several conditions need
  // several checks.
  while (p.at(TokenKind::Check)) {
    p.bump();
    if (p.at(TokenKind::Dot)) p.bump();
    FilterClause check;
    ZOK_TRY(check.field, p.expect_identifier());
    ZOK_TRY(check.op, parse_cmp_op(p));
    ZOK_TRY(check.value, parse_value(p));
    s.checks.push_back(std::move(check));
    p.skip_newlines();
    p.skip_indent();
  }
  return Statement{std::move(s)};
}

// The identifier after each comma of «a, b, c».
ParseResult<std::vector<std::string>> name_list(Parser& p) {
  std::vector<std::string> names;
  ZOK_TRY(std::string first, p.expect_identifier());
  names.push_back(std::move(first));
  while (p.at(TokenKind::Comma)) {
    p.bump();
    ZOK_TRY(std::string next, p.expect_identifier());
    names.push_back(std::move(next));
  }
  return names;
}

// A dimension as written: positive values keep their low 32 bits.
uint32_t dimension(const Token& t) {
  // Anything but a positive integer becomes 0 instead of a failure.
  if (t.kind != TokenKind::Integer || t.integer <= 0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(t.integer));
}

// Reads «on t by a, b include c vector[3] metric cosine». The words "on", "include" and "vector"
// are optional, and "metric" is looked for only after "vector".
ParseResult<Statement> create_index(Parser& p, bool unique, bool fts) {
  Statement::CreateIndex s;
  s.unique = unique;
  s.fts = fts;
  if (p.at(TokenKind::On)) p.bump();
  ZOK_TRY(s.schema, p.expect_identifier());
  ZOK_TRY_VOID(p.expect_token(TokenKind::By));
  ZOK_TRY(s.fields, name_list(p));
  if (p.at(TokenKind::Include)) {
    p.bump();
    ZOK_TRY(s.include, name_list(p));
  }
  if (is_ident_word(p.peek(), "vector")) {
    p.bump();
    s.vector = true;
    // «vector[384]» and «vector 384» both set dim to 384; "vector" with no size leaves dim as
    // constructed.
    if (p.at(TokenKind::LBracket)) {
      p.bump();
      s.dim = dimension(p.advance());
      if (p.at(TokenKind::RBracket)) p.bump();
    } else if (p.at(TokenKind::Integer)) {
      s.dim = dimension(p.peek());
      p.bump();
    }
    if (is_ident_word(p.peek(), "metric")) {
      p.bump();
      ZOK_TRY(s.metric, p.expect_identifier());
    }
  }
  return Statement{std::move(s)};
}

// The flags may come in either order and may repeat. They are gathered first, so their conflict is
// reported before the next word is looked at.
ParseResult<Statement> create_statement(Parser& p) {
  p.bump();  // "create"
  bool unique = false;
  bool fts = false;
  for (;;) {
    if (is_ident_word(p.peek(), "unique")) {
      unique = true;
    } else if (p.at(TokenKind::Fts)) {
      fts = true;
    } else {
      break;
    }
    p.bump();
  }
  if (unique && fts) {
    // The cursor is already past the flags, so the failure carries a newly made fts token rather
    // than the current one.
    return std::unexpected(ParseError::expected_got(Token::of(TokenKind::Fts), kUniqueWithFts));
  }
  if (p.at(TokenKind::Schema)) {
    p.bump();
    return create_schema(p);
  }
  if (p.at(TokenKind::Index)) {
    p.bump();
    return create_index(p, unique, fts);
  }
  return std::unexpected(unexpected_token(p, kExpectedSchemaOrIndex));
}

// After a bare "vacuum" the line or the script must end, so «vacuum commit» on one line is
// refused. The line break itself is left for the caller.
ParseResult<Statement> vacuum_statement(Parser& p) {
  p.bump();  // "vacuum"
  Statement::Vacuum v;
  if (is_ident_word(p.peek(), "full")) {
    p.bump();
    v.full = true;
  } else if (!p.at(TokenKind::Newline) && !p.at(TokenKind::Eof)) {
    return std::unexpected(unexpected_token(p, kExpectedVacuumEnd));
  }
  return Statement{v};
}

// The text an unquoted backup path takes from a token, or nothing when the
// token ends the path.
std::optional<std::string> path_piece(const Token& t) {
  // A keyword inside a path gives its lower-case text and a number is printed from its value, so
  // an unquoted path can differ from what was typed.
  switch (t.kind) {
    case TokenKind::Ident:
    case TokenKind::Text:
      return t.text;
    case TokenKind::Integer:
      return std::to_string(t.integer);
    case TokenKind::Float:
      return f64_display_text(t.real);
    case TokenKind::Dot:
      return ".";
    default:
      if (auto text = token_source_text(t.kind)) return std::string(*text);
      return std::nullopt;
  }
}

ParseResult<Statement> backup_statement(Parser& p) {
  p.bump();  // "backup"
  if (p.at(TokenKind::Text)) {
    Token quoted = p.advance();
    // A quoted path is used as it stands, with no stripping; only the empty one is refused.
    if (quoted.text.empty()) {
      return std::unexpected(ParseError::expected_got(std::move(quoted), kExpectedBackupPath));
    }
    return Statement{Statement::Backup{std::move(quoted.text)}};
  }
  if (p.at(TokenKind::Newline) || p.at(TokenKind::Eof)) {
    return std::unexpected(unexpected_token(p, kExpectedBackupPath));
  }
  // Characters the lexer skips (slashes, backslashes) cannot be part of an
  // unquoted path; such paths are written quoted.
  std::string glued;
  // Blanks between tokens are lost and keywords count as text: «backup a.zok commit» asks for
  // "a.zokcommit". The path ends at a token without text, such as a line break, so the next
  // statement must start on a new line.
  while (auto piece = path_piece(p.peek())) {
    glued += *piece;
    p.bump();
  }
  const std::string_view path = strip_white_space(glued);
  if (path.empty()) return std::unexpected(unexpected_token(p, kExpectedBackupPath));
  return Statement{Statement::Backup{std::string(path)}};
}

ParseResult<Statement> explain_statement(Parser& p, int depth) {
  p.bump();  // "explain"
  p.skip_newlines();
  // Built before the switch as the result for a kind that is not listed; the other cases replace
  // it.
  ParseResult<Statement> inner = std::unexpected(unexpected_token(p, kExpectedExplained));
  switch (p.peek().kind) {
    case TokenKind::Select: {
      ZOK_TRY(SelectStatement s, parse_select(p));
      inner = Statement{std::move(s)};
      break;
    }
    case TokenKind::Update: inner = parse_update(p); break;
    case TokenKind::Delete: inner = parse_delete(p); break;
    // "explain" adds no level of its own but hands `depth` on, so with-statements below it count
    // toward the same bound.
    case TokenKind::With: inner = parser_detail::statement_at(p, depth); break;
    default: break;
  }
  if (!inner) return inner;
  return Statement{Statement::Explain{Box<Statement>(std::move(*inner))}};
}

ParseResult<Statement> with_statement(Parser& p, int depth) {
  // parse_statement starts at depth 0, so the outermost with is level 1. Each with in a body adds
  // one, and the test runs before anything is taken.
  if (depth + 1 > kMaxNesting) {
    return std::unexpected(ParseError::message_at(
        fmt::format("with statements nested deeper than {} levels", kMaxNesting), p.pos()));
  }
  p.bump();  // "with"
  Statement::With w;
  ZOK_TRY(w.name, p.expect_identifier());
  ZOK_TRY_VOID(p.expect_token(TokenKind::Equals));
  p.skip_newlines();
  p.skip_indent();
  if (!p.at(TokenKind::Select)) return std::unexpected(unexpected_token(p, kExpectedSelect));
  ZOK_TRY(SelectStatement cte, parse_select(p));
  w.cte = Box<Statement>(Statement{std::move(cte)});
  p.skip_newlines();
  p.skip_indent();
  // The select has no terminator, so the body starts at the first token its clauses do not take.
  // It may be another with, which is what makes this recursive.
  ZOK_TRY(Statement body, parser_detail::statement_at(p, depth + 1));
  w.body = Box<Statement>(std::move(body));
  return Statement{std::move(w)};
}

}  // namespace

namespace parser_detail {

// Chooses by the current token without taking it. The functions called take their own first word,
// so they must be entered with that word current; words without arguments are taken here.
ParseResult<Statement> statement_at(Parser& p, int depth) {
  switch (p.peek().kind) {
    case TokenKind::Select: {
      ZOK_TRY(SelectStatement s, parse_select(p));
      return Statement{std::move(s)};
    }
    case TokenKind::Insert: return insert_statement(p);
    case TokenKind::Update: return parse_update(p);
    case TokenKind::Delete: return parse_delete(p);
    case TokenKind::Create: return create_statement(p);
    case TokenKind::Drop: {
      p.bump();
      ZOK_TRY_VOID(p.expect_token(TokenKind::Schema));
      ZOK_TRY(std::string name, p.expect_identifier());
      return Statement{Statement::DropSchema{std::move(name)}};
    }
    case TokenKind::Print: return parse_print(p, false);
    case TokenKind::PrintF: return parse_print(p, true);
    case TokenKind::Begin: p.bump(); return Statement{Statement::Begin{}};
    case TokenKind::Commit: p.bump(); return Statement{Statement::Commit{}};
    case TokenKind::Abort: p.bump(); return Statement{Statement::Abort{}};
    case TokenKind::Checkpoint: p.bump(); return Statement{Statement::Checkpoint{}};
    case TokenKind::Gc: p.bump(); return Statement{Statement::Gc{}};
    case TokenKind::Vacuum: return vacuum_statement(p);
    case TokenKind::Backup: return backup_statement(p);
    case TokenKind::Explain: return explain_statement(p, depth);
    case TokenKind::With: return with_statement(p, depth);
    default:
      return std::unexpected(unexpected_token(p, kExpectedStatement));
  }
}

}  // namespace parser_detail

ParseResult<Statement> parse_statement(Parser& p) { return parser_detail::statement_at(p, 0); }

ParseResult<Statement> parse_with(Parser& p) { return with_statement(p, 0); }

// The filter is required: «update t set x = 1» fails at "set".
ParseResult<Statement> parse_update(Parser& p) {
  p.bump();  // "update"
  Statement::Update u{.schema = {}, .assignments = {}, .filter = FilterExpr::match({}, {}, false)};
  ZOK_TRY(u.schema, p.expect_identifier());
  p.skip_newlines();
  ZOK_TRY_VOID(p.expect_token(TokenKind::Filter));
  // Calls or_expr directly because parse_or_expr uses the default rules, under which a value does
  // not end before "set". In «filter .id = 1 set x = 2» the value must be 1 alone.
  ZOK_TRY(parser_detail::DepthFilter filter, parser_detail::or_expr(p, 0, FilterRules{.value_ends_at_set = true}));
  u.filter = std::move(filter.expr);
  p.skip_newlines();
  ZOK_TRY_VOID(p.expect_token(TokenKind::Set));
  p.skip_newlines();
  ZOK_TRY(u.assignments, parse_assignments(p));
  return Statement{std::move(u)};
}

// The filter is required here too, so «delete t» alone fails.
ParseResult<Statement> parse_delete(Parser& p) {
  p.bump();  // "delete"
  ZOK_TRY(std::string schema, p.expect_identifier());
  p.skip_newlines();
  ZOK_TRY_VOID(p.expect_token(TokenKind::Filter));
  ZOK_TRY(FilterExpr filter, parse_or_expr(p));
  return Statement{Statement::Delete{std::move(schema), std::move(filter)}};
}

// Line breaks between statements are skipped, not required. The first failure is returned and the
// statements read before it are dropped. An empty script gives an empty list.
ParseResult<std::vector<Statement>> parse_statements(Parser& p) {
  std::vector<Statement> statements;
  for (;;) {
    p.skip_newlines();
    if (p.at(TokenKind::Eof)) return statements;
    ZOK_TRY(Statement s, parse_statement(p));
    statements.push_back(std::move(s));
  }
}

// The whole text is turned into tokens before the first statement is read. Nothing is run here, so
// a failure late in the script yields no statements at all.
ParseResult<std::vector<Statement>> parse_script(std::string_view script) {
  Parser p(lex_script(script));
  return parse_statements(p);
}

}  // namespace zok
