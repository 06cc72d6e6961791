// The cache lock's mutex (internal): recursive, one atomic compare-exchange
// to take when free and one exchange to give back, and it spins briefly
// before it sleeps.
//
// Cache operations hold the lock for well under a microsecond, and the hit
// path takes it twice per hit, so the uncontended case is what counts. The
// shared lock word is the only thing a hold touches: how deep a thread holds
// the lock lives in that thread's own storage. A depth or owner id beside
// the word would be written at every take and give-back, and a thread
// spinning for the lock reads that line meanwhile, so under contention each
// of those writes would wait for the line to come back. A thread that finds
// the word held spins for a moment first (sleeping and being woken costs
// more than the wait), then sleeps on a condition variable; a holder that
// stays longer (a read-back from disk, a purge) thereby costs the waiters
// nothing.
//
// The spinner looks at the word less and less often (exponential backoff).
// Each look pulls the word's line over to the spinner, and the holder's next
// give-back and take must pull it back; a spinner that looks every few
// nanoseconds turns every hold into line transfers. Looking rarely lets the
// holder go on taking and giving back the lock with the word, the bag's
// young end and the last item used still in its own cache; on two
// processors that raises the hits per second by half or more. A waiter that
// finds no opening within its budget sleeps until a give-back wakes it.
//
// The lock word: 0 free, 1 held, 2 held and a thread may be asleep waiting.
// A sleeper marks the word 2 under `sleep_` before it waits, and an unlock
// that takes a 2 off the word wakes one sleeper under `sleep_`, so no wake-up
// is lost; a woken thread takes the lock as 2, so the next unlock wakes the
// next sleeper, if any.
//
// The depth is per thread, not per mutex, so the process has one of these:
// the cache lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "rkcache/export.h"

class RK_INTERNAL RKp_CacheMutex {
 public:
  void lock() {
    if (depth_ != 0) {  // the calling thread holds it already
      ++depth_;
      return;
    }
    int expected = 0;
    if (!word_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      Acquire();
    depth_ = 1;
  }

  bool try_lock() {
    if (depth_ != 0) {
      ++depth_;
      return true;
    }
    int expected = 0;
    if (!word_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return false;
    depth_ = 1;
    return true;
  }

  // REQUIRES: the calling thread holds the lock.
  void unlock() {
    if (--depth_ != 0) return;
    if (word_.exchange(0, std::memory_order_release) == 2) WakeOne();
  }

  // How many holds the calling thread has on the lock; 0 if it holds none.
  std::uint32_t HoldsOfThisThread() const { return depth_; }

 private:
  // Pauses between two looks at the word grow from 1 to kMaxBackoff; after
  // kSpinBudget pauses in all (some tens of microseconds) the thread sleeps.
  static constexpr int kMaxBackoff = 64;
  static constexpr int kSpinBudget = 2048;

  void Acquire() {
    for (int backoff = 1, spent = 0; spent < kSpinBudget;
         spent += backoff, backoff = backoff < kMaxBackoff ? backoff * 2 : backoff) {
      for (int p = 0; p < backoff; ++p) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      int expected = 0;
      if (word_.load(std::memory_order_relaxed) == 0 &&
          word_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    }
    std::unique_lock<std::mutex> sleep(sleep_);
    while (word_.exchange(2, std::memory_order_acquire) != 0) wakeUp_.wait(sleep);
  }

  void WakeOne() {
    // Taken so that a sleeper that has marked the word is already waiting.
    std::lock_guard<std::mutex> sleep(sleep_);
    wakeUp_.notify_one();
  }

  std::atomic<int> word_{0};
  // Initial-exec on ELF: one load from the thread's block instead of a call
  // to find it; the module claims four bytes of the static TLS that the C
  // library keeps spare for libraries loaded later.
#if defined(__ELF__)
  __attribute__((tls_model("initial-exec")))
#endif
  static inline thread_local std::uint32_t depth_ = 0;
  std::mutex sleep_;         // only for sleeping and waking
  std::condition_variable wakeUp_;
};
