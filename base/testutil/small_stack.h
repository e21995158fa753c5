// Runs test code on a thread with a small stack, as secondary threads get
// on some platforms (512 KiB on macOS), to show that deep input costs heap
// rather than stack.
#ifndef TULM_BASE_TESTUTIL_SMALL_STACK_H_
#define TULM_BASE_TESTUTIL_SMALL_STACK_H_

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace tulm::testutil {

inline constexpr size_t kSmallStack = 512 * 1024;

// AddressSanitizer pads every frame and the sanitizer build is unoptimised,
// so there the same code needs several times the stack.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kStackFactor = 8;
#else
inline constexpr size_t kStackFactor = 1;
#endif

// Runs `f` to its end on a new thread with `bytes` of stack (times
// kStackFactor).
inline void RunWithStack(size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes * kStackFactor);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&f));
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(thread, nullptr);
}

}  // namespace tulm::testutil

#endif  // TULM_BASE_TESTUTIL_SMALL_STACK_H_
