// The hook through which a k-NN query may name a scoring function of its
// own instead of a built-in metric. This build runs no module code: the
// registry stays empty, registration always refuses, and every call answers
// that the function is absent.
//
// One registry per process, shared by every open database, behind the mutex
// "wasm udf lock", the last lock of the engine's order: nothing is taken
// while it is held. A poisoned lock ends the process with a message naming it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zok {

inline constexpr std::string_view kWasmUdfLockPoisoned = "wasm udf lock poisoned";
inline constexpr std::string_view kWasmUdfUnavailable = "WASM UDF: rebuild with --features wasm-udf";

// Always refuses with kWasmUdfUnavailable; nothing is registered.
std::string register_wasm_udf(std::string_view name, std::span<const uint8_t> module);

struct WasmUdfScore {
  bool found = false;
  float score = 0.0f;
};
// The score of `candidate` against `query` by the function registered under
// `name` (exact bytes); found is false when there is none.
WasmUdfScore call_wasm_udf(std::string_view name, std::span<const float> query,
                           std::span<const float> candidate);

}  // namespace zok
