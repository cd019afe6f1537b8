/*
 * Checks whole scripts and the statements other than select: transactions, insert, update, delete,
 * create, backup, explain and with. Tables pair a script with the text script_text must return,
 * where statements are joined by " ; " and an error replaces the entire result. Further tests
 * cover the nesting limit of with, the independence of copied statements, and random scripts that
 * must either parse or give a proper syntax error.
 */
#include "zeq/parser.h"

#include "statement_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zok {
namespace {

using testing::script_text;

using testing::ScriptCase;
using testing::kNoStatement;
using Case = ScriptCase;

// An empty script, or one of blank lines alone, is valid and has no statements. Statements need no
// line break between them, but none may start with an indent, so even two trailing spaces after
// "begin\n" are an error. One bad statement fails the script, and the good ones before it are not
// returned. "vacuum" takes nothing but "full" after it on its line and has its own message for
// other words.
TEST(ParseStatements, ScriptsAndSimpleStatements) {
  const Case cases[] = {
      {"", ""},
      {"\n\n", ""},
      {"begin commit", "begin ; commit"},
      {"begin\n\ncommit\nabort\ncheckpoint\ngc", "begin ; commit ; abort ; checkpoint ; gc"},
      {"begin work", kNoStatement + "Ident(\"work\")"},
      {"begin\n  ", kNoStatement + "Indent(2)"},
      {"  begin", kNoStatement + "Indent(2)"},
      {"begin\nselect t = *\nbogus", kNoStatement + "Ident(\"bogus\")"},
      {"select t = * ,", kNoStatement + "Comma"},
      {"vacuum", "vacuum"},
      {"vacuum\n", "vacuum"},
      {"vacuum FULL", "vacuum full"},
      {"vacuum fast", "error: ZEQ syntax: expected конец инструкции или full, got Ident(\"fast\")"},
      {"vacuum fully", "error: ZEQ syntax: expected конец инструкции или full, got Ident(\"fully\")"},
      {"drop schema Users", "drop schema Users"},
      {"drop index x", "error: ZEQ syntax: expected конкретный токен, got Index"},
      {"drop schema", "error: ZEQ syntax: expected идентификатор, got Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(script_text(c.input), c.want) << c.input;
}

// In "insert Users = name = Ann" the first sign opens the assignment list and the second assigns
// the value. Update and delete both require a filter, and update also requires "set". The filter
// and "set" may each start a new line but not an indented one. In an update, "x y set name = Bob"
// splits into the filter value "x y" and the assignments. An assigned value keeps its "and", so "c
// = 1 and 2" is text.
TEST(ParseStatements, InsertUpdateDelete) {
  const Case cases[] = {
      {"Insert Users = name = Ann", "insert Users [name=Ident(\"Ann\")]"},
      {"insert or update Users = id = 7", "upsert Users [id=Integer(7)]"},
      {"INSERT OR UPDATE Users =\n  id = 7\n  name = Bo", "upsert Users [id=Integer(7), name=Ident(\"Bo\")]"},
      {"insert or Users = x = 1", "error: ZEQ syntax: expected конкретный токен, got Ident(\"Users\")"},
      {"insert select = x = 1", "error: ZEQ syntax: expected идентификатор, got Select"},
      {"update Users filter .id = 1 set name = Bob",
       "update Users filter id=Integer(1) set [name=Ident(\"Bob\")]"},
      {"update Users filter .id = x y set name = Bob",
       "update Users filter id=Text(\"x y\") set [name=Ident(\"Bob\")]"},
      {"update t filter .a = 1 and .b = x set c = 1 and 2",
       "update t filter And(a=Integer(1), b=Ident(\"x\")) set [c=Text(\"1 and 2\")]"},
      {"update t filter exists S filter .a = 1 set c = 1",
       "update t filter Exists(S, a=Integer(1)) set [c=Integer(1)]"},
      {"update Users\nfilter .id = 1\nset\n  name = Bob\n  age = 3",
       "update Users filter id=Integer(1) set [name=Ident(\"Bob\"), age=Integer(3)]"},
      {"update Users filter .id = 1\n  set name = Bob",
       "error: ZEQ syntax: expected конкретный токен, got Indent(2)"},
      {"update Users\n  filter .id = 1 set a = 1",
       "error: ZEQ syntax: expected конкретный токен, got Indent(2)"},
      {"update Users filter .id = 1", "error: ZEQ syntax: expected конкретный токен, got Eof"},
      {"delete Users filter .id = 1", "delete Users filter id=Integer(1)"},
      {"delete Users\nfilter .id = 1 or .id = 2", "delete Users filter Or(id=Integer(1), id=Integer(2))"},
      // Only an update's filter values end before "set".
      {"delete t filter .a = x set", "delete t filter a=Text(\"x set\")"},
      {"delete Users", "error: ZEQ syntax: expected конкретный токен, got Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(script_text(c.input), c.want) << c.input;
}

// Field options match in any letter case, type names keep theirs, and a second "ref" replaces the
// first. A blank line ends the field list. For vector indexes the brackets around the size are
// optional and the metric defaults to cosine. A size that is missing, negative or not a number
// prints as 0. "metric" is read only after "vector", so without it the word is left over. "unique"
// and "fts" exclude each other in either order.
TEST(ParseStatements, CreateSchemaAndIndex) {
  const Case cases[] = {
      {"create schema Users = id int64 required unique\n    email text unique ref Accounts\n"
       "index by id\ncheck .age >= 18",
       "create schema Users [id:int64 required unique, email:text unique ref Accounts] key id "
       "check FilterClause { field: \"age\", op: GtEq, value: Integer(18) }"},
      {"create schema Users = id int64 REQUIRED Ref X ref Y", "create schema Users [id:int64 required ref Y]"},
      {"create schema T =\n  a Int64\n  b text index by a\n  check a > 0\ncheck b != x y",
       "create schema T [a:Int64, b:text] key a check FilterClause { field: \"a\", op: Gt, value: "
       "Integer(0) } check FilterClause { field: \"b\", op: NotEq, value: Text(\"x y\") }"},
      {"create schema T = id int64 primary", kNoStatement + "Ident(\"primary\")"},
      {"create schema T = a int64\n\nb text", kNoStatement + "Ident(\"b\")"},
      {"create schema Empty", "create schema Empty []"},
      {"create schema T = a", "error: ZEQ syntax: expected идентификатор, got Eof"},
      {"create schema T = a int64 ref", "error: ZEQ syntax: expected идентификатор, got Eof"},
      {"create schema T index id", "error: ZEQ syntax: expected конкретный токен, got Ident(\"id\")"},
      {"create unique index on Users by email", "create index Users [\"email\"] unique"},
      {"create fts index Posts by body", "create index Posts [\"body\"] fts"},
      {"create index Docs by emb vector [384] metric l2",
       "create index Docs [\"emb\"] vector dim 384 metric l2"},
      {"create index Docs by emb vector 384", "create index Docs [\"emb\"] vector dim 384 metric cosine"},
      {"create index Docs by emb vector", "create index Docs [\"emb\"] vector dim 0 metric cosine"},
      {"create index Docs by emb VECTOR [384 METRIC Dot",
       "create index Docs [\"emb\"] vector dim 384 metric Dot"},
      {"create index Docs by emb vector [-5]", "create index Docs [\"emb\"] vector dim 0 metric cosine"},
      {"create index Docs by emb vector [x]", "create index Docs [\"emb\"] vector dim 0 metric cosine"},
      {"create index Docs by emb vector 4294967297",
       "create index Docs [\"emb\"] vector dim 1 metric cosine"},
      {"create index Docs by a, b include c, d",
       "create index Docs [\"a\", \"b\"] include [\"c\", \"d\"]"},
      {"create index Docs by a metric l2", kNoStatement + "Ident(\"metric\")"},
      {"create index Docs a", "error: ZEQ syntax: expected конкретный токен, got Ident(\"a\")"},
      {"create unique fts schema s",
       "error: ZEQ syntax: expected index (unique and fts cannot be combined), got Fts"},
      {"create fts unique unique index T by a",
       "error: ZEQ syntax: expected index (unique and fts cannot be combined), got Fts"},
      {"create table x", "error: ZEQ syntax: expected schema | index, got Ident(\"table\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(script_text(c.input), c.want) << c.input;
}

// A quoted path keeps its spaces, while a bare one is glued together from the tokens on its line,
// so "my-file . zok" becomes "my-file.zok". A star cannot be part of a bare path: first in line it
// means the path is missing, later it is left over as a bad statement. Explain passes on errors
// from the statement inside it unchanged. The body of a with must be a select, but the statement
// after it can also be a delete or another with.
TEST(ParseStatements, BackupPrintExplainWith) {
  const Case cases[] = {
      {"backup \"/tmp/b.zok\"", "backup \"/tmp/b.zok\""},
      {"backup ' spaced '", "backup \" spaced \""},
      {"backup b.zok", "backup \"b.zok\""},
      {"backup my-file . zok", "backup \"my-file.zok\""},
      {"backup D:\\data\\x.zok", "backup \"D:datax.zok\""},
      {"backup 1.5 x select", "backup \"1.5xselect\""},
      {"backup a\ncommit", "backup \"a\" ; commit"},
      {"backup a * b", kNoStatement + "Star"},
      {"backup *", "error: ZEQ syntax: expected путь (backup \"file.zok\"), got Star"},
      {"backup \"\"", "error: ZEQ syntax: expected путь (backup \"file.zok\"), got Text(\"\")"},
      {"backup", "error: ZEQ syntax: expected путь (backup \"file.zok\"), got Eof"},
      {"backup\nx", "error: ZEQ syntax: expected путь (backup \"file.zok\"), got Newline"},
      {"explain\nselect t = a", "explain (select t [Simple(\"a\")])"},
      {"explain\n  select t = a",
       "error: ZEQ syntax: expected select, delete, update, or with, got Indent(2)"},
      {"explain update t filter .a = 1 set b = 2",
       "explain (update t filter a=Integer(1) set [b=Integer(2)])"},
      {"explain delete t filter .a = 1", "explain (delete t filter a=Integer(1))"},
      {"explain with r = select t = *\nselect r = *",
       "explain (with r = (select t []) (select r []))"},
      {"explain begin", "error: ZEQ syntax: expected select, delete, update, or with, got Begin"},
      {"explain select t = a limit -1", "error: ZEQ syntax: invalid filter: limit должен быть >= 0"},
      {"with recent = select Orders = *\nselect recent = *",
       "with recent = (select Orders []) (select recent [])"},
      {"with a =\n  select t = *\n  with b = select a = *\nselect b = *",
       "with a = (select t []) (with b = (select a []) (select b []))"},
      {"with r = select t = *\n  delete r filter .x = 1",
       "with r = (select t []) (delete r filter x=Integer(1))"},
      {"with r = update t filter .a = 1 set b = 2", "error: ZEQ syntax: expected select, got Update"},
      {"with r = select t = *", kNoStatement.substr(0, kNoStatement.size()) + "Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(script_text(c.input), c.want) << c.input;
}

TEST(ParseStatements, WithNestingIsBounded) {
  // chain(2) is two "with a = select t = *" lines and then "select a = *". Each with takes the
  // rest of the script as its own statement, so every line adds one level, and the last select
  // completes the innermost one.
  auto chain = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "with a = select t = *\n";
    return s + "select a = *";
  };
  // The wanted text covers the two outermost levels, which shows that the second with sits inside
  // the first and does not stand beside it.
  EXPECT_EQ(script_text(chain(64)).rfind("with a = (select t []) (with a", 0), 0u);
  // 65 is the first depth refused, and 100,000 must give the same error and not run on through the
  // remaining levels.
  for (int levels : {65, 100'000}) {
    EXPECT_EQ(script_text(chain(levels))
                  .rfind("error: ZEQ syntax: with statements nested deeper than 64 levels", 0),
              0u)
        << levels;
  }
}

// The parse copy the executor takes of a cached statement list.
TEST(ParseStatements, ParsedStatementsCopyDeeply) {
  auto parsed = parse_script("with r = select t = a filter .x = 1\nselect r = b");
  ASSERT_TRUE(parsed.has_value());
  // Copying the vector must also copy the nested statements that each With holds by pointer.
  std::vector<Statement> copy = *parsed;
  auto& with = std::get<Statement::With>(copy[0].node);
  // Changes the copy at its deepest point, inside the named select. If the two lists shared that
  // node, the original would lose its filter as well.
  std::get<SelectStatement>(with.cte->node).filter.reset();
  // The original must still print "filter x=Integer(1)".
  EXPECT_EQ(testing::statement_text((*parsed)[0]),
            "with r = (select t [Simple(\"a\")] filter x=Integer(1)) (select r [Simple(\"b\")])");
}

}  // namespace
}  // namespace zok

namespace zok {
namespace {

// Scripts made of random grammar words either parse or fail with one syntax
// error; whatever parses copies and prints (this runs under the sanitizers).
TEST(ParseStatements, RandomScriptsParseOrFailCleanly) {
  // Mostly keywords and signs of the grammar, with a few names and values, so that some scripts
  // get past the first token. "print f" is one entry because "f" is not a word of its own here,
  // and the printf form would otherwise not come up.
  const char* const words[] = {
      "select", "t", "=", "*", ",", "\n", "  ", "filter", ".", "a", "1", "-2.5", "and", "or",
      "not", "exists", "match", "against", "\"q r\"", "$p", "knn", "[", "]", "metric", "join",
      "on", "group", "by", "having", "order", "desc", "limit", "count", "sum", "as", "over", ":",
      "{", "}", "insert", "update", "set", "delete", "create", "schema", "index", "unique", "fts",
      "vector", "include", "check", "drop", "with", "explain", "backup", "vacuum", "full",
      "print", "print f", "begin", "commit", "<=", "!=", "ref", "required", "int64", "null"};
  // The fixed seed makes every run try the same scripts. The C++ standard defines the output of
  // mt19937, and taking remainders avoids the distribution classes, whose results differ between
  // libraries.
  std::mt19937 rng(29);
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string script;
    // Gives 1 to 30 words.
    const int n = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      script += words[rng() % std::size(words)];
      // The space keeps neighbours apart, since "a" and "1" would otherwise become the single name
      // "a1".
      script += ' ';
    }
    auto result = parse_script(script);
    if (!result) {
      // Every failure must read as a syntax error. ASSERT stops at the first bad script and prints
      // it, so it can be added to a table as a case.
      ASSERT_EQ(format_parse_error(result.error()).rfind("ZEQ syntax: ", 0), 0u) << script;
      continue;
    }
    ++parsed;
    // Copies each list that parsed, then prints both. A field lost in copying shows up as a
    // difference, provided statement_text prints it.
    const std::vector<Statement> copy = *result;
    std::string a;
    std::string b;
    for (const auto& s : *result) a += testing::statement_text(s);
    for (const auto& s : copy) b += testing::statement_text(s);
    ASSERT_EQ(a, b) << script;
  }
  // Guards against a test that checks nothing: if nearly all scripts failed to parse, the copy
  // comparison would hardly run. Changing the seed or the word list changes this count.
  EXPECT_GT(parsed, 100);
}

}  // namespace
}  // namespace zok
