// A compact, complete text of parsed statements for the grammar tests, so
// that one expected string pins every field of a statement.
#pragma once

#include "zeq/ast.h"
#include "zeq/parser.h"

#include <string>
#include <vector>

namespace zok::testing {

// Clause: field op literal-debug; the rest by kind.
inline std::string filter_text(const FilterExpr& e) {
  // There is one overload per node kind and no catch-all, so a new alternative in the variant
  // stops this from compiling until it gets a text of its own.
  struct V {
    std::string operator()(const FilterExpr::Clause& n) const {
      return n.clause.field + std::string(cmp_op_symbol(n.clause.op)) + debug_text(n.clause.value);
    }
    // Writing operators as calls keeps the shape of the tree visible: an And holding an Or on its
    // right reads differently from an Or holding an And on its left. Both children are
    // dereferenced unchecked, so they must not be null.
    std::string operator()(const FilterExpr::And& n) const {
      return "And(" + filter_text(*n.left) + ", " + filter_text(*n.right) + ")";
    }
    std::string operator()(const FilterExpr::Or& n) const {
      return "Or(" + filter_text(*n.left) + ", " + filter_text(*n.right) + ")";
    }
    std::string operator()(const FilterExpr::Not& n) const { return "Not(" + filter_text(*n.inner) + ")"; }
    // Here the inner filter may be absent, and then only the schema stands in the parentheses, as
    // in "Exists(t)".
    std::string operator()(const FilterExpr::Exists& n) const {
      return "Exists(" + n.schema + (n.filter ? ", " + filter_text(*n.filter) : "") + ")";
    }
    // A match against a parameter prints the parameter's name behind "$", for example "Match(body,
    // $q)", and returns before the query is looked at. Otherwise the query is printed, with
    // "phrase" added when that flag is set.
    std::string operator()(const FilterExpr::Match& n) const {
      if (n.param) return "Match(" + n.field + ", $" + *n.param + ")";
      return "Match(" + n.field + ", " + debug_text(n.query) + (n.phrase ? ", phrase)" : ")");
    }
    std::string operator()(const FilterExpr::Knn& n) const {
      return "Knn(" + n.field + ", " + debug_text(n.query) + ", " + n.metric + ")";
    }
  };
  return std::visit(V{}, e.node);
}

// Keeps the order of the list, so swapped assignments give a different text. An empty list still
// prints as "[]".
inline std::string assignments_text(const std::vector<Assignment>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += list[i].field + "=" + debug_text(list[i].value);
  }
  return out + "]";
}

// Optional parts are printed only when present, so a missing word in the expected string also pins
// that the part is missing. They come out in this fixed order, which need not be the order in the
// script.
inline std::string select_text(const SelectStatement& s) {
  std::string out = "select " + s.schema + " " + debug_text(s.projection);
  for (const auto& j : s.joins) out += " join " + j.table + " on " + j.left_field + "=" + j.right_field;
  if (s.filter) out += " filter " + filter_text(*s.filter);
  if (!s.group_by.empty()) out += " group " + debug_text(s.group_by);
  if (s.having) out += " having " + filter_text(*s.having);
  if (!s.order_by.empty()) out += " order " + debug_text(s.order_by);
  // Tests whether a limit is there, not its value: a limit of 0 still prints " limit 0".
  if (s.limit) out += " limit " + std::to_string(*s.limit);
  if (s.distinct) out += " distinct";
  return out;
}

// Calls itself for statements that contain others, With and Explain, and leaves filters,
// assignments and selects to the helpers above. As in filter_text, a statement kind without an
// overload does not compile.
inline std::string statement_text(const Statement& st) {
  struct V {
    std::string operator()(const SelectStatement& s) const { return select_text(s); }
    std::string operator()(const Statement::Insert& s) const {
      return "insert " + s.schema + " " + assignments_text(s.assignments);
    }
    std::string operator()(const Statement::Upsert& s) const {
      return "upsert " + s.schema + " " + assignments_text(s.assignments);
    }
    // Flags follow the field they belong to, while the key and the checks follow the closing
    // bracket because they belong to the schema. A required int field id that is also the key
    // gives "create schema t [id:int required] key id".
    std::string operator()(const Statement::CreateSchema& s) const {
      std::string out = "create schema " + s.name + " [";
      for (std::size_t i = 0; i < s.fields.size(); ++i) {
        const FieldSpec& f = s.fields[i];
        if (i > 0) out += ", ";
        out += f.name + ":" + f.type_name;
        if (f.required) out += " required";
        if (f.unique) out += " unique";
        if (f.references) out += " ref " + *f.references;
      }
      out += "]";
      if (s.key_field) out += " key " + *s.key_field;
      for (const auto& c : s.checks) out += " check " + debug_text(c);
      return out;
    }
    std::string operator()(const Statement::CreateIndex& s) const {
      std::string out = "create index " + s.schema + " " + debug_text(s.fields);
      if (!s.include.empty()) out += " include " + debug_text(s.include);
      if (s.unique) out += " unique";
      if (s.fts) out += " fts";
      // The dimension and metric are shown only for a vector index; for other kinds their values
      // do not appear in the text.
      if (s.vector) out += " vector dim " + std::to_string(s.dim) + " metric " + s.metric;
      return out;
    }
    // Parentheses mark where the named statement ends and the body begins, which would be unclear
    // once either contains a With itself. Both pointers must be set.
    std::string operator()(const Statement::With& s) const {
      return "with " + s.name + " = (" + statement_text(*s.cte) + ") (" + statement_text(*s.body) + ")";
    }
    std::string operator()(const Statement::DropSchema& s) const { return "drop schema " + s.name; }
    // The filter is held by value here and in Delete, so the word "filter" is printed
    // unconditionally, unlike in a select.
    std::string operator()(const Statement::Update& s) const {
      return "update " + s.schema + " filter " + filter_text(s.filter) + " set " +
             assignments_text(s.assignments);
    }
    std::string operator()(const Statement::Delete& s) const {
      return "delete " + s.schema + " filter " + filter_text(s.filter);
    }
    std::string operator()(const Statement::Print& s) const {
      // The word list looks the same in both forms; only the leading keyword tells printf from
      // print.
      return (s.printf ? "printf " : "print ") + debug_text(s.words);
    }
    std::string operator()(const Statement::Begin&) const { return "begin"; }
    std::string operator()(const Statement::Commit&) const { return "commit"; }
    std::string operator()(const Statement::Abort&) const { return "abort"; }
    std::string operator()(const Statement::Checkpoint&) const { return "checkpoint"; }
    std::string operator()(const Statement::Vacuum& s) const { return s.full ? "vacuum full" : "vacuum"; }
    std::string operator()(const Statement::Gc&) const { return "gc"; }
    std::string operator()(const Statement::Backup& s) const { return "backup " + debug_text(s.path); }
    std::string operator()(const Statement::Explain& s) const {
      return "explain (" + statement_text(*s.statement) + ")";
    }
  };
  return std::visit(V{}, st.node);
}

// The statements of a script joined by " ; ", or "error: " and the display
// text of its syntax error.
inline std::string script_text(std::string_view script) {
  // A syntax error becomes ordinary text, so one string comparison serves both scripts that parse
  // and scripts that must fail. A script that parses to no statements gives an empty string.
  auto parsed = parse_script(script);
  if (!parsed) return "error: " + format_parse_error(parsed.error());
  std::string out;
  for (const auto& s : *parsed) {
    // An empty out means that no statement has been written yet, which holds because every
    // statement text begins with a keyword and is never empty.
    if (!out.empty()) out += " ; ";
    out += statement_text(s);
  }
  return out;
}

// A script and the text of what it parses to.
struct ScriptCase {
  std::string input;
  // Written in the form script_text returns, so it may also be an "error: " text for a script that
  // must not parse.
  std::string want;
};

// The start of the error for a script that begins with no statement.
inline const std::string kNoStatement =
    "error: ZEQ syntax: expected select | insert | update | delete | create | drop | print | "
    "begin | commit | abort | checkpoint | vacuum | gc | backup | explain | with, got ";

}  // namespace zok::testing
