// A host text decoded as UTF-8 (U+FFFD for every maximal ill-formed
// subsequence) into one buffer of its exact size, wiped when it goes: for
// secrets such as a page key, which must not linger in freed memory or in
// the spare capacity of a grown string.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace zok {

class WipedText {
 public:
  explicit WipedText(const char* text);
  ~WipedText();
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;

  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace zok
