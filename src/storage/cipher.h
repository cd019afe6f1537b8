// Sealing of pages and log records with AES-256-GCM (OpenSSL EVP).
//
// Sealed page, 4096 bytes:
//   0 .. 4068     ciphertext of the plain page's bytes 0 .. 4068
//   4068 .. 4080  12-byte nonce, fresh from the kernel for every seal
//   4080 .. 4096  16-byte GCM tag
// The associated data is the page id as u32 little-endian, so a sealed page
// opens only at the position it was sealed for. An opened page reads zero in
// 4068 .. 4096. Page 0, the file header, is never sealed.
//
// Sealed log frame, one per log record (integers little-endian):
//   0 .. 4       "WENC"
//   4 .. 16      12-byte nonce
//   16 .. 20     u32 n = record length + 16
//   20 .. 20 + n ciphertext of the encoded record, then the 16-byte tag
// No associated data; a frame is 36 bytes longer than its record.
//
// Nonces are random, never counted or derived: sealing the same bytes twice
// gives different output. The key exists only in memory; nothing on disk
// says whether a database is sealed. Failures are message texts, and no
// message ever contains key material.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "types/bytes.h"

namespace zok {

inline constexpr size_t kPageKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
// Bytes 0 .. 4068 of a page are sealed; nonce and tag fill the rest.
inline constexpr size_t kSealedPageBody = 4068;
inline constexpr size_t kSealedPageNonceOffset = kSealedPageBody;
inline constexpr size_t kSealedPageTagOffset = kSealedPageNonceOffset + kNonceSize;
inline constexpr std::string_view kWalFrameMagic = "WENC";
inline constexpr size_t kWalFrameHeaderSize = 20;  // magic, nonce, length
inline constexpr size_t kWalFrameNonceOffset = 4;
inline constexpr size_t kWalFrameLengthOffset = 16;  // u32: sealed bytes after the header
inline constexpr size_t kWalFrameOverhead = kWalFrameHeaderSize + kTagSize;

// The 32-byte AES-256 key of a sealed database. Its bytes are wiped
// (OPENSSL_cleanse) when the owner goes; it has no text form.
class PageKey {
 public:
  explicit PageKey(const std::array<uint8_t, kPageKeySize>& bytes);
  PageKey(const PageKey& other);
  PageKey& operator=(const PageKey& other) = default;
  ~PageKey();

  const uint8_t* data() const { return bytes_.data(); }

  friend bool operator==(const PageKey& a, const PageKey& b);

 private:
  std::array<uint8_t, kPageKeySize> bytes_;
};

// Keys alive in this process, for tests that check none outlives a close
// or a failed open.
std::size_t live_page_keys_for_test();

// The key from 64 hexadecimal digits, surrounded by any Unicode white
// space. None for anything else.
std::optional<PageKey> parse_key_hex(std::string_view text);

using SealResult = std::expected<void, std::string>;

// `page` holds 4096 bytes and is changed in place.
SealResult seal_page(char* page, const PageKey& key, uint32_t page_id);
// On failure the buffer's content is unspecified and must not be used.
SealResult open_page(char* page, const PageKey& key, uint32_t page_id);

std::expected<Bytes, std::string> seal_wal_record(BytesView record, const PageKey& key);
// Given one frame, or one plain record's bytes (returned as they are).
std::expected<Bytes, std::string> open_wal_frame(BytesView bytes, const PageKey* key);
inline std::expected<Bytes, std::string> open_wal_frame(BytesView bytes, const std::optional<PageKey>& key) {
  return open_wal_frame(bytes, key ? &*key : nullptr);
}

}  // namespace zok
