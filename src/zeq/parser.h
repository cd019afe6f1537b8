// The ZEQ grammar: a hand-written recursive-descent parser over the tokens
// of one script (parser_core.h has the cursor and the errors). Every
// function consumes what it accepts and returns its result or the first
// ParseError; the parse of a script stops at the first error.
//
// Recursion and tree depth are bounded: a filter tree deeper than
// kMaxFilterDepth (an and/or chain counts one level per operator, since it
// nests to the left), and "exists" sub-filters, select-item blocks and
// with-statements nested deeper than kMaxNesting (each level of these runs a
// sub-select or a projection of its own when executed) are syntax errors, so
// no script can overflow the stack of the parser or of any later walk over
// its tree.
#pragma once

#include "zeq/ast.h"
#include "zeq/parser_core.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zok {

inline constexpr int kMaxFilterDepth = 1000;
inline constexpr int kMaxNesting = 64;

// The statement words that the dispatcher reports when none starts.
inline constexpr std::string_view kExpectedStatement =
    "select | insert | update | delete | create | drop | print | begin | commit | abort | "
    "checkpoint | vacuum | gc | backup | explain | with";

// Statements (statement parser).
ParseResult<std::vector<Statement>> parse_statements(Parser& p);
ParseResult<Statement> parse_statement(Parser& p);
ParseResult<Statement> parse_with(Parser& p);
ParseResult<Statement> parse_update(Parser& p);
ParseResult<Statement> parse_delete(Parser& p);
// Lexes and parses a whole script.
ParseResult<std::vector<Statement>> parse_script(std::string_view script);

// Select.
ParseResult<SelectStatement> parse_select(Parser& p);
// After the "{" of a block; consumes the closing "}".
ParseResult<std::vector<ProjectionItem>> parse_projection_block(Parser& p);
ParseResult<std::vector<std::string>> parse_group_by(Parser& p);
ParseResult<std::vector<std::string>> parse_order_by(Parser& p);
ParseResult<uint32_t> parse_limit(Parser& p);

// Filter expressions.
ParseResult<FilterExpr> parse_or_expr(Parser& p);
ParseResult<FilterExpr> parse_and_expr(Parser& p);
ParseResult<FilterExpr> parse_not_expr(Parser& p);
ParseResult<FilterExpr> parse_filter_atom(Parser& p);
// "filter" followed by an expression.
ParseResult<FilterExpr> parse_filter_clause(Parser& p);
ParseResult<CmpOp> parse_cmp_op(Parser& p);
// A field, a dotted path, or an aggregate key such as "count(*)".
ParseResult<std::string> parse_key(Parser& p);
// Whether `name` with the current token starts an aggregate («sum price»,
// «count *»); consumes nothing.
bool is_aggregate_call(std::string_view name, const Parser& p);

// Values, assignments and print words.
ParseResult<Literal> parse_value(Parser& p);
ParseResult<std::vector<Assignment>> parse_assignments(Parser& p);
ParseResult<Literal> parse_vector_literal(Parser& p);
// At the "print" or "print f" token.
Statement parse_print(Parser& p, bool printf);

}  // namespace zok
