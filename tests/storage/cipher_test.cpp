/*
 * Checks how keys are parsed from hex, how pages are sealed in place, and how log records are
 * wrapped in encrypted frames. Sealing draws a new nonce each time, so ciphertext cannot be
 * compared with fixed bytes; the tests seal, open again and compare plaintext, or damage one input
 * and expect an error. A page opens only with the key and page id it was sealed for. A frame
 * carries its own length, and input without the frame's magic passes through as a plain record.
 */
#include "storage/cipher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "storage/page.h"
#include "support/child_process.h"

namespace zok {
namespace {

// Byte i of this key has the value i, which makes the expected key easy to build and a shifted
// digit easy to see.
const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Different small seeds give different keys: seed 1 starts at 0x1f, seed 2 at 0x3e. The cast wraps
// values past 255.
PageKey key_of(uint8_t seed) {
  std::array<uint8_t, kPageKeySize> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed * 31 + i);
  return PageKey(b);
}

TEST(ParseKeyHex, AcceptsDigitsInAnyCaseAmidUnicodeWhiteSpaceOnly) {
  std::array<uint8_t, kPageKeySize> expected_bytes{};
  for (size_t i = 0; i < expected_bytes.size(); ++i) expected_bytes[i] = static_cast<uint8_t>(i);
  const PageKey expected(expected_bytes);
  std::string upper = kHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string plus_group = "+0" + kHex.substr(2);           // "+0" reads as 0
  std::string plus_digit = "+f" + kHex.substr(2);           // first byte 0x0f
  // Two bytes of "é" replace two digits, so the text still has 64 bytes and a length check alone
  // would let it through.
  std::string multibyte = kHex.substr(0, 62) + "\xc3\xa9";  // 64 bytes, "é" at the end
  std::string multibyte_mid = kHex.substr(0, 30) + "\xc3\xa9" + kHex.substr(32);

  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // The rows with an inner blank, a "g", a sign or "0x" replace digits instead of adding any, so
  // they stay 64 characters long and must be refused for their content, not their length.
  const Case kCases[] = {
      {"lower case", kHex, true},
      {"upper case", upper, true},
      {"ascii blanks around", " \t\r\n" + kHex + "\n\t ", true},
      {"no-break space around", "\xc2\xa0" + kHex + "\xc2\xa0", true},
      {"ideographic space and NEL", "\xe3\x80\x80" + kHex + "\xc2\x85", true},
      {"plus group", plus_group, true},
      {"63 digits", kHex.substr(1), false},
      {"65 digits", kHex + "0", false},
      {"blank inside", kHex.substr(0, 10) + " " + kHex.substr(11), false},
      {"non-hex letter", "g" + kHex.substr(1), false},
      {"minus group", "-1" + kHex.substr(2), false},
      {"plus second", "1+" + kHex.substr(2), false},
      {"0x prefix", "0x" + kHex.substr(2), false},
      {"multibyte at the end", multibyte, false},
      {"multibyte in the middle", multibyte_mid, false},
      {"zero width space is not white space", "\xe2\x80\x8b" + kHex, false},
      {"empty", "", false},
  };
  for (const auto& c : kCases) {
    auto key = parse_key_hex(c.text);
    EXPECT_EQ(key.has_value(), c.ok) << c.what;
  }
  EXPECT_TRUE(*parse_key_hex(kHex) == expected);
  EXPECT_TRUE(*parse_key_hex(upper) == expected);
  EXPECT_TRUE(*parse_key_hex("\xc2\xa0" + kHex + " ") == expected);
  EXPECT_TRUE(*parse_key_hex(plus_group) == expected);
  auto plus = parse_key_hex(plus_digit);
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->data()[0], 0x0f);
  EXPECT_EQ(plus->data()[31], 0x1f);
}

// Builds a valid page around a searchable text, so a test can tell whether plaintext is still
// visible after sealing.
Bytes marked_page(uint32_t id) {
  SlottedPage p = new_slotted_page(id, static_cast<uint8_t>(PageType::Data));
  (void)page_insert(p, "SECRET-MARKER-" + std::to_string(id));
  return serialize_page(p);
}

TEST(SealPage, SealsDifferentlyEachTimeAndOpensToThePlainPage) {
  const PageKey key = key_of(1);
  Bytes plain = marked_page(7);
  for (size_t i = kSealedPageBody; i < kPageSize; ++i) plain[i] = 'R';  // reserve is not kept
  Bytes a = plain, b = plain;
  // seal_page and open_page overwrite the buffer they are given, hence the separate copies a and
  // b.
  ASSERT_TRUE(seal_page(a.data(), key, 7));
  ASSERT_TRUE(seal_page(b.data(), key, 7));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find("SECRET-MARKER"), std::string::npos);
  ASSERT_TRUE(open_page(a.data(), key, 7));
  ASSERT_TRUE(open_page(b.data(), key, 7));
  Bytes want = plain;
  // Opening restores the body and leaves the reserve zeroed, so the 'R' bytes must not come back.
  std::fill(want.begin() + kSealedPageBody, want.end(), '\0');
  EXPECT_EQ(a, want);
  EXPECT_EQ(b, want);
}

TEST(SealPage, AnyMismatchFailsToOpen) {
  const PageKey key = key_of(1);
  Bytes sealed = marked_page(7);
  ASSERT_TRUE(seal_page(sealed.data(), key, 7));
  // Every cause gives the same message; a caller cannot tell a wrong key from a damaged page.
  const std::string kFailed = "aes-gcm open failed (wrong key or tampered page)";

  struct Case {
    const char* what;
    size_t flip;  // byte to flip, or kPageSize for none
    uint32_t id;
    PageKey key;
  };
  // The "other position" row leaves the bytes and the key alone and changes only the id, which
  // shows that the id takes part in the seal. The flips cover the body up to its last byte, the
  // nonce and the last byte of the page.
  const Case kCases[] = {
      {"other key", kPageSize, 7, key_of(2)},
      {"other position", kPageSize, 8, key},
      {"ciphertext byte", 100, 7, key},
      {"last ciphertext byte", kSealedPageBody - 1, 7, key},
      {"nonce byte", kSealedPageNonceOffset + 3, 7, key},
      {"tag byte", kPageSize - 1, 7, key},
  };
  for (const auto& c : kCases) {
    // A fresh copy for each row, because open_page works in the buffer and flips must not add up.
    Bytes page = sealed;
    if (c.flip < kPageSize) page[c.flip] = static_cast<char>(page[c.flip] ^ 0x01);
    auto r = open_page(page.data(), c.key, c.id);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), kFailed) << c.what;
  }
  // A page that was never sealed does not open either.
  Bytes plain = marked_page(3);
  EXPECT_EQ(open_page(plain.data(), key, 3).error(), kFailed);
}

std::string nonce_of(const Bytes& sealed) { return sealed.substr(kSealedPageNonceOffset, kNonceSize); }

// A forked child and its parent must never seal with the same nonce, even
// though both continue from the same process state.
TEST(SealPage, ForkedChildDrawsItsOwnNonces) {
  const PageKey key = key_of(1);
  Bytes first = marked_page(1);
  // Sealing once before the fork makes sure that any generator state already exists and is copied
  // into the child; otherwise both sides might simply start afresh.
  ASSERT_TRUE(seal_page(first.data(), key, 1));
  const auto child = test::run_in_child([&] {
    Bytes p = marked_page(1);
    if (!seal_page(p.data(), key, 1)) std::_Exit(1);
    // The child's memory is not visible to the parent, so the nonce travels over the captured
    // stderr. Nothing else may be printed there, or the size check below fails.
    std::fwrite(p.data() + kSealedPageNonceOffset, 1, kNonceSize, stderr);
  });
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(child.exit_code, 0);
  ASSERT_EQ(child.stderr_text.size(), kNonceSize);
  Bytes next = marked_page(1);
  ASSERT_TRUE(seal_page(next.data(), key, 1));
  // This is the decisive comparison: both nonces are the first ones drawn after the fork.
  EXPECT_NE(child.stderr_text, nonce_of(next));
  EXPECT_NE(child.stderr_text, nonce_of(first));
  EXPECT_NE(nonce_of(first), nonce_of(next));
}

TEST(WalFrame, SealsAndOpensExactlyTheRecord) {
  const PageKey key = key_of(4);
  // The fixed seed gives the same records on each run. The lengths include an empty record and one
  // too long for a 16-bit length field.
  std::mt19937 rng(3);
  for (size_t len : {0, 1, 31, 4096, 70000}) {
    Bytes record(len, '\0');
    for (auto& c : record) c = static_cast<char>(rng());
    auto frame = seal_wal_record(record, key);
    ASSERT_TRUE(frame);
    // The 36 extra bytes are 4 of magic, 12 of nonce, 4 of length and 16 of tag. The length at
    // offset 16 counts record and tag: for 31 bytes it is 47, and the frame is 67 bytes long.
    ASSERT_EQ(frame->size(), len + 36);
    EXPECT_EQ(frame->substr(0, 4), "WENC");
    EXPECT_EQ(load_u32(frame->data() + 16), len + 16);
    auto back = open_wal_frame(*frame, &key);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back == record);
    // Bytes after the frame are ignored.
    auto padded = open_wal_frame(*frame + "trailing", &key);
    ASSERT_TRUE(padded);
    EXPECT_TRUE(*padded == record);
  }
  auto again_a = seal_wal_record("same", key);
  auto again_b = seal_wal_record("same", key);
  EXPECT_NE(*again_a, *again_b);
}

TEST(WalFrame, MalformedFramesGiveTheirErrors) {
  const PageKey key = key_of(4);
  const Bytes frame = *seal_wal_record("a log record", key);
  Bytes claims_more = frame;
  // The sealed part starts at byte 20. For this 12-byte record it has 28 bytes, and the field now
  // claims 29.
  store_u32(claims_more.data() + 16, static_cast<uint32_t>(frame.size() - 20 + 1));
  Bytes short_length = frame;
  // A length of 3 fits in the frame, so it is not a truncation, but it cannot even hold the
  // 16-byte tag.
  store_u32(short_length.data() + 16, 3);
  const PageKey other = key_of(5);

  struct Case {
    const char* what;
    Bytes input;
    const PageKey* key;
    bool ok;
    // Holds the returned record when ok is true and the error text otherwise.
    Bytes result_or_error;
  };
  const Case kCases[] = {
      {"empty", "", &key, true, ""},
      {"empty without key", "", nullptr, true, ""},
      {"plain record", "plain record", &key, true, "plain record"},
      {"plain without key", "plain record", nullptr, true, "plain record"},
      {"three bytes of magic", "WEN", &key, true, "WEN"},
      {"frame without key", frame, nullptr, false, "encrypted WAL requires key"},
      {"19 bytes", frame.substr(0, 19), &key, false, "wal blob too short"},
      {"cut frame", frame.substr(0, frame.size() - 1), &key, false, "wal blob truncated"},
      {"length claims more", claims_more, &key, false, "wal blob truncated"},
      {"length below tag", short_length, &key, false, "wal open failed"},
      {"other key", frame, &other, false, "wal open failed"},
  };
  for (const auto& c : kCases) {
    auto r = open_wal_frame(c.input, c.key);
    ASSERT_EQ(r.has_value(), c.ok) << c.what;
    EXPECT_EQ(c.ok ? *r : r.error(), c.result_or_error) << c.what;
  }
  // Flipping any byte of the nonce or of the sealed bytes fails the open.
  for (size_t i = 4; i < frame.size(); ++i) {
    // Flipping a top bit here makes the length larger than the frame, which is reported as
    // truncation and not as a failed open.
    if (i >= 16 && i < 20) continue;  // the length field
    Bytes f = frame;
    f[i] = static_cast<char>(f[i] ^ 0x80);
    auto r = open_wal_frame(f, &key);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error(), "wal open failed") << "byte " << i;
  }
}

}  // namespace
}  // namespace zok
