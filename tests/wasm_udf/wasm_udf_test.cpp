#include "wasm_udf/wasm_udf.h"

#include <gtest/gtest.h>

#include <vector>

namespace zok {
namespace {

TEST(WasmUdf, RegistrationAlwaysRefusesAndCallsFindNothing) {
  const std::vector<float> q{1.0f, 2.0f};
  const std::vector<float> c{2.0f, 1.0f};
  // Before anything is registered (the registry is created by this first use).
  EXPECT_FALSE(call_wasm_udf("score", q, c).found);
  const std::vector<uint8_t> module{0x00, 0x61, 0x73, 0x6d};
  EXPECT_EQ(register_wasm_udf("score", module), "WASM UDF: rebuild with --features wasm-udf");
  EXPECT_EQ(register_wasm_udf("score", module), "WASM UDF: rebuild with --features wasm-udf");
  const WasmUdfScore after = call_wasm_udf("score", q, c);
  EXPECT_FALSE(after.found);
  EXPECT_EQ(after.score, 0.0f);
}

}  // namespace
}  // namespace zok
