/*
 * Checks the tree's read functions: key order, point and range lookups, first and last entries,
 * visitors, key samples and row id listings. The tests build trees by insertion, usually with a
 * key and row number derived from the same counter, so the expected answer can be computed without
 * asking the tree. Later tests then edit nodes by hand, emptying a leaf, cutting or looping links
 * or removing a node, to pin how far a walk along the leaf chain or a descent from the root still
 * gets. Those edits depend on node ids and leaf order, which are fixed by the order of insertion.
 */
#include "index/btree.h"

#include "btree_check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <random>

namespace zok {
namespace {

using testing::check_tree;
using testing::key_of;
using testing::problems_text;

std::vector<Bytes> keys_of(const std::vector<IndexEntry>& v) {
  std::vector<Bytes> out;
  for (const auto& e : v) out.push_back(e.key);
  return out;
}
std::vector<Bytes> keys_of(const std::vector<KeyRowId>& v) {
  std::vector<Bytes> out;
  for (const auto& e : v) out.push_back(e.first);
  return out;
}

// Pages count up from 1 in insertion order, so an entry's row tells its place in the list: the
// fifth key gets row {5, 0}. The payload is the key with a p in front.
BTree tree_of(const std::vector<Bytes>& keys) {
  BTree tree = new_btree();
  uint32_t page = 1;
  for (const auto& k : keys) EXPECT_TRUE(btree_insert(tree, k, page++, 0, "p" + k));
  return tree;
}

TEST(BTreeRead, KeyOrderIsUnsignedBytesThenShorterFirst) {
  std::mt19937 rng(5);
  std::vector<Bytes> keys = {"", Bytes(1, '\0'), "a", "ab", "\x7f", "\x80", "\xff", Bytes(8, '\xff'),
                             Bytes(9, '\xff'), "abcdefgh", "abcdefghi", "abcdefgg\xff"};
  for (int i = 0; i < 300; ++i) {
    Bytes k(rng() % 20, '\0');
    // Bytes come from 0 to 3 and 0xff, so random keys often agree in their first bytes and differ
    // in length, and 0xff would sort first if bytes were compared as signed.
    for (auto& c : k) c = static_cast<char>(rng() % 3 == 0 ? 0xff : rng() % 4);  // many shared prefixes
    keys.push_back(k);
  }
  for (const auto& a : keys) {
    // Compares all ordered pairs, a key with itself included, so both directions and the equal
    // case are covered.
    for (const auto& b : keys) ASSERT_EQ(key_less(a, b), a < b);
  }
}

TEST(BTreeRead, EmptyNodeMapAnswersNothingEverywhere) {
  BTree tree = new_btree();
  // The root id now names a node that is not in the map, so each read has to cope with a missing
  // root and answer with its empty result.
  tree.nodes.clear();
  EXPECT_TRUE(btree_lookup_eq(tree, "a").empty());
  EXPECT_EQ(count_eq(tree, "a"), 0u);
  EXPECT_FALSE(leaf_entries_for_key(tree, "a"));
  EXPECT_TRUE(range_entries(tree, "", "\xff").empty());
  EXPECT_FALSE(range_key_bounds(tree, "", "\xff"));
  EXPECT_TRUE(first_n(tree, 3).empty());
  EXPECT_TRUE(last_n(tree, 3).empty());
  EXPECT_FALSE(min_entry(tree));
  EXPECT_FALSE(max_entry(tree));
  EXPECT_TRUE(all_entries(tree).empty());
  EXPECT_TRUE(all_entries_with_payload(tree).empty());
  EXPECT_TRUE(all_row_ids(tree).empty());
  EXPECT_EQ(sample_keys(tree, 32), KeySample{});
  EXPECT_FALSE(first_leaf_reaching(tree, ""));
}

TEST(BTreeRead, RangesAreInclusiveAndOrderPrefixesAndTheEmptyKeyFirst) {
  // The NUL key needs an explicit length, or the literal would be the empty key. The key b appears
  // twice so that a range must return both entries.
  const BTree tree = tree_of({"b", "", "ab", "a", "abc", "b", "c", Bytes("\x00", 1), "\xff"});
  struct Case {
    Bytes lo, hi;
    std::vector<Bytes> want;
  };
  // Bounds need not be stored keys: aa..az takes ab and abc but not a, which sorts before aa. A
  // reversed range such as b..a is empty, and so is one that falls between two neighbours, as
  // c\x01..zz does between c and \xff.
  const std::vector<Case> kCases = {
      {"", "\xff", {"", Bytes("\x00", 1), "a", "ab", "abc", "b", "b", "c", "\xff"}},
      {"a", "abc", {"a", "ab", "abc"}},
      {"ab", "ab", {"ab"}},
      {"", "", {""}},
      {"b", "a", {}},
      {"aa", "az", {"ab", "abc"}},
      {"b", "b", {"b", "b"}},
      {"c\x01", "zz", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lo + ".." + c.hi);
    EXPECT_EQ(keys_of(range_entries(tree, c.lo, c.hi)), c.want);
    EXPECT_EQ(keys_of(range_from_keys(tree, c.lo, c.hi)), c.want);
    const auto bounds = range_key_bounds(tree, c.lo, c.hi);
    ASSERT_EQ(bounds.has_value(), !c.want.empty());
    if (bounds) {
      EXPECT_EQ(bounds->first, c.want.front());
      EXPECT_EQ(bounds->second, c.want.back());
    }
  }
  const auto entries = range_entries(tree, "abc", "abc");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].payload, "pabc");
  // The key abc was the fifth inserted, hence page 5.
  EXPECT_EQ(entries[0].row, (RowId{5, 0}));
}

TEST(BTreeRead, FirstAndLastNMinAndMax) {
  const BTree tree = tree_of({key_of(3), key_of(1), key_of(5), key_of(2), key_of(4)});
  EXPECT_TRUE(first_n(tree, 0).empty());
  EXPECT_TRUE(last_n(tree, 0).empty());
  EXPECT_EQ(keys_of(first_n(tree, 2)), (std::vector<Bytes>{key_of(1), key_of(2)}));
  // last_n answers from the greatest key downwards, while first_n above goes upwards.
  EXPECT_EQ(keys_of(last_n(tree, 3)), (std::vector<Bytes>{key_of(5), key_of(4), key_of(3)}));
  EXPECT_EQ(keys_of(last_n(tree, 99)).size(), 5u);
  EXPECT_EQ(min_entry(tree)->first, key_of(1));
  EXPECT_EQ(max_entry(tree)->first, key_of(5));
  // key_of(5) was the third key inserted, so its row is on page 3.
  EXPECT_EQ(max_entry(tree)->second, (RowId{3, 0}));

  // Over several leaves.
  BTree big = new_btree();
  // 37 shares no factor with 500, so the products visit the numbers 0 to 499 once each in
  // scattered order, and the keys do not arrive sorted.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(btree_insert(big, key_of((i * 37) % 500), i, 0, {}));
  const auto last = last_n(big, 100);
  ASSERT_EQ(last.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(last[i].first, key_of(499 - i));
  const auto first = first_n(big, 70);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(first[i].first, key_of(i));
}

// last_n walks down from the root instead of along the chain: it must still
// answer exactly the chain read backwards, runs of equal keys spanning
// leaves, deletions and every n included.
TEST(BTreeRead, LastEntriesAreTheChainReadBackwards) {
  std::mt19937 rng(11);
  BTree tree = new_btree();
  for (int i = 0; i < 3000; ++i) {
    // Each of the 40 keys gets 75 entries, more than the 64 that one leaf holds, so runs must
    // cross leaves. The page is i + 1, which makes each row unique.
    ASSERT_TRUE(btree_insert(tree, key_of(i % 40), static_cast<uint32_t>(i + 1), 0, {}));
  }
  for (int i = 0; i < 800; ++i) {
    const uint32_t page = static_cast<uint32_t>(rng() % 3000 + 1);
    // The key is recovered from the page: page 41 was inserted with i = 40, so its key is
    // key_of(0). A page drawn a second time is already gone, so the result is not checked.
    btree_delete(tree, key_of(static_cast<int>((page - 1) % 40)), page, 0);
  }
  std::vector<KeyRowId> backwards = all_entries(tree);
  std::reverse(backwards.begin(), backwards.end());
  // 64 and 65 lie on either side of what one full leaf holds; the last two ask for exactly
  // everything and for more than there is.
  for (std::size_t n : {std::size_t{1}, std::size_t{64}, std::size_t{65}, std::size_t{1000}, backwards.size(),
                        backwards.size() + 5}) {
    const std::vector<KeyRowId> last = last_n(tree, n);
    const std::size_t want = std::min(n, backwards.size());
    ASSERT_EQ(last.size(), want) << n;
    EXPECT_TRUE(std::equal(last.begin(), last.end(), backwards.begin())) << n;
  }
}

TEST(BTreeRead, EmptyLeavesInTheChainArePassedOver) {
  BTree tree = new_btree();
  for (int i = 0; i < 65 * 3; ++i) ASSERT_TRUE(btree_insert(tree, key_of(i), i, 0, {}));
  // Empty one leaf in the middle by hand (as a page-backed load could leave).
  const auto report = check_tree(tree);
  ASSERT_GE(report.leaves.size(), 3u);
  BTreeNode& middle = tree.nodes.at(report.leaves[1]);
  // Both neighbours' keys are copied before the middle leaf is emptied, as they are the bounds
  // that force the range walk across it.
  const Bytes first_after = tree.nodes.at(report.leaves[2]).keys.front();
  const Bytes last_before = tree.nodes.at(report.leaves[0]).keys.back();
  const std::size_t removed = middle.keys.size();
  middle.keys.clear();
  // Keys and entries run in parallel, so they have to be emptied together.
  middle.entries.clear();
  EXPECT_EQ(all_entries(tree).size(), 65u * 3 - removed);
  const auto range = range_from_keys(tree, last_before, first_after);
  EXPECT_EQ(keys_of(range), (std::vector<Bytes>{last_before, first_after}));
  // The key sorts just after the last one of the first leaf. The emptied leaf has no key that
  // reaches it, so the answer must be the leaf after that.
  EXPECT_EQ(*first_leaf_reaching(tree, last_before + "x"), report.leaves[2]);
}

TEST(BTreeRead, VisitorsSeeEveryEntryOfTheRangeInKeyOrderWithItsPayload) {
  BTree tree = new_btree();
  for (int i = 0; i < 300; ++i) {
    // 7 shares no factor with 300, so each key is inserted once, out of order. Key and payload
    // carry the same number, which exposes a payload handed over with the wrong key.
    ASSERT_TRUE(btree_insert(tree, key_of((i * 7) % 300), i, 0, fmt::format("v{}", (i * 7) % 300)));
  }
  std::vector<std::pair<Bytes, Bytes>> seen;
  // The visitor receives views, so it stores owned copies that the checks can read after the walk
  // has ended.
  const EntryVisitor visit = [&](BytesView k, BytesView p) { seen.emplace_back(Bytes(k), Bytes(p)); };
  range_visit(tree, key_of(50), key_of(249), visit);
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(seen[i].first, key_of(50 + i));
    EXPECT_EQ(seen[i].second, fmt::format("v{}", 50 + i));
  }
  seen.clear();
  range_sum_covering(tree, key_of(299), "\xff", visit);
  range_visit_group(tree, "", key_of(0), visit);
  // Both calls append to the same list, so key 299 from the first call stands before key 0 from
  // the second.
  EXPECT_EQ(seen, (std::vector<std::pair<Bytes, Bytes>>{{key_of(299), "v299"}, {key_of(0), "v0"}}));
}

TEST(BTreeRead, SampleKeysKeepsFirstAndLastAndSpreadsTheRest) {
  {
    BTree tree = new_btree();
    for (int k = 0; k < 5; ++k)
      for (int r = 0; r < 3; ++r) ASSERT_TRUE(btree_insert(tree, key_of(k), r, 0, {}));
    const auto s = sample_keys(tree, 32);
    EXPECT_EQ(s.entries, 15u);
    EXPECT_EQ(s.distinct, 5u);
    // Five distinct keys are fewer than the 32 asked for, so the sample holds each of them once
    // although the tree has 15 entries.
    EXPECT_EQ(s.keys, (std::vector<Bytes>{key_of(0), key_of(1), key_of(2), key_of(3), key_of(4)}));
  }
  {
    BTree tree = tree_of({"only"});
    EXPECT_EQ(sample_keys(tree, 32), (KeySample{1, 1, {"only"}}));
  }
  struct Case {
    std::size_t n;
    int distinct;
  };
  // In each case there are more distinct keys than the sample may hold, so its size is exact.
  // Requests for 0 and 1 are treated as 2, because the first and the last key are always kept.
  for (const auto& c : {Case{32, 1000}, Case{0, 50}, Case{1, 7}, Case{10, 11}, Case{3, 64 * 5}}) {
    SCOPED_TRACE(fmt::format("n {} distinct {}", c.n, c.distinct));
    BTree tree = new_btree();
    for (int i = 0; i < c.distinct * 2; ++i) ASSERT_TRUE(btree_insert(tree, key_of(i / 2), i, 0, {}));
    const auto s = sample_keys(tree, c.n);
    const std::size_t m = std::max<std::size_t>(c.n, 2);
    EXPECT_EQ(s.entries, uint64_t(c.distinct) * 2);
    EXPECT_EQ(s.distinct, uint64_t(c.distinct));
    ASSERT_EQ(s.keys.size(), m);
    EXPECT_EQ(s.keys.front(), key_of(0));
    EXPECT_EQ(s.keys.back(), key_of(c.distinct - 1));
    for (std::size_t i = 1; i < s.keys.size(); ++i) EXPECT_LT(s.keys[i - 1], s.keys[i]);
    // Evenly spread: no gap between neighbours exceeds twice the mean gap.
    const double mean = double(c.distinct - 1) / double(m - 1);
    for (std::size_t i = 1; i < s.keys.size(); ++i) {
      // The number starts after the one-character prefix of the key.
      const int gap = std::stoi(s.keys[i].substr(1)) - std::stoi(s.keys[i - 1].substr(1));
      EXPECT_LE(gap, 2 * mean + 1);
    }
  }
}

TEST(BTreeRead, AllRowIdsFallsBackToEveryLeafWhenTheChainLostLeaves) {
  BTree tree = new_btree();
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(btree_insert(tree, key_of(i), i, 0, {}));
  const auto ordered = all_row_ids(tree);
  ASSERT_EQ(ordered.size(), 65u);
  for (int i = 0; i < 65; ++i) EXPECT_EQ(ordered[i], (RowId{uint32_t(i), 0}));

  tree.nodes.at(1).next_leaf = 0;  // the chain now ends after leaf 1
  // The 65th insertion split leaf 1 into 32 and 33 entries, so only the first 32 are left on the
  // chain.
  EXPECT_EQ(all_entries(tree).size(), 32u);
  auto every = all_row_ids(tree);
  ASSERT_EQ(every.size(), 65u);
  // The fallback need not return rows in key order, so they are sorted. Pages equal the key
  // numbers here, which makes row order and key order the same.
  std::sort(every.begin(), every.end());
  EXPECT_EQ(every, ordered);
}

TEST(BTreeRead, DamagedLinksCannotMakeAWalkLoopForever) {
  BTree tree = new_btree();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(btree_insert(tree, key_of(i), i, 0, {}));
  const uint32_t last = check_tree(tree).leaves.back();

  // Each kind of damage is done to a fresh copy, so the cases do not affect one another.
  BTree looped = tree;
  looped.nodes.at(last).next_leaf = leftmost_leaf(looped);  // chain cycle
  EXPECT_EQ(all_entries(looped).size(), 200u);
  // The huge count cannot be what stops the walk; it has to end once the 200 entries have been
  // given.
  EXPECT_EQ(last_n(looped, 1u << 30).size(), 200u);
  EXPECT_EQ(sample_keys(looped, 32).keys.front(), key_of(0));
  EXPECT_EQ(count_eq(looped, key_of(199)), 1u);  // the walk ends at a greater key

  BTree cycle = tree;
  cycle.nodes.at(cycle.root).children[0] = cycle.root;  // child-link cycle
  // Key 0 descends through child 0, which leads back to the root, so the descent never meets a
  // leaf and must give up. The insertion then reports failure instead of hanging.
  EXPECT_EQ(find_leaf(cycle, key_of(0)), kNoNode);
  EXPECT_FALSE(btree_insert(cycle, key_of(0), 1, 0, {}));
  EXPECT_EQ(leftmost_leaf(cycle), cycle.root);
  EXPECT_TRUE(all_entries(cycle).empty());  // the "leftmost leaf" is internal: no keys read
  EXPECT_EQ(count_eq(cycle, key_of(150)), 1u);  // the descent still reaches the right side

  // An internal node that lost its children: reads answer nothing, the
  // insertion descent stops the process as the broken invariant it is.
  BTree childless = tree;
  childless.nodes.at(childless.root).children.clear();
  EXPECT_EQ(count_eq(childless, key_of(5)), 0u);
  EXPECT_FALSE(leaf_entries_for_key(childless, key_of(5)));
  // The statement runs in a child process, so the test itself goes on; the text is matched against
  // what that process writes to its error output.
  EXPECT_DEATH((void)btree_insert(childless, key_of(5), 1, 0, {}), "descent beyond the children");
}

TEST(BTreeRead, MissingLeafEndsWalksButNotOtherLookups) {
  BTree tree = new_btree();
  for (int i = 0; i < 65 * 3; ++i) ASSERT_TRUE(btree_insert(tree, key_of(i), i, 0, {}));
  const auto leaves = check_tree(tree).leaves;
  const Bytes lost_first = tree.nodes.at(leaves[1]).keys.front();
  tree.nodes.erase(leaves[1]);
  const auto all = all_entries(tree);
  // The chain passes through the removed leaf, so the walk stops after the first leaf even though
  // later ones still exist.
  EXPECT_EQ(all.size(), tree.nodes.at(leaves[0]).keys.size());
  EXPECT_TRUE(btree_lookup_eq(tree, lost_first).empty());
  // A key beyond the gap is still found through the descent.
  const Bytes beyond = tree.nodes.at(leaves.back()).keys.back();
  EXPECT_EQ(lookup_row_ids(tree, beyond).size(), 1u);
}

}  // namespace
}  // namespace zok
