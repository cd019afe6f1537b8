#include "wasm_udf/wasm_udf.h"

#include "types/poison_mutex.h"

#include <functional>
#include <optional>
#include <unordered_map>

namespace zok {

namespace {

using ScoreFn = std::function<float(std::span<const float>, std::span<const float>)>;
// Absent until first used, then created empty.
using WasmUdfRegistry = std::optional<std::unordered_map<std::string, ScoreFn>>;

PoisonMutex<WasmUdfRegistry>& registry() {
  // Never destroyed: a background thread may still reach it at exit.
  static auto* mutex = new PoisonMutex<WasmUdfRegistry>(kWasmUdfLockPoisoned);
  return *mutex;
}

}  // namespace

std::string register_wasm_udf(std::string_view, std::span<const uint8_t>) {
  auto reg = registry().lock();
  if (!*reg) reg->emplace();
  return std::string(kWasmUdfUnavailable);
}

WasmUdfScore call_wasm_udf(std::string_view name, std::span<const float> query,
                           std::span<const float> candidate) {
  auto reg = registry().lock();
  if (!*reg) {
    reg->emplace();
    return {};
  }
  auto it = (*reg)->find(std::string(name));
  if (it == (*reg)->end()) return {};
  return WasmUdfScore{true, it->second(query, candidate)};
}

}  // namespace zok
