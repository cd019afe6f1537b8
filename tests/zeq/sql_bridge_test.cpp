/*
 * Checks the translation of a small SQL SELECT into ZEQ text, using tables of inputs and expected
 * results. Accepted input goes through translate and is compared as exact text, down to line
 * breaks and indentation, while refused input must give an exact message and the InvalidInput
 * kind. Column splitting is also tested on its own, without a statement around it. The last test
 * sends the translated text on through parse_script and compares the resulting tree, because
 * matching text alone would not show that the parser reads it as the intended select.
 */
#include "zeq/sql_bridge.h"

#include "zeq/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace zok {
namespace {

// Folds both outcomes into one string, so a statement that is refused unexpectedly shows up in the
// comparison as its own error message instead of a bare failure.
std::string translate(std::string_view sql) {
  auto r = sql_to_zeq(sql);
  return r ? *r : "error: " + r.error().message;
}

// Leading dots are dropped from column names, while a filter field ends up with exactly one: both
// "b" and "..id" come out dotted once. Quotes around a value go, even nested ones, so '"7"'
// becomes 7. A star beside a named column disappears, and it stays only when no name is left.
TEST(SqlBridge, TranslatesSelectsIntoZeqText) {
  struct Case {
    std::string_view sql;
    std::string_view zeq;
  };
  const Case kCases[] = {
      {"SELECT name, .age FROM people WHERE .city = 'Paris';",
       "select people =\n    name,\n    age\nfilter .city = Paris\n"},
      {"select * from t", "select t =\n    *\n"},
      {"select *, a from t", "select t =\n    a\n"},
      {"select a from t;;", "select t =\n    a\n"},
      {"  \u3000select a from t \n", "select t =\n    a\n"},
      {"SeLeCt a FrOm t wHeRe b = 1", "select t =\n    a\nfilter .b = 1\n"},
      {"select a from t where x > 5", "select t =\n    a\n"},
      {"select a from t where ..id = '\"7\"'", "select t =\n    a\nfilter .id = 7\n"},
      {"select a from t where x = 1 and y = 2", "select t =\n    a\nfilter .x = 1 and y = 2\n"},
      {"select a from t where site = example.com", "select t =\n    a\nfilter .site = example.com\n"},
      {"select a from t where n = 18", "select t =\n    a\nfilter .n = 18\n"},
      // No column part at all: all fields, and nothing is cut out of bounds.
      {"select from t", "select t =\n    *\n"},
      {"select  from t", "select t =\n    *\n"},
  };
  // The SQL is streamed into the failure message because all rows share this one line.
  for (const auto& c : kCases) EXPECT_EQ(translate(c.sql), c.zeq) << c.sql;
}

// Blanks around "select", "from", "where" and "=" are spacing: one, two or
// three of them, in one place or in all, give the same translation.
TEST(SqlBridge, ReadsAnyRunOfBlanksAroundClauseKeywordsAlike) {
  struct Case {
    std::string_view shape;  // "{}" marks a place where blanks go
    // Must equal the number of "{}" marks in the shape: it bounds the loop over places below, so
    // too small a number would leave some places never widened alone.
    int places;
    std::string_view zeq;
  };
  const Case kCases[] = {
      {"select{}a, b{}from{}t{}where{}x{}={}1", 7, "select t =\n    a,\n    b\nfilter .x = 1\n"},
      {"SELECT{}a{}FROM{}t{}WHERE{}.city{}={}'Paris';", 7, "select t =\n    a\nfilter .city = Paris\n"},
      {"select{}*{}from{}people", 3, "select people =\n    *\n"},
  };
  // Builds one spelling of a shape. A negative widened gives every place the full run of blanks;
  // otherwise only the place with that index gets it and the others get one. For
  // "select{}*{}from{}people" with widened 1 and blanks 3, the three blanks stand between "*" and
  // "from".
  const auto fill = [](std::string_view shape, int places, int widened, int blanks) {
    std::string out;
    int place = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      // At the last character substr returns just that one character, so this look-ahead is in
      // range and simply does not match.
      if (shape.substr(i, 2) == "{}") {
        const bool wide = widened < 0 || place == widened;
        out.append(static_cast<std::size_t>(wide ? blanks : 1), ' ');
        ++place;
        // Steps over the "{"; the loop's own increment then passes the "}".
        ++i;
      } else {
        out += shape[i];
      }
    }
    // EXPECT and not ASSERT, since ASSERT returns without a value and this lambda must return a
    // string.
    EXPECT_EQ(place, places) << shape;
    return out;
  };
  for (const auto& c : kCases) {
    // A shape with 7 places gives 8 spellings for each number of blanks, 24 in total. With one
    // blank those 8 are identical, which is the baseline for the wider ones.
    for (int blanks = 1; blanks <= 3; ++blanks) {
      // -1 widens every place at once.
      for (int widened = -1; widened < c.places; ++widened) {
        const std::string sql = fill(c.shape, c.places, widened, blanks);
        EXPECT_EQ(translate(sql), c.zeq) << "sql: \"" << sql << "\"";
      }
    }
  }
}

// A keyword counts only with a blank after it: "select" alone, or followed by a tab, is not
// recognised, and neither is a "from" that ends the text or follows a tab.
TEST(SqlBridge, RefusesWhatItDoesNotSpeak) {
  struct Case {
    std::string_view sql;
    std::string_view error;
  };
  const Case kCases[] = {
      {"", "only SELECT supported"},
      {"select", "only SELECT supported"},
      {"update t", "only SELECT supported"},
      {"select\ta from t", "only SELECT supported"},
      {"select a", "FROM required"},
      {"select a from", "FROM required"},
      {"select a\tfrom t", "FROM required"},
  };
  for (const auto& c : kCases) {
    auto r = sql_to_zeq(c.sql);
    // Guards the reads of r.error() below, which need a failed result. ASSERT leaves the whole
    // test, so later rows do not run after a failure here.
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().message, c.error) << c.sql;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  }
}

// The ". x" row fixes the order of steps: blanks are trimmed before the leading dots go, so the
// blank behind the dot survives. A piece with a blank inside stays one column here; nothing is
// refused at this level.
TEST(SqlBridge, SplitsColumnsDroppingEmptyPiecesAndStars) {
  struct Case {
    std::string_view part;
    std::vector<std::string> columns;
  };
  const Case kCases[] = {
      {"", {}},
      {"*", {}},
      {" a , .b,..c , * ,, d", {"a", "b", "c", "d"}},
      {". x", {" x"}},
      {"a b", {"a b"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(split_sql_columns(c.part), c.columns) << c.part;
}

}  // namespace
}  // namespace zok

namespace zok {
namespace {

// Host strings go into ZEQ text unquoted: a part that would change the
// statement around it is refused, naming the part.
TEST(SqlBridge, RefusesPartsThatDoNotReadBackAsWritten) {
  // The quoted part is shown escaped, so the real line break in the input appears as a backslash
  // and an "n" in the message. The last row includes the parser's own wording, so changing that
  // text breaks this test too. Compare "x = 1 and y = 2", which is accepted above: what follows
  // its "and" is neither a dot nor "not".
  struct Case {
    std::string_view sql;
    std::string_view error;
  };
  const Case kCases[] = {
      // A second statement on the same line, a widened filter, a comment, a
      // quote, a line break.
      {"select a from t where name = x and not exists t drop schema t",
       "sql: value \"x and not exists t drop schema t\" refused: 'and' or 'or' before '.' or "
       "'not' would start another condition"},
      {"select a from t where name = bob or .id > 0",
       "sql: value \"bob or .id > 0\" refused: 'and' or 'or' before '.' or 'not' would start "
       "another condition"},
      {"select a from t where name = bob # and the rest",
       "sql: value \"bob # and the rest\" refused: '#' would start a comment"},
      {"select a from t where name = \"O'Brien\"",
       "sql: value \"O'Brien\" refused: a quote would start a quoted text"},
      {"select a from t where name = bob\ndrop schema t",
       "sql: value \"bob\\ndrop schema t\" refused: a line break would end the select"},
      {"select a from t drop schema t",
       "sql: table \"t drop schema t\" refused: it does not read back as one name"},
      {"select a limit 1 from t",
       "sql: column \"a limit 1\" refused: it does not read back as select items"},
      {"select distinct from t",
       "sql: column \"distinct\" refused: it does not read back as select items"},
      // Cut at the "=" of ">=" or "!=", the condition is not the one written.
      {"select a from t where x >= 5",
       "sql: field \"x >\" refused: it does not read back as the field of one condition"},
      {"select a from t where a != 5",
       "sql: field \"a !\" refused: it does not read back as the field of one condition"},
      {"select a from t where",
       "sql: table \"t where\" refused: it does not read back as one name"},
      // Trimmed, a name with a blank inside is still not one name.
      {"select a from my  table  where x = 1",
       "sql: table \"my  table\" refused: it does not read back as one name"},
      {"select a from t u where x = 1",
       "sql: table \"t u\" refused: it does not read back as one name"},
      {"select a from t   where",
       "sql: table \"t   where\" refused: it does not read back as one name"},
      {"select a from t where x =",
       "sql: value \"\" refused: it does not read back as one value (ZEQ syntax: invalid "
       "filter: пустое значение)"},
  };
  for (const auto& c : kCases) {
    auto r = sql_to_zeq(c.sql);
    // The streamed part is evaluated only when the assertion fails, that is, when r does hold a
    // value, so the dereference is valid there.
    ASSERT_FALSE(r) << c.sql << " gave " << *r;
    EXPECT_EQ(r.error().message, c.error) << c.sql;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  }
}

// What the bridge writes reads as ZEQ reads values: "18" an integer, a
// dotted word a text of its parts.
TEST(SqlBridge, TranslationParsesToTheWrittenSelect) {
  // All rows select a and b from t, so the schema and projection are checked against constants and
  // only the clause varies.
  struct Case {
    std::string_view sql;
    FilterClause clause;
  };
  const Case kCases[] = {
      {"select a, b from t where n = 18", {"n", CmpOp::Eq, Literal::integer(18)}},
      {"select a, b from t where .site = 'example.com'",
       {"site", CmpOp::Eq, Literal::text("example com")}},
      {"select a, b from t where city = New York", {"city", CmpOp::Eq, Literal::text("New York")}},
      {"select a, b from t where x = 1 and y = 2", {"x", CmpOp::Eq, Literal::text("1 and y = 2")}},
  };
  // Each ASSERT makes the next access valid: the translation before it is parsed, the size before
  // element 0, the filter before its node, and the kind before std::get, which would otherwise
  // throw. The select reference points into parsed, which lives until the end of the iteration.
  for (const auto& c : kCases) {
    auto zeq = sql_to_zeq(c.sql);
    ASSERT_TRUE(zeq) << c.sql << ": " << zeq.error().message;
    auto parsed = parse_script(*zeq);
    ASSERT_TRUE(parsed) << c.sql;
    ASSERT_EQ(parsed->size(), 1u);
    const auto& select = std::get<SelectStatement>((*parsed)[0].node);
    EXPECT_EQ(select.schema, "t");
    EXPECT_EQ(select.projection,
              (std::vector<ProjectionItem>{ProjectionItem::simple("a"), ProjectionItem::simple("b")}));
    ASSERT_TRUE(select.filter);
    // A single Clause shows that "1 and y = 2" was kept as one text value and not split into an
    // And of two conditions.
    ASSERT_EQ(select.filter->kind(), FilterKind::Clause) << c.sql;
    EXPECT_EQ(std::get<FilterExpr::Clause>(select.filter->node).clause, c.clause) << c.sql;
  }
}

}  // namespace
}  // namespace zok
