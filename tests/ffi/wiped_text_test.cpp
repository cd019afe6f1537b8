#include "ffi/wiped_text.h"

#include "ffi/json_forms.h"

#include <gtest/gtest.h>

namespace zok {
namespace {

// The wiped buffer decodes exactly as every other host text does.
TEST(WipedText, DecodesLikeEveryHostText) {
  const char* cases[] = {"", "abc", " 00ff\n", "caf\xE9", "\xC3\xA9\xF0\x9F\x98\x80", "\xE2\x82", "a\xFF\xFE" "b"};
  for (const char* text : cases) {
    const WipedText wiped(text);
    EXPECT_EQ(std::string(wiped.view()), decode_c_text(text)) << text;
  }
}

}  // namespace
}  // namespace zok
