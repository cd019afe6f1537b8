// An owned pointer to one child with value semantics: copying a Box copies
// the child, so syntax trees built from Boxes deep-copy by default.
#pragma once

#include <memory>
#include <utility>

namespace zok {

template <typename T>
class Box {
 public:
  Box() = default;
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  explicit Box(std::unique_ptr<T> ptr) : ptr_(std::move(ptr)) {}
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  explicit operator bool() const { return ptr_ != nullptr; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_.get(); }
  T* get() const { return ptr_.get(); }

  // Gives up the child (the Box becomes empty).
  std::unique_ptr<T> release() { return std::move(ptr_); }
  void reset(std::unique_ptr<T> ptr = nullptr) { ptr_ = std::move(ptr); }

 private:
  std::unique_ptr<T> ptr_;
};

}  // namespace zok
