// The host's two questions to Windows: the machine's name (NetBIOS, as the
// Windows shell shows it) and a monotonic clock.
#include <windows.h>

#include <boost/locale/encoding_utf.hpp>

#include "../internal.h"

namespace rkhost {
namespace detail {

std::string SystemComputerName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(name, &size)) return std::string();
  return boost::locale::conv::utf_to_utf<char>(name, name + size, boost::locale::conv::skip);
}

bool SystemMilliseconds(std::uint64_t& ms) {
  // The performance counter: monotonic, and finer than GetTickCount64's
  // scheduler ticks.
  LARGE_INTEGER frequency, count;
  if (!::QueryPerformanceFrequency(&frequency) || !::QueryPerformanceCounter(&count)) return false;
  const std::uint64_t f = static_cast<std::uint64_t>(frequency.QuadPart);
  const std::uint64_t c = static_cast<std::uint64_t>(count.QuadPart);
  ms = c / f * 1000u + c % f * 1000u / f;
  return true;
}

}  // namespace detail
}  // namespace rkhost
