/*
 * Checks the byte form of the field values stored beside an index key, both reading and writing. A
 * payload is a 16-bit count followed by items, and an item is a name and an encoded value, each
 * with its length in front. The reading tests cut or alter such payloads and expect the items
 * before the damage to stay readable through covering_find_field, the CoveringPayload reader and
 * decode_covering_payload. The writing tests fix the order of the fields, the exact bytes, the
 * cases that give no payload, and the limits on name length and item count.
 */
#include "index/covering_payload.h"

#include "covering_payload_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace zok {
namespace {

using test::put_covering_item;

// Items a = Int64 7, b = Text "x", c = Float64 2.5, under a count of `count`.
Bytes three_items(uint16_t count = 3) {
  // Always appends three items, whatever count says, so a caller can make a header that announces
  // fewer items than follow.
  Bytes out;
  put_u16(out, count);
  put_covering_item(out, "a", encode_value(Value::int64(7)));
  put_covering_item(out, "b", encode_value(Value::text("x")));
  put_covering_item(out, "c", encode_value(Value::float64(2.5)));
  return out;
}

// Gives no value both for a missing field and for one of another type, so a comparison with 7
// fails in either case instead of reading through a null pointer.
std::optional<int64_t> as_int(const std::optional<Value>& v) {
  if (!v) return std::nullopt;
  if (auto* i = v->get_if<int64_t>()) return *i;
  return std::nullopt;
}

TEST(CoveringPayload, FindsTheFirstItemOfThatExactName) {
  const Bytes p = three_items();
  EXPECT_EQ(as_int(covering_find_field(p, "a")), 7);
  const auto b = covering_find_field(p, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b->get_if<std::string>(), "x");
  ASSERT_TRUE(covering_find_field(p, "c"));
  EXPECT_EQ(*covering_find_field(p, "c")->get_if<double>(), 2.5);
  EXPECT_FALSE(covering_find_field(p, "d"));
  EXPECT_FALSE(covering_find_field(p, "A"));
  EXPECT_FALSE(covering_find_field(p, "ab"));

  Bytes dup;
  put_u16(dup, 2);
  put_covering_item(dup, "a", encode_value(Value::int64(1)));
  put_covering_item(dup, "a", encode_value(Value::int64(2)));
  // The lookup stops at the first item of the name. decode_covering_payload treats a repeated name
  // the other way round and keeps the last.
  EXPECT_EQ(as_int(covering_find_field(dup, "a")), 1);
}

TEST(CoveringPayload, ShortAndDamagedPayloadsGiveWhatPrecedesTheDefect) {
  const Bytes full = three_items();
  // The terms are the count, the name length, the one-byte name, the value length and the
  // nine-byte Int64 value, so the second item starts at offset 18.
  const std::size_t first_item_end = 2 + 2 + 1 + 4 + 9;
  Bytes bad_name = three_items();
  // Two bytes of name length come first, so offset 20 is the second item's name. The byte 0xff
  // cannot occur in UTF-8.
  bad_name[first_item_end + 2] = '\xff';  // the second name is no longer UTF-8
  Bytes bad_value;
  put_u16(bad_value, 2);
  // The lengths of this item are right and only its value is unreadable, so the reader can still
  // step over it and find b.
  put_covering_item(bad_value, "a", Bytes("\x63", 1));  // unknown tag
  put_covering_item(bad_value, "b", encode_value(Value::int64(3)));
  Bytes short_value;
  put_u16(short_value, 1);
  put_covering_item(short_value, "a", Bytes("\x02\x01", 2));  // Int64 cut short

  struct Case {
    const char* what;
    Bytes payload;
    std::optional<int64_t> a;
    bool b, c;
  };
  // The expected a, b and c tell how far reading got. A count of 1 hides b and c although their
  // bytes are present, and a cut at offset 23 falls inside the second item, so only a is found.
  const Case kCases[] = {
      {"empty", Bytes(), std::nullopt, false, false},
      {"one byte", Bytes(1, '\x03'), std::nullopt, false, false},
      {"count only", Bytes("\x03\x00", 2), std::nullopt, false, false},
      {"count zero", three_items(0), std::nullopt, false, false},
      {"count one", three_items(1), 7, false, false},
      {"cut in the second item", full.substr(0, first_item_end + 5), 7, false, false},
      {"cut in the last value", full.substr(0, full.size() - 1), 7, true, false},
      {"one stray byte after the first", full.substr(0, first_item_end + 1), 7, false, false},
      {"second name not UTF-8", bad_name, 7, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(as_int(covering_find_field(c.payload, "a")), c.a);
    EXPECT_EQ(covering_find_field(c.payload, "b").has_value(), c.b);
    EXPECT_EQ(covering_find_field(c.payload, "c").has_value(), c.c);
  }
  // A value that does not decode answers none, and so does a short one.
  EXPECT_FALSE(covering_find_field(bad_value, "a"));
  EXPECT_EQ(as_int(covering_find_field(bad_value, "b")), 3);
  EXPECT_FALSE(covering_find_field(short_value, "a"));
}

TEST(CoveringPayload, ReaderReportsTheDefectThatEndedIt) {
  const Bytes full = three_items();
  CoveringPayload whole(full);
  int n = 0;
  while (whole.next()) ++n;
  EXPECT_EQ(n, 3);
  // Reaching the announced count is a normal end. The shortened payload below also stops, but with
  // an item still owed, and only defective() tells the two apart.
  EXPECT_FALSE(whole.defective());

  const Bytes short_bytes = full.substr(0, full.size() - 1);
  CoveringPayload cut(short_bytes);
  n = 0;
  while (cut.next()) ++n;
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(cut.defective());
  // Once ended by a defect, the reader stays ended.
  EXPECT_FALSE(cut.next());
}

TEST(CoveringPayload, EntryConversionsKeepOrderAndDropOnePart) {
  // The keys are out of order and k2 occurs twice, so a conversion that sorted the entries or
  // merged equal keys would show.
  std::vector<IndexEntry> entries = {{"k2", {2, 0}, "p2"}, {"k1", {1, 1}, "p1"}, {"k2", {3, 2}, ""}};
  EXPECT_EQ(entries_to_rowid_payloads(entries),
            (std::vector<RowIdPayload>{{{2, 0}, "p2"}, {{1, 1}, "p1"}, {{3, 2}, ""}}));
  EXPECT_EQ(entries_to_key_rowids(entries),
            (std::vector<KeyRowId>{{"k2", {2, 0}}, {"k1", {1, 1}}, {"k2", {3, 2}}}));
  EXPECT_TRUE(entries_to_key_rowids({}).empty());
}

}  // namespace
}  // namespace zok

namespace zok {
namespace {

TEST(CoveringPayloadWriter, IncludeFieldsComeFirstThenKeyFieldsEachOnce) {
  Row row;
  row.emplace("a", Value::int64(7));
  row.emplace("b", Value::text("x"));
  row.emplace("c", Value::int64(1));
  // The name a is in both lists but is written once, at its place in include, so the count is 2.
  // The row's c is in neither list and is left out.
  const std::vector<std::string> include{"b", "a"}, fields{"a"};
  auto payload = build_covering_payload(include, fields, false, row);
  ASSERT_TRUE(payload);
  Bytes expected;
  put_u16(expected, 2);
  test::put_covering_item(expected, "b", encode_value(Value::text("x")));
  test::put_covering_item(expected, "a", encode_value(Value::int64(7)));
  EXPECT_EQ(*payload, expected);

  // Absent names are skipped; none present gives a payload of count 0.
  EXPECT_EQ(*build_covering_payload(include, fields, false, Row{}), Bytes("\0\0", 2));
  // No include list, or full text: no payload at all.
  EXPECT_EQ(*build_covering_payload({}, fields, false, row), Bytes());
  EXPECT_EQ(*build_covering_payload(include, fields, true, row), Bytes());
}

TEST(CoveringPayloadWriter, RefusesWhatItsLengthFieldsCannotHold) {
  const Value v = Value::int64(1);
  // One byte above the limit is refused, while exactly the limit must be written and read back.
  const std::string long_name(kCoveringMaxName + 1, 'n');
  const CoveringItem too_long[] = {{long_name, &v}};
  EXPECT_FALSE(encode_covering_payload(too_long));
  const std::string just_fits(kCoveringMaxName, 'n');
  const CoveringItem fits[] = {{just_fits, &v}};
  auto ok = encode_covering_payload(fits);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(value_eq(*covering_find_field(*ok, just_fits), v));

  // The names here are short, so it is the number of items that goes over its limit.
  std::vector<CoveringItem> many(kCoveringMaxItems + 1, CoveringItem{"x", &v});
  EXPECT_FALSE(encode_covering_payload(many));
}

}  // namespace
}  // namespace zok

namespace zok {
namespace {

// Reads two hex digits and skips one separator per step. The bound looks at the second digit, so a
// space at the end is harmless and text without one keeps its last byte.
Bytes hex_bytes(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The payload of an index on a with include [b, a] for {a: 1, b: "x"}.
const Bytes kIncludeBA = hex_bytes(
    "02 00 01 00 62 06 00 00 00 04 01 00 00 00 78 01 00 61 09 00 00 00 02 01 00 00 00 00 00 00 00 ");

TEST(CoveringPayloadWriter, WritesTheExactBytesOfIncludeThenKey) {
  Row row;
  row.emplace("a", Value::int64(1));
  row.emplace("b", Value::text("x"));
  const std::vector<std::string> include{"b", "a"}, fields{"a"};
  auto payload = build_covering_payload(include, fields, false, row);
  ASSERT_TRUE(payload);
  // The expected bytes are spelled out rather than built with the test helper, so a change of
  // format made in both the writer and the helper would still be noticed.
  EXPECT_EQ(*payload, kIncludeBA);
}

TEST(CoveringPayloadDecode, GivesEveryItemUpToTheFirstDefect) {
  // The same sum as for the Int64 item, but the Text value x takes six bytes, so the second item
  // starts at offset 15.
  const std::size_t second_item = 2 + 2 + 1 + 4 + 6;
  Bytes undecodable;
  put_u16(undecodable, 2);
  test::put_covering_item(undecodable, "b", encode_value(Value::text("x")));
  // The item is well formed around a value that cannot be decoded, which is a different defect
  // from a cut.
  test::put_covering_item(undecodable, "a", Bytes("\x63", 1));
  Bytes repeated;
  put_u16(repeated, 2);
  test::put_covering_item(repeated, "a", encode_value(Value::int64(1)));
  test::put_covering_item(repeated, "a", encode_value(Value::int64(2)));
  Bytes bad_name = kIncludeBA;
  bad_name[second_item + 2] = '\xff';
  Bytes count_one = kIncludeBA;
  // The count is stored low byte first, so changing byte 0 alone turns 2 into 1 while both items
  // stay in place.
  count_one[0] = '\x01';

  struct Case {
    const char* what;
    Bytes payload;
    std::vector<std::string> names;  // the fields the map holds
  };
  const Case kCases[] = {
      {"whole", kIncludeBA, {"a", "b"}},
      {"empty", Bytes(), {}},
      {"one byte", Bytes(1, '\x02'), {}},
      {"count zero", Bytes("\0\0", 2), {}},
      {"cut in the second item's name", kIncludeBA.substr(0, second_item + 3), {"b"}},
      {"cut in the second item's value", kIncludeBA.substr(0, kIncludeBA.size() - 2), {"b"}},
      {"second name not UTF-8", bad_name, {"b"}},
      {"second value does not decode", undecodable, {"b"}},
      {"count below the items", count_one, {"b"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Row map = decode_covering_payload(c.payload);
    std::vector<std::string> names;
    for (const auto& [name, value] : map) names.push_back(name);
    // Sorted so that the comparison does not depend on the order in which the map gives its
    // fields.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
    // The values are checked as well as the names, since a damaged payload must not yield a field
    // with altered contents.
    if (map.contains("b")) {
      EXPECT_TRUE(value_eq(map.at("b"), Value::text("x")));
    }
    if (map.contains("a")) {
      EXPECT_TRUE(value_eq(map.at("a"), Value::int64(1)));
    }
  }
  // A cut second item still leaves the first to covering_find_field.
  const Bytes cut = kIncludeBA.substr(0, second_item + 3);
  EXPECT_TRUE(covering_find_field(cut, "b"));
  EXPECT_FALSE(covering_find_field(cut, "a"));
  EXPECT_FALSE(covering_find_field(Bytes(1, '\x02'), "b"));

  // A later item of a name replaces the earlier one.
  const Row twice = decode_covering_payload(repeated);
  // Both items are valid, so the single entry with value 2 comes from replacement and not from an
  // early stop, which would have left 1.
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_TRUE(value_eq(twice.at("a"), Value::int64(2)));
}

}  // namespace
}  // namespace zok
