// The system-independent part of native.h: the direct-I/O refusal switch
// and the logical sector size.
#include "plinth/native.h"

#include <atomic>

#include "faults.h"

namespace plinth {

std::atomic<bool> detail::g_simulateDirectRefusal{false};

namespace native {

void TEST_SimulateDirectIORefusal(bool refuse) {
  detail::g_simulateDirectRefusal.store(refuse);
}

bool GetVolumeSectorSize(const ustring& volumePath, std::uint32_t& sectorSize) {
  const std::uint32_t logical = GetVolumeSectorSizes(volumePath).logical;
  if (logical == 0) return false;
  sectorSize = logical;
  return true;
}

}  // namespace native
}  // namespace plinth
