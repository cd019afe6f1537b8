/*
 * These tests check merging, phrase matching and ranking over posting lists, the sorted row ids at
 * which a term occurs. Union and intersection are compared on fixed small lists and then on random
 * ones, where a std::set serves as the plain reference for both order and distinctness. Phrase
 * checks and row weights take one position map per term, in term order. Weights and BM25 scores
 * are compared as bit patterns, so the expected expressions must keep the order of arithmetic used
 * by the tested functions.
 */
#include "index/fts_postings.h"
#include "index/fts_rank.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace zok {
namespace {

RowId rid(uint32_t page, uint16_t slot) { return RowId{page, slot}; }

TEST(PostingLists, UnionSortsByPageThenSlotWithoutRepeats) {
  const std::vector<PostingList> lists = {{rid(2, 1), rid(3, 0)}, {rid(1, 9), rid(2, 1)}, {}, {rid(2, 0)}};
  EXPECT_EQ(union_row_ids(lists), (PostingList{rid(1, 9), rid(2, 0), rid(2, 1), rid(3, 0)}));
  EXPECT_TRUE(union_row_ids({}).empty());
  // Lists out of order still give the sorted set.
  EXPECT_EQ(union_row_ids({{rid(3, 0), rid(1, 0)}, {rid(1, 0), rid(2, 5), rid(2, 5)}}),
            (PostingList{rid(1, 0), rid(2, 5), rid(3, 0)}));
  // Odd and even list counts: the merge pairs lists up and carries a spare.
  for (const int count : {1, 2, 4, 7, 16}) {
    // Seeded anew for each count, so a failing count gives the same lists whatever ran before it.
    std::mt19937 rng(3);
    std::vector<PostingList> lists2;
    std::set<RowId> all;
    for (int l = 0; l < count; ++l) {
      std::set<RowId> s;
      // There are only 40 * 40 = 1600 possible ids for 500 draws, so lists overlap heavily and the
      // union has many repeats to drop.
      for (int i = 0; i < 500; ++i) s.insert(rid(rng() % 40, static_cast<uint16_t>(rng() % 40)));
      all.insert(s.begin(), s.end());
      lists2.emplace_back(s.begin(), s.end());
    }
    EXPECT_EQ(union_row_ids(lists2), PostingList(all.begin(), all.end())) << count << " lists";
  }
}

TEST(PostingLists, IntersectionMatchesASetReferenceAndShortCircuitsOnEmpty) {
  // No lists at all give no rows, not every row.
  EXPECT_TRUE(intersect_postings({}).empty());
  EXPECT_TRUE(intersect_postings({{rid(1, 1)}, {}, {rid(1, 1)}}).empty());
  EXPECT_EQ(intersect_postings({{rid(1, 1), rid(1, 2), rid(2, 0)}}), (PostingList{rid(1, 1), rid(1, 2), rid(2, 0)}));
  EXPECT_EQ(intersect_postings({{rid(1, 1), rid(1, 2), rid(2, 0)}, {rid(1, 2), rid(2, 0), rid(3, 3)}}),
            (PostingList{rid(1, 2), rid(2, 0)}));

  // Random lists of very different lengths exercise both the stepping merge
  // and the galloping one.
  std::mt19937 rng(11);
  for (int round = 0; round < 50; ++round) {
    std::vector<PostingList> lists;
    std::set<RowId> common;
    bool first = true;
    const int count = 2 + round % 3;
    for (int l = 0; l < count; ++l) {
      // The first list gets 5 to 24 ids and the others 1 to 3000. Sizes must stay below the 64 *
      // 64 = 4096 distinct ids available, or the loop that fills the set would never end.
      const std::size_t size = (l == 0 ? 5 : 1) + rng() % (l == 0 ? 20 : 3000);
      std::set<RowId> s;
      while (s.size() < size) s.insert(rid(rng() % 64, static_cast<uint16_t>(rng() % 64)));
      lists.emplace_back(s.begin(), s.end());
      if (first) {
        common = s;
        first = false;
      } else {
        std::set<RowId> both;
        for (const RowId& r : common) {
          if (s.contains(r)) both.insert(r);
        }
        common = both;
      }
    }
    EXPECT_EQ(intersect_postings(lists), PostingList(common.begin(), common.end())) << round;
  }
}

TEST(RowHasPhrase, NeedsConsecutivePositionsAndAcceptsUnknownPositions) {
  const RowId r = rid(1, 1);
  const RowId other = rid(9, 9);
  const std::vector<std::string> two = {"big", "dog"};
  struct Case {
    std::vector<std::string> terms;
    std::vector<TermMap> maps;
    RowId row;
    bool expected;
  };
  // In the first case 7 is followed by 8, so the phrase holds; in the second neither 4 nor 8 is
  // among {5, 9}. The three-word case succeeds through 10, 11, 12, although the start at 1 leads
  // nowhere. An empty position list accepts the row even when a later term lacks it, while a row
  // missing after known positions is refused.
  const std::vector<Case> kCases = {
      {two, {{{r, {3, 7}}}, {{r, {5, 8}}}}, r, true},
      {two, {{{r, {3, 7}}}, {{r, {5, 9}}}}, r, false},
      {two, {{{r, {3}}}, {{other, {4}}}}, r, false},
      {two, {{{r, {}}}, {{other, {4}}}}, r, true},  // no positions: accepted at once
      {two, {{{r, {3}}}}, r, true},                 // map count differs from term count
      {{}, {}, r, false},
      {{"dog"}, {{{r, {2}}}}, r, true},
      {{"a", "b", "c"}, {{{r, {1, 10}}}, {{r, {11}}}, {{r, {2, 12}}}}, r, true},
      // Saturating addition: 65535 + 1 stays 65535.
      {two, {{{r, {65535}}}, {{r, {65535}}}}, r, true},
  };
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    const auto& c = kCases[i];
    EXPECT_EQ(row_has_phrase(c.terms, c.maps, c.row), c.expected) << i;
  }
}

// Equal bits mean equality to the last digit, with no tolerance, and also tell 0.0 from -0.0.
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

TEST(FtsRowWeight, IsCoverageTimesTenPlusProximityInInputOrder) {
  const RowId a = rid(1, 0), b = rid(2, 0), c = rid(3, 0);
  // Row a is in two of three maps and its smallest position is 4, giving 6.667 + 1/5. Row c is in
  // one, at position 7, giving 3.333 + 1/8.
  const std::vector<TermMap> maps = {{{a, {9, 12}}, {b, {}}}, {{a, {4}}}, {{c, {7}}}};
  const auto weights = fts_row_weight({b, a, c, rid(4, 0)}, maps, 3);
  ASSERT_EQ(weights.size(), 4u);
  EXPECT_EQ(weights[0].second, b);
  EXPECT_EQ(bits(weights[0].first), bits(0.0));  // positions unknown count nothing
  EXPECT_EQ(weights[1].second, a);
  EXPECT_EQ(bits(weights[1].first), bits((2.0 / 3.0) * 10.0 + 1.0 / (4.0 + 1.0)));
  EXPECT_EQ(bits(weights[2].first), bits((1.0 / 3.0) * 10.0 + 1.0 / (7.0 + 1.0)));
  EXPECT_EQ(bits(weights[3].first), bits(0.0));
  // A term count of zero gives weight 0.0 instead of a division by zero, though the row has
  // positions.
  EXPECT_EQ(bits(fts_row_weight({a}, maps, 0)[0].first), bits(0.0));
}

TEST(Bm25Score, FollowsTheFormulaBitForBit) {
  struct Case {
    std::string document;
    std::vector<std::string> terms;
    double expected;
  };
  // The length part of the BM25 denominator for documents of one and five tokens: 0.318 and 0.39,
  // with 50 as the average length. A term listed twice is scored twice, and one that is absent
  // adds nothing.
  const double k1 = (1.0 * 0.75 / 50.0 + 0.25) * 1.2;
  const double k5 = (5.0 * 0.75 / 50.0 + 0.25) * 1.2;
  const Case kCases[] = {
      {"cat", {"cat", "cat"}, 2 * (2.2 / ((0.75 / 50 + 0.25) * 1.2 + 1))},
      {"Cat", {"cat"}, (1.0 * 2.2) / (k1 + 1.0)},
      {"a cat and a dog", {"a", "dog", "bird"}, (2.0 * 2.2) / (k5 + 2.0) + (1.0 * 2.2) / (k5 + 1.0)},
      {"a cat and a dog", {}, 0.0},
      {"", {"cat"}, 0.0},
      {"... !", {"cat"}, 0.0},
      {"dog", {"cat"}, 0.0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(bits(bm25_score(c.document, c.terms)), bits(c.expected)) << c.document;
  }
}

TEST(Bm25Score, CountsEveryTokenInTheLengthBeyondTheIndexedOnes) {
  std::string doc = "cat";
  for (int i = 0; i < 70000; ++i) doc += " w";
  // Counting all 70001 tokens gives k = 1260.318; stopping at the 65536 indexed ones would give
  // 1179.948 and other bits.
  const double k = (70001.0 * 0.75 / 50.0 + 0.25) * 1.2;
  EXPECT_EQ(bits(bm25_score(doc, {"cat"})), bits(2.2 / (k + 1.0)));
}

}  // namespace
}  // namespace zok
