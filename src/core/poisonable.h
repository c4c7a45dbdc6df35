#pragma once
// Poisonable<T>: a value behind a mutex that remembers a holder that failed. lock() gives a guard, or
// the error kPoisonedText once a guard was dropped while an exception unwound through its holder; the
// value then stays as the failing holder left it and is never handed out again.
// Any thread; a guard is used on the thread that took it and is never held across a call out.
#include <exception>
#include <mutex>
#include <utility>

#include "core/error.h"

namespace brivel {

inline constexpr std::string_view kPoisonedText = "poisoned lock: another task failed inside";

template <class T>
class Poisonable {
 public:
  class Guard {
   public:
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), unwinding_(other.unwinding_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
    }

   private:
    friend class Poisonable;
    Guard(Poisonable& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), unwinding_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // The guard, or an Error reading kPoisonedText. The lock is released again before it returns.
  Result<Guard> lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_) return fail(std::string(kPoisonedText));
    return Guard(*this, std::move(lock));
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }
  // As a holder that failed would leave it. For tests and for a holder that knows it broke the value.
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace brivel
