// Combining full-text posting lists and the phrase test over positions.
//
// A posting list is a list of RowIds ascending by (page, slot) without
// duplicates. A term map holds, for one query term, each matching row's
// positions (ascending).
#pragma once

#include "types/row_id.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zok {

using PostingList = std::vector<RowId>;
using TermMap = std::unordered_map<RowId, std::vector<uint16_t>, RowIdHash>;

// Every RowId of every list once, ascending.
PostingList union_row_ids(const std::vector<PostingList>& lists);

// The RowIds present in every list; empty when any list is. Works from the
// shortest list and stops at the first empty intermediate result.
PostingList intersect_postings(const std::vector<PostingList>& lists);

// Whether `row` holds the terms at consecutive positions. A row listed with
// no positions, or term maps that do not match the terms, are accepted.
bool row_has_phrase(const std::vector<std::string>& terms, const std::vector<TermMap>& maps, RowId row);

}  // namespace zok
