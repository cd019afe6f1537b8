/*
 * Hands two independent compile-time version numbers to callers through functions with C linkage.
 */
#include "zok_engine.h"

namespace {
constexpr uint32_t kApiVersion = 5;
constexpr uint32_t kFormatVersion = 2;
}  // namespace

extern "C" uint32_t zok_api_version(void) { return kApiVersion; }
extern "C" uint32_t zok_format_version(void) { return kFormatVersion; }
