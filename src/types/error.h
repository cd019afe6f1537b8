// The error every fallible operation of the engine returns. Only the message
// reaches the host; the kind lets callers tell would-block from real failures.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace zok {

enum class ErrorKind {
  NotFound,
  WouldBlock,
  InvalidInput,
  InvalidData,
  ResourceBusy,
  Interrupted,
  OutOfMemory,
  Other,
};

struct EngineError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;

  friend bool operator==(const EngineError&, const EngineError&) = default;
};

template <typename T>
using Result = std::expected<T, EngineError>;

// Shorthand for the error arm of a Result.
inline std::unexpected<EngineError> make_error(ErrorKind kind, std::string message) {
  return std::unexpected(EngineError{kind, std::move(message)});
}
inline std::unexpected<EngineError> other_error(std::string message) {
  return make_error(ErrorKind::Other, std::move(message));
}

}  // namespace zok

#define ZOK_CONCAT_INNER(a, b) a##b
#define ZOK_CONCAT(a, b) ZOK_CONCAT_INNER(a, b)

// Propagates the error of a Result expression, discarding its value.
#define ZOK_TRY_VOID(expr)                                  \
  do {                                                      \
    auto&& zok_try_result_ = (expr);                        \
    if (!zok_try_result_) {                                 \
      return std::unexpected(std::move(zok_try_result_).error()); \
    }                                                       \
  } while (false)

// `ZOK_TRY(auto x, expr);` binds the value of a Result or propagates its error.
#define ZOK_TRY(decl, expr) ZOK_TRY_IMPL(ZOK_CONCAT(zok_try_, __LINE__), decl, expr)
#define ZOK_TRY_IMPL(tmp, decl, expr)                        \
  auto&& tmp = (expr);                                       \
  if (!tmp) {                                                \
    return std::unexpected(std::move(tmp).error());          \
  }                                                          \
  decl = std::move(tmp).value()
