/*
 * Checks reads that go through the buffer pool against reads of a B-tree held in memory, which
 * serve as the reference. Random trees are built by inserts and deletes, persisted into a
 * PagedFile and loaded back, so both sides describe the same pages and even leaf ids can be
 * compared. Other tests change or build pages by hand: a link into a foreign page type, unreadable
 * bytes, cycles. Where a page is damaged after loading, the loaded tree still tells what the walk
 * should have met before it. A paged read returns a Result that may hold an empty optional, which
 * keeps a failed read apart from an absent answer.
 */
#include "index/paged_read.h"

#include "btree_check.h"
#include "index/covering_payload.h"
#include "index/node_codec.h"
#include "persist_test_util.h"
#include "types/key.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <climits>
#include <random>

namespace zok {
namespace {

using test::PagedFile;


// Keys drawn so that duplicates, prefixes and the smallest keys of all (the
// empty key of Null, "\0" of Bool false, eight zero bytes of the smallest
// Int64) occur among them.
Bytes random_key(std::mt19937& rng) {
  // Cases 0 to 4 come up once in eight draws each, the default three times in eight. The narrow
  // ranges force repeats: case 3 yields just the 50 values from -25 to 24, and the texts t0 to
  // t299 make "t1" a prefix of "t12".
  switch (rng() % 8) {
    case 0: return encode_key(Value::null());
    case 1: return encode_key(Value::boolean(rng() % 2 == 0));
    case 2: return encode_key(Value::int64(INT64_MIN));
    case 3: return encode_key(Value::int64(static_cast<int64_t>(rng() % 50) - 25));
    case 4: return encode_key(Value::text(fmt::format("t{}", rng() % 300)));
    default: return encode_key(Value::int64(static_cast<int64_t>(rng() % 5000)));
  }
}

// Covers the ways a sum over "v" can meet a payload: no payload, an integer, a double, a text, and
// a payload without that field.
Bytes random_payload(std::mt19937& rng) {
  switch (rng() % 5) {
    case 0: return "";
    case 1: return test::covering_payload({{"v", encode_value(Value::int64(rng() % 100))}});
    // Here "v" comes second, so a lookup that looks at the first field alone would miss it.
    case 2: return test::covering_payload({{"w", encode_value(Value::int64(1))},
                                           {"v", encode_value(Value::float64(0.5 * (rng() % 9)))}});
    case 3: return test::covering_payload({{"v", encode_value(Value::text("9"))}});
    default: return test::covering_payload({{"u", encode_value(Value::int64(3))}});
  }
}

// Works out the reference sum entry by entry. A missing "v" or one that is neither int64 nor
// double adds nothing: payloads with v = 7, v = 1.5 and v = "9" give 8.5.
double expected_sum(const std::vector<IndexEntry>& entries) {
  double sum = 0.0;
  for (const auto& e : entries) {
    if (auto v = covering_find_field(e.payload, "v")) {
      if (auto* i = v->get_if<int64_t>()) sum += static_cast<double>(*i);
      if (auto* d = v->get_if<double>()) sum += *d;
    }
  }
  return sum;
}

std::vector<IndexEntry> visited(const BTree& tree, BytesView lo, BytesView hi) {
  std::vector<IndexEntry> out;
  // The callback gets views, so key and payload are copied into owned Bytes before they are kept.
  // Returning true carries the walk on to the end of the range.
  range_visit_rows(tree, lo, hi, [&](BytesView k, RowId r, BytesView p) {
    out.push_back(IndexEntry{Bytes(k), r, Bytes(p)});
    return true;
  });
  return out;
}

// Persisted, written and loaded back: a page-backed tree whose pages hold
// exactly what it holds.
struct PagedTree {
  PagedFile file;
  BTree tree;
  uint32_t root = 0;
};

// The same seed gives the same tree, so a failure can be repeated. `live` mirrors the tree's
// contents, which lets a deletion name an entry that is really there.
std::unique_ptr<PagedTree> random_paged_tree(uint32_t seed, int inserts) {
  auto t = std::make_unique<PagedTree>();
  std::mt19937 rng(seed);
  BTree tree = new_btree();
  std::vector<IndexEntry> live;
  for (int i = 0; i < inserts; ++i) {
    // The slot is the loop counter, so no two entries share a row as long as inserts stay within
    // 65536, and a delete hits exactly one entry even among equal keys. Braces evaluate their
    // parts left to right, which fixes the order of the rng draws.
    IndexEntry e{random_key(rng), RowId{static_cast<uint32_t>(rng() % 1000u), static_cast<uint16_t>(i)}, random_payload(rng)};
    EXPECT_TRUE(btree_insert(tree, e.key, e.row.page, e.row.slot, e.payload));
    live.push_back(std::move(e));
    if (rng() % 4 == 0) {  // deletions leave underfull and empty leaves
      // `live` can't be empty here, because an entry was pushed just above; that entry may itself
      // be the victim.
      const std::size_t victim = rng() % live.size();
      EXPECT_TRUE(btree_delete(tree, live[victim].key, live[victim].row.page, live[victim].row.slot));
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(victim));
    }
  }
  // Root 0 means that no earlier version of the tree is on pages. The builder's tree is dropped
  // afterwards and the loaded one kept, so its node ids are the page ids that the paged reads see.
  t->root = t->file.persist(tree, 0);
  t->tree = load_btree(t->file.pool(), t->root);
  return t;
}

TEST(PagedReads, AnswerLikeTheInMemoryReadsOnRandomTrees) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    // Gives 2200, 2900, 3600 and 4300 inserts for the four seeds.
    auto t = random_paged_tree(seed, 1500 + 700 * static_cast<int>(seed));
    BufferPool& pool = t->file.pool();
    const BTree& tree = t->tree;
    // The loaded tree is the yardstick for everything below, so its structure is checked before
    // its answers are relied on.
    const auto report = testing::check_tree(tree);
    ASSERT_TRUE(report.problems.empty()) << testing::problems_text(report);

    // Bounds: keys of the tree, the smallest keys, and keys between them.
    std::mt19937 rng(seed * 77);
    // The empty string is the lowest possible bound. In byte order no key of up to 300 bytes sorts
    // above 300 bytes of 0xff, so that probe reaches past the drawn keys.
    std::vector<Bytes> probes{"", Bytes(1, '\0'), Bytes(8, '\0'), Bytes(300, '\xff')};
    for (int i = 0; i < 40; ++i) probes.push_back(random_key(rng));
    for (int i = 0; i < 10; ++i) {
      Bytes k = random_key(rng);
      // With one more byte the probe sorts after k and has k as a prefix, which tests comparisons
      // that run out of bytes.
      k.push_back('\x01');
      probes.push_back(k);
    }

    for (std::size_t i = 0; i < probes.size(); ++i) {
      const Bytes& lo = probes[i];
      // There are 4 + 40 + 10 = 54 probes, and 7 has no common factor with 54, so each one serves
      // once as lo and once as hi. Probe 0 pairs with probe 3, the whole tree; probe 3 pairs with
      // probe 24, which puts lo above hi. No index is paired with itself.
      const Bytes& hi = probes[(i * 7 + 3) % probes.size()];
      SCOPED_TRACE(fmt::format("seed {} probe {}", seed, i));

      auto scan = scan_range_paged(pool, t->root, lo, hi);
      ASSERT_TRUE(scan);
      EXPECT_EQ(*scan, range_from_keys(tree, lo, hi));
      auto count = count_range_paged(pool, t->root, lo, hi);
      ASSERT_TRUE(count);
      EXPECT_EQ(*count, range_entries(tree, lo, hi).size());
      auto sum = sum_covering_paged(pool, t->root, lo, hi, "v");
      ASSERT_TRUE(sum);
      // The numbers added are small multiples of 0.5, which doubles hold exactly, so the order of
      // addition can't change the sum.
      EXPECT_DOUBLE_EQ(*sum, expected_sum(range_entries(tree, lo, hi)));

      std::vector<IndexEntry> seen, grouped, summed, first_three;
      // Makes a visitor that appends to the given vector and asks for more. The vector is captured
      // by reference and has to outlive the walk.
      auto keep = [](std::vector<IndexEntry>& into) {
        return [&into](BytesView k, RowId r, BytesView p) {
          into.push_back(IndexEntry{Bytes(k), r, Bytes(p)});
          return true;
        };
      };
      ASSERT_TRUE(visit_range_paged(pool, t->root, lo, hi, keep(seen)));
      ASSERT_TRUE(visit_range_group_paged(pool, t->root, lo, hi, keep(grouped)));
      // This visitor answers with a Result instead of a bool: an empty success goes on, an error
      // would end the walk and be returned.
      ASSERT_TRUE(visit_range_sum_paged(pool, t->root, lo, hi, [&](BytesView k, RowId r, BytesView p) -> Result<void> {
        summed.push_back(IndexEntry{Bytes(k), r, Bytes(p)});
        return {};
      }));
      // The size is tested after the push, so the third entry is kept and answers false. A range
      // with fewer than three entries is simply walked to its end.
      ASSERT_TRUE(visit_range_paged(pool, t->root, lo, hi, [&](BytesView k, RowId r, BytesView p) {
        first_three.push_back(IndexEntry{Bytes(k), r, Bytes(p)});
        return first_three.size() < 3;
      }));
      const auto expected = visited(tree, lo, hi);
      EXPECT_EQ(seen, expected);
      EXPECT_EQ(grouped, expected);
      EXPECT_EQ(summed, expected);
      // A visitor answering false ends the walk at once.
      EXPECT_EQ(first_three, std::vector<IndexEntry>(expected.begin(), expected.begin() + std::min<std::ptrdiff_t>(3, std::ssize(expected))));

      // Many probes are not keys of the tree, so this also checks that an absent key gives an
      // empty list and not an error.
      auto eq = lookup_eq_paged(pool, t->root, lo);
      ASSERT_TRUE(eq);
      EXPECT_EQ(*eq, lookup_row_ids(tree, lo));
      auto eq_entries = lookup_eq_entries_paged(pool, t->root, lo);
      ASSERT_TRUE(eq_entries);
      EXPECT_EQ(*eq_entries, lookup_eq_payloads(tree, lo));

      auto first = find_first_leaf_paged(pool, t->root, lo);
      ASSERT_TRUE(first);
      EXPECT_EQ(*first, first_leaf_reaching(tree, lo));
    }

    // The entries come in key order, so front and back hold the smallest and largest key.
    // Deletions can empty a leaf at either end, and the bounds have to look past it.
    const auto all = all_entries(tree);
    auto bounds = range_key_bounds_paged(pool, t->root);
    ASSERT_TRUE(bounds);
    ASSERT_TRUE(*bounds);
    EXPECT_EQ((*bounds)->first, all.front().first);
    EXPECT_EQ((*bounds)->second, all.back().first);
    // Covers the walks cut short by their visitor too: leaving early must still release the page.
    EXPECT_TRUE(test::no_pins_or_latches(pool));
  }
}

TEST(PagedReads, KeyBoundsSeeTheSmallestKeysOfAll) {
  struct Case {
    const char* name;
    std::vector<Value> keys;
  };
  const Case kCases[] = {
      {"null only", {Value::null()}},
      {"bool false only", {Value::boolean(false)}},
      {"smallest int64 only", {Value::int64(INT64_MIN)}},
      {"null, false, smallest int64 and text",
       {Value::text("zeta"), Value::int64(INT64_MIN), Value::boolean(false), Value::null()}},
  };
  for (const auto& c : kCases) {
    PagedFile f;
    BTree tree = new_btree();
    // The row is the same for every key, so the keys alone tell the entries apart. In the last
    // case they go in with the text first and null last, so the bounds can't come from insertion
    // order.
    for (const auto& k : c.keys) ASSERT_TRUE(btree_insert(tree, encode_key(k), 3, 3, ""));
    const uint32_t root = f.persist(tree, 0);
    auto bounds = range_key_bounds_paged(f.pool(), root);
    ASSERT_TRUE(bounds) << c.name;
    // The inner optional must be set even if the smallest key is the empty string; an empty key is
    // not the same as no key.
    ASSERT_TRUE(*bounds) << c.name;
    const auto all = all_entries(tree);
    EXPECT_EQ((*bounds)->first, all.front().first) << c.name;
    EXPECT_EQ((*bounds)->second, all.back().first) << c.name;
  }
}

TEST(PagedReads, EmptyAnswersForNoPagesAnInvertedRangeOrANonIndexRoot) {
  auto t = random_paged_tree(9, 800);
  BufferPool& pool = t->file.pool();
  const uint32_t data = t->file.data_page();
  // Root 0 stands for no pages, the other root is a readable page of a non-index type. Both have
  // to give a successful but empty answer, not an error.
  for (uint32_t root : {0u, data}) {
    auto scan = scan_range_paged(pool, root, "", Bytes(10, '\xff'));
    ASSERT_TRUE(scan);
    EXPECT_TRUE(scan->empty());
    auto bounds = range_key_bounds_paged(pool, root);
    ASSERT_TRUE(bounds);
    EXPECT_FALSE(*bounds);
    auto first = find_first_leaf_paged(pool, root, "");
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
  }
  // 4000 lies above 10, so the range is inverted although the tree has keys drawn from around both
  // values.
  const Bytes lo = encode_key(Value::int64(4000)), hi = encode_key(Value::int64(10));
  EXPECT_TRUE(scan_range_paged(pool, t->root, lo, hi)->empty());
  EXPECT_EQ(*count_range_paged(pool, t->root, lo, hi), 0u);
  EXPECT_EQ(*sum_covering_paged(pool, t->root, lo, hi, "v"), 0.0);
}

TEST(PagedReads, SumIgnoresAbsentAndNonNumericFields) {
  PagedFile f;
  BTree tree = new_btree();
  const Bytes text_v = test::covering_payload({{"v", encode_value(Value::text("12"))}});
  const Bytes other = test::covering_payload({{"w", encode_value(Value::int64(5))}});
  for (int i = 0; i < 100; ++i) {
    // Even keys carry just "w", odd keys a text "v". If the text were read as a number, the 50 odd
    // entries would add up to 600.
    ASSERT_TRUE(btree_insert(tree, encode_key(Value::int64(i)), 1, 1, i % 2 ? text_v : other));
  }
  const uint32_t root = f.persist(tree, 0);
  auto sum = sum_covering_paged(f.pool(), root, "", Bytes(9, '\xff'), "v");
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, 0.0);
}

TEST(PagedReads, ChainIntoAnotherPageTypeEndsTheWalkQuietly) {
  auto t = random_paged_tree(5, 2000);
  const auto report = testing::check_tree(t->tree);
  // With a fourth leaf there are pages beyond the broken link, so a walk that somehow skipped the
  // foreign page would be noticed.
  ASSERT_GE(report.leaves.size(), 4u);
  const uint32_t third = report.leaves[2];
  // The second leaf's link now names a data page.
  t->file.write({{third, serialize_page(new_slotted_page(third, test::kDataPage))}});
  std::vector<KeyRowId> expected;
  for (std::size_t i = 0; i < 2; ++i) {
    // The tree was loaded before the page was overwritten, so its nodes still show the original
    // leaves. The first two are what a walk can reach.
    const BTreeNode& leaf = t->tree.nodes.at(report.leaves[i]);
    for (std::size_t j = 0; j < leaf.keys.size(); ++j) expected.emplace_back(leaf.keys[j], leaf.entries[j].row);
  }
  auto scan = scan_range_paged(t->file.pool(), t->root, "", Bytes(300, '\xff'));
  ASSERT_TRUE(scan);
  EXPECT_EQ(*scan, expected);
}

TEST(PagedReads, FirstAndLastEntriesAnswerLikeTheInMemoryReads) {
  for (uint32_t seed : {7u, 8u}) {
    auto t = random_paged_tree(seed, 2500);
    BufferPool& pool = t->file.pool();
    // Zero must give an empty list, and 100000 exceeds the 2500 inserts, so it must give every
    // entry without an error.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{64}, std::size_t{65},
                          std::size_t{700}, std::size_t{100000}}) {
      SCOPED_TRACE(fmt::format("seed {} n {}", seed, n));
      auto first = first_n_paged(pool, t->root, n);
      auto last = last_n_paged(pool, t->root, n);
      ASSERT_TRUE(first);
      ASSERT_TRUE(last);
      // Equal keys too come in the in-memory order: chain order, and its
      // exact reverse from the top.
      EXPECT_EQ(*first, first_n(t->tree, n));
      EXPECT_EQ(*last, last_n(t->tree, n));
    }
    std::vector<KeyRowId> descending;
    ASSERT_TRUE(visit_descending_paged(pool, t->root, [&](BytesView k, RowId r, BytesView) {
      descending.emplace_back(Bytes(k), r);
      return true;
    }));
    // SIZE_MAX sets no limit, so the reference is the whole tree in descending order.
    EXPECT_EQ(descending, last_n(t->tree, SIZE_MAX));
    EXPECT_TRUE(test::no_pins_or_latches(pool));
  }
  PagedFile empty;
  auto none = last_n_paged(empty.pool(), 0, 3);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(PagedReads, UnreadablePageIsReturnedAndVisitorErrorsStopTheWalk) {
  auto t = random_paged_tree(6, 2000);
  const auto report = testing::check_tree(t->tree);
  const uint32_t second = report.leaves[1];
  // Writes to the file beneath the pool, which may still hold a good copy of the page. Without the
  // reopen that follows, the damage could stay unseen.
  ASSERT_TRUE(t->file.pool().file().write_page(second, Bytes(kPageSize, '\x7f')));
  t->file.reopen();
  BufferPool& pool = t->file.pool();
  std::size_t visits = 0;
  auto visit = visit_range_paged(pool, t->root, "", Bytes(300, '\xff'), [&](BytesView, RowId, BytesView) {
    ++visits;
    return true;
  });
  ASSERT_FALSE(visit);
  // What the visitor saw before the failing page stays with it.
  EXPECT_EQ(visits, t->tree.nodes.at(report.leaves[0]).keys.size());
  // Reads that build up a result fail as a whole and don't hand back the part gathered from the
  // first leaf.
  EXPECT_FALSE(scan_range_paged(pool, t->root, "", Bytes(300, '\xff')));
  EXPECT_FALSE(count_range_paged(pool, t->root, "", Bytes(300, '\xff')));
  EXPECT_FALSE(range_key_bounds_paged(pool, t->root));
  EXPECT_TRUE(test::no_pins_or_latches(pool));

  std::size_t calls = 0;
  auto stopped = visit_range_sum_paged(pool, t->root, "", Bytes(300, '\xff'),
                                       [&](BytesView, RowId, BytesView) -> Result<void> {
                                         // The error comes on the third call, while the walk is
                                         // still in the first leaf. Were that leaf shorter, the
                                         // unreadable second page would end the walk first with
                                         // another message.
                                         if (++calls == 3) return make_error(ErrorKind::Other, "visitor says no");
                                         return {};
                                       });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "visitor says no");
  EXPECT_EQ(calls, 3u);
}

TEST(PagedReads, CyclesEndWithinTheWalkBounds) {
  PagedFile f;
  const uint32_t inner = *allocate_index_page(f.pool());
  const uint32_t a = *allocate_index_page(f.pool());
  const uint32_t b = *allocate_index_page(f.pool());
  // An internal node that is its own first child: the descent gives up.
  BTreeNode loop;
  loop.kind = NodeKind::Internal;
  // One child and no separator key, so any search key leads back to the same page.
  loop.children = {inner};
  // Two leaves linked to each other, holding only keys below the range.
  BTreeNode la;
  la.keys = {"a"};
  la.entries = {LeafEntry{"", RowId{1, 1}}};
  la.next_leaf = b;
  BTreeNode lb = la;
  lb.keys = {"b"};
  lb.next_leaf = a;
  f.write({{inner, *build_index_page(inner, loop)}, {a, *build_index_page(a, la)}, {b, *build_index_page(b, lb)}});

  auto none = find_first_leaf_paged(f.pool(), inner, "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(scan_range_paged(f.pool(), inner, "", "z")->empty());

  // "c" is above both "a" and "b", so no key ever passes hi to end the walk; the limit on its
  // length has to.
  auto scan = scan_range_paged(f.pool(), a, "c", "z");
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->empty());
  // Leaf a gives its one entry, then "b" in the next leaf is past hi. The link back to leaf a must
  // not deliver "a" a second time.
  auto once = scan_range_paged(f.pool(), a, "a", "a");
  ASSERT_TRUE(once);
  EXPECT_EQ(once->size(), 1u);
}

}  // namespace
}  // namespace zok
