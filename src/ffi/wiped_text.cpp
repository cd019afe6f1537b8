#include "ffi/wiped_text.h"

#include "types/utf8.h"

#include <openssl/crypto.h>

#include <cstring>

namespace zok {
namespace {

// Bytes of a code point's UTF-8 form, written at out when it is not null.
std::size_t put_utf8(char32_t c, char* out) {
  char buf[4];
  std::size_t n;
  if (c < 0x80) {
    buf[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (c >> 6));
    buf[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (c >> 12));
    buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (c >> 18));
    buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  if (out) std::memcpy(out, buf, n);
  OPENSSL_cleanse(buf, sizeof buf);
  return n;
}

// Two passes over the host's bytes: the size, then the text, so the buffer
// never grows and leaves no copy behind.
std::size_t decode_into(std::string_view bytes, char* out) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const char32_t c = utf8_next(bytes, pos);
    n += put_utf8(c == kUtf8Invalid ? U'\uFFFD' : c, out ? out + n : nullptr);
  }
  return n;
}

}  // namespace

WipedText::WipedText(const char* text) {
  const std::string_view bytes(text);
  size_ = decode_into(bytes, nullptr);
  bytes_ = std::make_unique<char[]>(size_ == 0 ? 1 : size_);
  decode_into(bytes, bytes_.get());
}

WipedText::~WipedText() {
  if (bytes_) OPENSSL_cleanse(bytes_.get(), size_);
}

}  // namespace zok
