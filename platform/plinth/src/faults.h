// The checks the file operations make against the fault rules and free-space
// overrides of plinth/control.h, and the direct-I/O refusal switch of
// native.h. With nothing armed each check is one relaxed atomic load.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "plinth/control.h"
#include "plinth/types.h"

namespace plinth {
namespace detail {

// Rules that can still fire; free-space overrides in place.
extern std::atomic<int> g_armedFaultRules;
extern std::atomic<int> g_freeSpaceOverrides;
extern std::atomic<bool> g_simulateDirectRefusal;

struct FaultHit {
  int error = 0;           // the errno to fail with; 0 when no failure fired
  bool shortRead = false;  // a read is to return at most shortReadBytes
  std::uint32_t shortReadBytes = 0;
};

FaultHit CheckFaultSlow(control::Operation op, const ustring& path, const ustring* otherPath);

inline FaultHit CheckFault(control::Operation op, const ustring& path, const ustring* otherPath = nullptr) {
  if (g_armedFaultRules.load(std::memory_order_relaxed) == 0) return {};
  return CheckFaultSlow(op, path, otherPath);
}

// The errno an injected failure of op on path asks for, 0 for none.
inline int InjectedError(control::Operation op, const ustring& path, const ustring* otherPath = nullptr) {
  return CheckFault(op, path, otherPath).error;
}

std::optional<std::uint64_t> FreeSpaceOverrideSlow(const ustring& path);

inline std::optional<std::uint64_t> FreeSpaceOverride(const ustring& path) {
  if (g_freeSpaceOverrides.load(std::memory_order_relaxed) == 0) return std::nullopt;
  return FreeSpaceOverrideSlow(path);
}

inline bool SimulatingDirectRefusal() {
  return g_simulateDirectRefusal.load(std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace plinth
