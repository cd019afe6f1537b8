/*
 * Seals and opens database pages in place and WAL records as separate frames, using AES-256-GCM.
 * Sealing draws a nonce from the thread's batch, runs gcm_encrypt on the thread's cipher context
 * and stores nonce and tag with the ciphertext; opening reads both back for gcm_decrypt. The page
 * id is authenticated along with a page, so a page sealed under one id does not open under
 * another. PageKey holds the key bytes, wipes them on destruction and keeps count of the live
 * instances.
 */
#include "storage/cipher.h"

#include <atomic>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <pthread.h>
#include <unicode/utf8.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/random.h"

namespace zok {
namespace {

constexpr size_t kPageIdAadSize = 4;
constexpr size_t kSealedPageOutput = kSealedPageBody + kTagSize;  // 4084
constexpr size_t kKeyHexDigits = 2 * kPageKeySize;

const EVP_CIPHER* aes_256_gcm() {
  // Fetched once: an implicit fetch on every init costs a lookup per page.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  // A failed fetch leaves null here for the life of the process, and gcm_encrypt and gcm_decrypt
  // then answer -1.
  return cipher;
}

// One cipher context per thread, reused across calls. It is reset after
// every use, which also wipes the expanded key it held.
class CipherContext {
 public:
  CipherContext() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx_); }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  EVP_CIPHER_CTX* get() { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// Borrows the calling thread's context for one scope and resets it at the end, on early returns
// too. Two of these alive on one thread would share a single context, so a scope must not nest
// them.
class ContextUse {
 public:
  ContextUse() {
    thread_local CipherContext tls;
    ctx_ = tls.get();
  }
  ~ContextUse() {
    if (ctx_) EVP_CIPHER_CTX_reset(ctx_);
  }
  ContextUse(const ContextUse&) = delete;
  ContextUse& operator=(const ContextUse&) = delete;
  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// Nonces come from the kernel's random source in batches: one getrandom
// call costs about as much as sealing half a page, so each thread draws
// kNonceBatch nonces at a time and hands every one out exactly once. A forked
// child must not hand out its parent's pending nonces (the same nonce under
// the same key breaks GCM), so the fork handler empties the forking thread's
// batch, the only one the child has.
constexpr size_t kNonceBatch = 256;

struct NonceBatch {
  uint8_t bytes[kNonceBatch * kNonceSize];
  // Starting at kNonceBatch marks the batch as empty, so the first draw fills the uninitialised
  // bytes before it uses them.
  size_t next = kNonceBatch;  // index of the next unused nonce
};

NonceBatch& thread_nonces() {
  thread_local NonceBatch batch;
  return batch;
}

void forget_nonces_in_child() { thread_nonces().next = kNonceBatch; }

std::expected<void, std::string> draw_nonce(uint8_t* nonce) {
  // The static makes this run once per process, ahead of the first fill of a batch.
  static const int registered = pthread_atfork(nullptr, nullptr, forget_nonces_in_child);
  (void)registered;
  NonceBatch& batch = thread_nonces();
  if (batch.next == kNonceBatch) {
    auto r = random_bytes(batch.bytes, sizeof batch.bytes);
    if (!r) return std::unexpected(fmt::format("nonce entropy: {}", r.error().message));
    // Set only after a successful fill; after a failure the batch still counts as empty and the
    // next call tries again.
    batch.next = 0;
  }
  uint8_t* src = batch.bytes + batch.next * kNonceSize;
  std::memcpy(nonce, src, kNonceSize);
  std::memset(src, 0, kNonceSize);
  ++batch.next;
  return {};
}

const uint8_t* u8(const char* p) { return reinterpret_cast<const uint8_t*>(p); }
uint8_t* u8(char* p) { return reinterpret_cast<uint8_t*>(p); }

// AES-256-GCM over `len` bytes at `in` into `out` (which may equal in).
// Answers the number of bytes produced, or -1 when the cipher refused.
int gcm_encrypt(EVP_CIPHER_CTX* ctx, const PageKey& key, const uint8_t* nonce, const uint8_t* aad,
                size_t aad_len, const uint8_t* in, size_t len, uint8_t* out, uint8_t* tag) {
  const EVP_CIPHER* cipher = aes_256_gcm();
  int n = 0, total = 0;
  if (cipher == nullptr || ctx == nullptr) return -1;
  if (EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce, nullptr) != 1) return -1;
  // A null output makes the cipher take the input as additional data, which the tag covers but
  // which is not encrypted or written out.
  if (aad_len > 0 && EVP_EncryptUpdate(ctx, nullptr, &n, aad, static_cast<int>(aad_len)) != 1) return -1;
  if (EVP_EncryptUpdate(ctx, out, &n, in, static_cast<int>(len)) != 1) return -1;
  total = n;
  if (EVP_EncryptFinal_ex(ctx, out + total, &n) != 1) return -1;
  total += n;
  // The tag exists only once the final call has closed the message, so this cannot move up.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) return -1;
  return total;
}

// Answers the number of plain bytes, or -1 when authentication failed.
int gcm_decrypt(EVP_CIPHER_CTX* ctx, const PageKey& key, const uint8_t* nonce, const uint8_t* aad,
                size_t aad_len, const uint8_t* in, size_t len, const uint8_t* tag, uint8_t* out) {
  const EVP_CIPHER* cipher = aes_256_gcm();
  int n = 0, total = 0;
  uint8_t tag_copy[kTagSize];
  std::memcpy(tag_copy, tag, kTagSize);  // the tag may sit in the output buffer
  if (cipher == nullptr || ctx == nullptr) return -1;
  if (EVP_DecryptInit_ex2(ctx, cipher, key.data(), nonce, nullptr) != 1) return -1;
  if (aad_len > 0 && EVP_DecryptUpdate(ctx, nullptr, &n, aad, static_cast<int>(aad_len)) != 1) return -1;
  // Writes plaintext before the tag has been checked. When this function answers -1, whatever is
  // in out must be discarded.
  if (EVP_DecryptUpdate(ctx, out, &n, in, static_cast<int>(len)) != 1) return -1;
  total = n;
  // The expected tag has to be set before the final call, since that is where it is compared.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag_copy) != 1) return -1;
  if (EVP_DecryptFinal_ex(ctx, out + total, &n) != 1) return -1;
  return total + n;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A two-character group as a base-16 number: two digits, or "+" and one.
int hex_group(char a, char b) {
  // "1f" gives 31 and "+a" gives 10, while "g0" and "1+" give -1.
  const int lo = hex_digit(b);
  if (lo < 0) return -1;
  if (a == '+') return lo;
  const int hi = hex_digit(a);
  return hi < 0 ? -1 : hi * 16 + lo;
}

std::string_view trim_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t begin = 0, end = static_cast<int32_t>(s.size());
  while (begin < end) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, end, c);
    // Malformed UTF-8 yields a negative c and ends the trimming, so such bytes stay in the result.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = i;
  }
  // Stops at begin, so text made up only of white space ends as an empty view.
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, begin, i, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = i;
  }
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace

namespace {
std::atomic<std::size_t> live_page_keys{0};
}  // namespace

PageKey::PageKey(const std::array<uint8_t, kPageKeySize>& bytes) : bytes_(bytes) { live_page_keys.fetch_add(1); }
PageKey::PageKey(const PageKey& other) : bytes_(other.bytes_) { live_page_keys.fetch_add(1); }
PageKey::~PageKey() {
  // A plain memset just before the object dies could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
  live_page_keys.fetch_sub(1);
}

std::size_t live_page_keys_for_test() { return live_page_keys.load(); }

bool operator==(const PageKey& a, const PageKey& b) {
  // Takes the same time wherever the first difference lies, so timing tells nothing about the key
  // bytes.
  return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), kPageKeySize) == 0;
}

std::optional<PageKey> parse_key_hex(std::string_view text) {
  const std::string_view digits = trim_white_space(text);
  if (digits.size() != kKeyHexDigits) return std::nullopt;
  std::array<uint8_t, kPageKeySize> bytes{};
  bool ok = true;
  for (size_t i = 0; i < kPageKeySize; ++i) {
    const int v = hex_group(digits[2 * i], digits[2 * i + 1]);
    ok = ok && v >= 0;
    // A bad group stores 255 here, but ok stays false from then on and the array does not become a
    // key.
    bytes[i] = static_cast<uint8_t>(v);
  }
  std::optional<PageKey> key;
  if (ok) key.emplace(bytes);
  // Wipes the local copy whether or not a key was made from it.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

SealResult seal_page(char* page, const PageKey& key, uint32_t page_id) {
  uint8_t nonce[kNonceSize];
  if (auto r = draw_nonce(nonce); !r) return r;
  uint8_t aad[kPageIdAadSize];
  store_u32(aad, page_id);
  uint8_t tag[kTagSize];
  ContextUse ctx;
  // Encrypts the body onto itself, so after an error from here on the page may no longer hold its
  // plain content. A failed nonce draw above leaves it untouched.
  const int n = gcm_encrypt(ctx.get(), key, nonce, aad, sizeof aad, u8(page), kSealedPageBody, u8(page), tag);
  if (n < 0) return std::unexpected(std::string("aes-gcm seal failed"));
  if (static_cast<size_t>(n) + kTagSize != kSealedPageOutput) {
    return std::unexpected(fmt::format("unexpected ct len {}", static_cast<size_t>(n) + kTagSize));
  }
  std::memcpy(page + kSealedPageNonceOffset, nonce, kNonceSize);
  std::memcpy(page + kSealedPageTagOffset, tag, kTagSize);
  return {};
}

SealResult open_page(char* page, const PageKey& key, uint32_t page_id) {
  uint8_t nonce[kNonceSize];
  std::memcpy(nonce, page + kSealedPageNonceOffset, kNonceSize);
  uint8_t aad[kPageIdAadSize];
  store_u32(aad, page_id);
  ContextUse ctx;
  const int n = gcm_decrypt(ctx.get(), key, nonce, aad, sizeof aad, u8(page), kSealedPageBody,
                            u8(page + kSealedPageTagOffset), u8(page));
  if (n < 0) return std::unexpected(std::string("aes-gcm open failed (wrong key or tampered page)"));
  if (static_cast<size_t>(n) != kSealedPageBody) return std::unexpected(std::string("bad plaintext len"));
  // Clears the space behind the body that sealing uses for nonce and tag, so an opened page ends
  // in zeros there.
  std::memset(page + kSealedPageBody, 0, kNonceSize + kTagSize);
  return {};
}

std::expected<Bytes, std::string> seal_wal_record(BytesView record, const PageKey& key) {
  uint8_t nonce[kNonceSize];
  if (auto r = draw_nonce(nonce); !r) return std::unexpected(std::move(r).error());
  const size_t sealed_len = record.size() + kTagSize;
  // The frame stores its length in 32 bits and the cipher takes an int, so the largest record
  // accepted is 2147483647 bytes.
  if (sealed_len > UINT32_MAX || record.size() > static_cast<size_t>(INT32_MAX)) {
    return std::unexpected(std::string("wal seal failed"));
  }
  Bytes frame(kWalFrameHeaderSize + sealed_len, '\0');
  std::memcpy(frame.data(), kWalFrameMagic.data(), kWalFrameMagic.size());
  std::memcpy(frame.data() + kWalFrameNonceOffset, nonce, kNonceSize);
  store_u32(frame.data() + kWalFrameLengthOffset, static_cast<uint32_t>(sealed_len));
  char* ct = frame.data() + kWalFrameHeaderSize;
  ContextUse ctx;
  // The tag goes right behind the ciphertext, and the stored length covers both: a 100-byte record
  // stores 100 + kTagSize.
  const int n = gcm_encrypt(ctx.get(), key, nonce, nullptr, 0, u8(record.data()), record.size(), u8(ct),
                            u8(ct + record.size()));
  if (n < 0 || static_cast<size_t>(n) != record.size()) return std::unexpected(std::string("wal seal failed"));
  return frame;
}

std::expected<Bytes, std::string> open_wal_frame(BytesView bytes, const PageKey* key) {
  const size_t len = bytes.size();
  if (len == 0) return Bytes();
  // Input that does not start with the magic counts as unencrypted and comes back as a copy, with
  // or without a key.
  if (len < kWalFrameMagic.size() || bytes.substr(0, kWalFrameMagic.size()) != kWalFrameMagic) {
    return Bytes(bytes);
  }
  if (key == nullptr) return std::unexpected(std::string("encrypted WAL requires key"));
  if (len < kWalFrameHeaderSize) return std::unexpected(std::string("wal blob too short"));
  // Held in 64 bits so that adding the header size to a length near the 32-bit limit cannot wrap.
  // Bytes behind the frame are ignored.
  const uint64_t n = load_u32(bytes.data() + kWalFrameLengthOffset);
  if (len < n + kWalFrameHeaderSize) return std::unexpected(std::string("wal blob truncated"));
  // Without this check the subtraction below would wrap to a huge size. A length of exactly
  // kTagSize stands for an empty record.
  if (n < kTagSize) return std::unexpected(std::string("wal open failed"));
  const size_t ct_len = static_cast<size_t>(n) - kTagSize;
  const char* ct = bytes.data() + kWalFrameHeaderSize;
  Bytes plain(ct_len, '\0');
  ContextUse ctx;
  const int got = gcm_decrypt(ctx.get(), *key, u8(bytes.data() + kWalFrameNonceOffset), nullptr, 0, u8(ct), ct_len,
                              u8(ct + ct_len), u8(plain.data()));
  if (got < 0 || static_cast<size_t>(got) != ct_len) return std::unexpected(std::string("wal open failed"));
  return plain;
}

}  // namespace zok
