// A reader-writer lock over the data it guards, poisoned like PoisonMutex
// (poison_mutex.h) when a thread unwinds through a held exclusive guard.
//
// Writers are preferred: once a writer waits, new readers wait behind it.
// The C library's default reader-writer lock (under std::shared_mutex)
// prefers readers, so a few threads selecting in a loop would starve every
// write. No caller takes the shared side twice on one thread: with a writer
// waiting in between, the second shared lock would never be granted.
//
// A shared guard hands out only a const view. An unwinding shared guard
// does not poison: nothing could have been changed through it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "types/fatal.h"

namespace zok {

template <typename T>
class SharedPoisonMutex;

template <typename T>
class SharedPoisonGuard {
 public:
  SharedPoisonGuard(SharedPoisonGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
  SharedPoisonGuard& operator=(SharedPoisonGuard&&) = delete;
  SharedPoisonGuard(const SharedPoisonGuard&) = delete;
  SharedPoisonGuard& operator=(const SharedPoisonGuard&) = delete;
  ~SharedPoisonGuard() { release(); }

  T& operator*() const { return owner_->data_; }
  T* operator->() const { return &owner_->data_; }
  T& get() const { return owner_->data_; }

  void release() {
    if (!owner_) return;
    if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_relaxed);
    std::exchange(owner_, nullptr)->unlock();
  }

 private:
  friend class SharedPoisonMutex<T>;
  explicit SharedPoisonGuard(SharedPoisonMutex<T>& owner)
      : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}

  SharedPoisonMutex<T>* owner_;
  int exceptions_;
};

template <typename T>
class SharedReadGuard {
 public:
  SharedReadGuard(SharedReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  SharedReadGuard& operator=(SharedReadGuard&&) = delete;
  SharedReadGuard(const SharedReadGuard&) = delete;
  SharedReadGuard& operator=(const SharedReadGuard&) = delete;
  ~SharedReadGuard() { release(); }

  const T& operator*() const { return owner_->data_; }
  const T* operator->() const { return &owner_->data_; }
  const T& get() const { return owner_->data_; }

  void release() {
    if (owner_) std::exchange(owner_, nullptr)->unlock_shared();
  }

 private:
  friend class SharedPoisonMutex<T>;
  explicit SharedReadGuard(SharedPoisonMutex<T>& owner) : owner_(&owner) {}

  SharedPoisonMutex<T>* owner_;
};

template <typename T>
class SharedPoisonMutex {
 public:
  template <typename... Args>
  explicit SharedPoisonMutex(std::string_view poison_message, Args&&... args)
      : message_(poison_message), data_(std::forward<Args>(args)...) {}
  SharedPoisonMutex(const SharedPoisonMutex&) = delete;
  SharedPoisonMutex& operator=(const SharedPoisonMutex&) = delete;

  // Waits for sole ownership; a poisoned lock is fatal.
  SharedPoisonGuard<T> lock() {
    {
      std::unique_lock state(state_mutex_);
      ++writers_waiting_;
      writer_gate_.wait(state, [&] { return !writer_active_ && readers_ == 0; });
      --writers_waiting_;
      writer_active_ = true;
    }
    if (poisoned_.load(std::memory_order_relaxed)) {
      unlock();
      fatal(message_);
    }
    return SharedPoisonGuard<T>(*this);
  }

  // Never waits; none when anyone holds it, shared or exclusive, or when it
  // is poisoned.
  std::optional<SharedPoisonGuard<T>> try_lock() {
    {
      std::lock_guard state(state_mutex_);
      if (writer_active_ || readers_ != 0) return std::nullopt;
      writer_active_ = true;
    }
    if (poisoned_.load(std::memory_order_relaxed)) {
      unlock();
      return std::nullopt;
    }
    return SharedPoisonGuard<T>(*this);
  }

  // Waits behind the holder and every waiting writer; none when poisoned
  // (the lock is released again), so the caller can take the exclusive
  // road, where the poison is fatal.
  std::optional<SharedReadGuard<T>> lock_shared() {
    {
      std::unique_lock state(state_mutex_);
      reader_gate_.wait(state, [&] { return !writer_active_ && writers_waiting_ == 0; });
      ++readers_;
    }
    if (poisoned_.load(std::memory_order_relaxed)) {
      unlock_shared();
      return std::nullopt;
    }
    return SharedReadGuard<T>(*this);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  std::string_view poison_message() const { return message_; }
  // For tests: marks the lock as a fatal failure inside it would.
  void poison_for_test() { poisoned_.store(true, std::memory_order_relaxed); }
  // For tests: how many threads wait for the exclusive side, and how many
  // hold the shared side.
  std::size_t writers_waiting_for_test() {
    std::lock_guard state(state_mutex_);
    return writers_waiting_;
  }
  std::size_t readers_for_test() {
    std::lock_guard state(state_mutex_);
    return readers_;
  }

 private:
  friend class SharedPoisonGuard<T>;
  friend class SharedReadGuard<T>;

  void unlock() {
    {
      std::lock_guard state(state_mutex_);
      writer_active_ = false;
    }
    writer_gate_.notify_one();
    reader_gate_.notify_all();
  }
  void unlock_shared() {
    bool last;
    {
      std::lock_guard state(state_mutex_);
      last = --readers_ == 0;
    }
    if (last) writer_gate_.notify_one();
  }

  std::mutex state_mutex_;
  std::condition_variable writer_gate_;
  std::condition_variable reader_gate_;
  std::size_t readers_ = 0;          // guarded by state_mutex_
  std::size_t writers_waiting_ = 0;  // guarded by state_mutex_
  bool writer_active_ = false;       // guarded by state_mutex_
  std::atomic<bool> poisoned_{false};
  std::string_view message_;
  T data_;
};

}  // namespace zok
