// The cache lock's mutex (internal): recursive, and it spins briefly before
// it sleeps.
//
// Cache operations hold the lock for well under a microsecond, and the hit
// path takes it twice per hit; a thread that finds it held would, with a
// plain mutex, go to sleep in the kernel and be woken by the holder's next
// unlock, which costs more than the wait itself. Spinning for a moment
// first keeps two busy threads off the kernel; a holder that stays longer
// (a read-back from disk, a purge) still puts the waiters to sleep.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "rkcache/export.h"

class RK_INTERNAL RKp_CacheMutex {
 public:
  void lock() {
    const std::thread::id me = std::this_thread::get_id();
    // Only the owner ever stores its own id, so only the owner can see it.
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return;
    }
    if (!mutex_.try_lock()) Acquire();
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
  }

  bool try_lock() {
    const std::thread::id me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return true;
    }
    if (!mutex_.try_lock()) return false;
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }

  // REQUIRES: the calling thread holds the lock.
  void unlock() {
    if (--depth_ != 0) return;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }

 private:
  static constexpr int kSpins = 256;

  void Acquire() {
    for (int i = 0; i < kSpins; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (mutex_.try_lock()) return;
    }
    mutex_.lock();
  }

  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  std::uint32_t depth_ = 0;  // written only by the owner
};
