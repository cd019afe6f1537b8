#include "index/fts_tokenize.h"

#include "types/bytes.h"
#include "types/utf8.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <numeric>

namespace zok {
namespace {

bool is_word_char(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

// Appends the full lower-case mapping of one code point taken alone (no
// context, so a capital sigma always gives the medial form), root locale.
void append_lower_uncached(char32_t c, std::string& out) {
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  // Full mappings expand to at most three code points.
  constexpr int32_t kMaxMapped = 8;
  UChar dst[kMaxMapped];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, kMaxMapped, src, src_len, "", &status);
  if (U_FAILURE(status) || n > kMaxMapped) {
    append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    U16_NEXT(dst, i, n, cp);
    append_utf8(out, static_cast<char32_t>(cp));
  }
}

// ASCII letters and digits mapped to their lower case; 0 for every other
// ASCII character (which ends a token).
constexpr std::array<char, 128> kAsciiLower = [] {
  std::array<char, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<char>(c);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<char>(c - 'A' + 'a');
  return t;
}();

// What the tokenizer needs of one code point, looked up in ICU once per
// process: whether it is a word character and its lower-case mapping as
// UTF-8. Filled lazily in blocks of 256 code points.
struct CharInfo {
  uint8_t word = 0;
  uint8_t lower_len = 0;  // 0: mapping too long for `lower`, ask ICU
  char lower[14] = {};
};
constexpr unsigned kBlockBits = 8;
constexpr std::size_t kBlockSize = std::size_t{1} << kBlockBits;
constexpr std::size_t kBlocks = (0x10FFFF >> kBlockBits) + 1;
using CharBlock = std::array<CharInfo, kBlockSize>;

std::atomic<const CharBlock*> g_blocks[kBlocks];

const CharBlock* build_block(std::size_t block) {
  auto fresh = std::make_unique<CharBlock>();
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    const auto c = static_cast<char32_t>((block << kBlockBits) | i);
    CharInfo& info = (*fresh)[i];
    info.word = (c >= 0xD800 && c <= 0xDFFF) ? 0 : is_word_char(c);
    if (!info.word) continue;
    std::string lower;
    append_lower_uncached(c, lower);
    if (lower.size() <= sizeof(info.lower)) {
      info.lower_len = static_cast<uint8_t>(lower.size());
      std::memcpy(info.lower, lower.data(), lower.size());
    }
  }
  const CharBlock* expected = nullptr;
  // Another thread may have built it meanwhile; both tables are equal.
  if (g_blocks[block].compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    return fresh.release();
  }
  return expected;
}

const CharInfo& char_info(char32_t c) {
  const std::size_t block = c >> kBlockBits;
  const CharBlock* table = g_blocks[block].load(std::memory_order_acquire);
  if (!table) table = build_block(block);
  return (*table)[c & (kBlockSize - 1)];
}

}  // namespace

bool TokenCursor::next(std::string_view& token) {
  token_.clear();
  const std::size_t n = text_.size();
  while (pos_ < n) {
    const auto byte = static_cast<unsigned char>(text_[pos_]);
    if (byte < 0x80) {
      // ASCII needs no ICU: the common case of most texts.
      ++pos_;
      if (const char lower = kAsciiLower[byte]; lower != 0) {
        token_.push_back(lower);
        continue;
      }
    } else {
      const char32_t c = utf8_next(text_, pos_);
      if (c != kUtf8Invalid) {
        const CharInfo& info = char_info(c);
        if (info.word) {
          if (info.lower_len != 0) {
            token_.append(info.lower, info.lower_len);
          } else {
            append_lower_uncached(c, token_);
          }
          continue;
        }
      }
    }
    if (!token_.empty()) {
      token = token_;
      return true;
    }
  }
  if (!token_.empty()) {
    token = token_;
    return true;
  }
  return false;
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  TokenCursor cursor(text);
  std::string_view token;
  while (cursor.next(token)) tokens.emplace_back(token);
  return tokens;
}

std::string encode_positions(const std::vector<uint16_t>& positions) {
  std::string out;
  out.reserve(positions.size() * sizeof(uint16_t));
  for (uint16_t p : positions) put_u16(out, p);
  return out;
}

std::vector<uint16_t> decode_positions(std::string_view payload) {
  std::vector<uint16_t> positions(payload.size() / sizeof(uint16_t));
  for (std::size_t i = 0; i < positions.size(); ++i) {
    positions[i] = load_u16(payload.data() + i * sizeof(uint16_t));
  }
  return positions;
}

std::vector<std::pair<std::string, std::string>> term_positions(std::string_view text) {
  std::vector<std::string> tokens;
  {
    TokenCursor cursor(text);
    std::string_view token;
    while (tokens.size() < kMaxIndexedTokens && cursor.next(token)) tokens.emplace_back(token);
  }
  // Order token indexes by (term, position): each term's positions then come
  // out ascending and distinct without a second sort.
  std::vector<uint32_t> order(tokens.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const int c = tokens[a].compare(tokens[b]);
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i;
    std::string payload;
    while (j < order.size() && tokens[order[j]] == tokens[order[i]]) {
      put_u16(payload, static_cast<uint16_t>(order[j]));
      ++j;
    }
    out.emplace_back(std::move(tokens[order[i]]), std::move(payload));
    i = j;
  }
  return out;
}

}  // namespace zok
