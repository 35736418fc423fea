// The most heap a piece of code holds at once, as the AddressSanitizer
// allocator counts it (the bytes asked for, every thread's): for tests that
// bound what input can make the program hold. Without that allocator
// available() is false and nothing is counted.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define KVX_HEAP_PEAK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVX_HEAP_PEAK 1
#endif
#endif

#ifdef KVX_HEAP_PEAK
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace testsupport {

class HeapPeak {
 public:
  static bool available() {
#ifdef KVX_HEAP_PEAK
    return true;
#else
    return false;
#endif
  }

  // The most bytes held at once while fn ran, beyond what was held when it
  // began; 0 without the allocator.
  template <typename Fn>
  static long long during(Fn fn) {
    install();
    State& s = state();
    const long long base = s.live.load();
    s.peak.store(base);
    fn();
    return s.peak.load() - base;
  }

 private:
  struct State {
    std::atomic<long long> live{0};
    std::atomic<long long> peak{0};
  };
  static State& state() {
    static State s;
    return s;
  }
#ifdef KVX_HEAP_PEAK
  static void on_malloc(const volatile void*, size_t size) {
    State& s = state();
    const long long now = s.live.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
    long long seen = s.peak.load();
    while (now > seen && !s.peak.compare_exchange_weak(seen, now)) {
    }
  }
  static void on_free(const volatile void* p) {
    state().live.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(p)));
  }
#endif
  static void install() {
#ifdef KVX_HEAP_PEAK
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    (void)installed;
#endif
  }
};

}  // namespace testsupport
