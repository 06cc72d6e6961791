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
  ms = ::GetTickCount64();
  return true;
}

}  // namespace detail
}  // namespace rkhost
