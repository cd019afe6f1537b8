// A mutex over the data it guards, poisoned when a thread unwinds through a
// held guard.
//
// A fatal failure on a background thread throws FatalThreadExit (fatal.h);
// when that unwinds through a guard, the data may be half-changed, so the
// guard marks the mutex poisoned and every later locker ends through
// fatal(message), the lock's own poison text. A destructor cannot tell which
// exception is in flight, so any exception leaving a guarded scope poisons:
// the engine throws no other kind through its locks.
//
// try_lock never waits: it answers none when the mutex is held, and also
// when it is poisoned (the mutex is released again), so that callers that
// only try take their other path instead of ending the process.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "types/fatal.h"

namespace zok {

template <typename T>
class PoisonMutex;

// Holds a PoisonMutex locked; movable, so a lock can be handed to a caller.
template <typename T>
class PoisonGuard {
 public:
  PoisonGuard(PoisonGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  ~PoisonGuard() { release(); }

  T& operator*() const { return owner_->data_; }
  T* operator->() const { return &owner_->data_; }
  T& get() const { return owner_->data_; }

  // Unlocks before the guard goes out of scope.
  void release() {
    if (!owner_) return;
    if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_relaxed);
    std::exchange(owner_, nullptr)->mutex_.unlock();
  }

 private:
  friend class PoisonMutex<T>;
  // Takes over a mutex the caller has just locked.
  explicit PoisonGuard(PoisonMutex<T>& owner)
      : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}

  PoisonMutex<T>* owner_;
  int exceptions_;
};

template <typename T>
class PoisonMutex {
 public:
  template <typename... Args>
  explicit PoisonMutex(std::string_view poison_message, Args&&... args)
      : message_(poison_message), data_(std::forward<Args>(args)...) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Waits for the mutex; a poisoned one is fatal.
  PoisonGuard<T> lock() {
    mutex_.lock();
    if (poisoned_.load(std::memory_order_relaxed)) {
      mutex_.unlock();
      fatal(message_);
    }
    return PoisonGuard<T>(*this);
  }

  // Never waits; none when held by anyone or poisoned.
  std::optional<PoisonGuard<T>> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    if (poisoned_.load(std::memory_order_relaxed)) {
      mutex_.unlock();
      return std::nullopt;
    }
    return PoisonGuard<T>(*this);
  }

  // For tests and diagnostics only; racy by nature.
  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  std::string_view poison_message() const { return message_; }

 private:
  friend class PoisonGuard<T>;

  std::mutex mutex_;
  // Written under mutex_; atomic only so that is_poisoned may peek.
  std::atomic<bool> poisoned_{false};
  std::string_view message_;
  T data_;                 // guarded by mutex_
};

}  // namespace zok
