// An integer shared between threads that poll it: each load and store is whole and
// relaxed; nothing orders other memory around it.
#pragma once

#include <atomic>

template <class T>
class RelaxedAtomic {
 public:
  constexpr RelaxedAtomic() noexcept : v_(T{}) {}
  constexpr RelaxedAtomic(T v) noexcept : v_(v) {}  // NOLINT: plain values convert
  RelaxedAtomic(const RelaxedAtomic& o) noexcept : v_(o.load()) {}
  RelaxedAtomic& operator=(const RelaxedAtomic& o) noexcept {
    store(o.load());
    return *this;
  }
  RelaxedAtomic& operator=(T v) noexcept {
    store(v);
    return *this;
  }
  operator T() const noexcept { return load(); }  // NOLINT
  T load() const noexcept { return v_.load(std::memory_order_relaxed); }
  void store(T v) noexcept { v_.store(v, std::memory_order_relaxed); }
  // Stores desired only while the value is still expected; true when it did.
  bool compare_exchange(T expected, T desired) noexcept {
    return v_.compare_exchange_strong(expected, desired, std::memory_order_relaxed);
  }

 private:
  std::atomic<T> v_;
};
