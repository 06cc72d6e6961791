// The host's questions to Windows: the machine's name (NetBIOS, as the
// Windows shell shows it), a monotonic clock, the environment and the
// user's application-data folder.
#include <shlobj.h>
#include <windows.h>

#include <boost/locale/encoding_utf.hpp>
#include <string>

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

namespace {

std::string Utf8(const std::wstring& text) {
  return boost::locale::conv::utf_to_utf<char>(text, boost::locale::conv::skip);
}

// The variable's value as the system keeps it (wide), empty when unset.
std::wstring WideVariable(const wchar_t* name) {
  std::wstring value(64, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n < value.size()) {
      value.resize(n);  // 0 when unset
      return value;
    }
    value.resize(n);  // n counts the terminator when the buffer was short
  }
}

}  // namespace

std::string EnvironmentVariable(const char* name) {
  return Utf8(WideVariable(boost::locale::conv::utf_to_utf<wchar_t>(std::string(name)).c_str()));
}

std::string UserPreferencesFile() {
  // %APPDATA% as the user's session sets it, else the shell's roaming
  // application-data folder.
  std::wstring folder = WideVariable(L"APPDATA");
  if (folder.empty()) {
    PWSTR known = nullptr;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &known))) folder = known;
    ::CoTaskMemFree(known);
  }
  if (folder.empty()) return std::string();
  return Utf8(folder + L"\\rkhost\\preferences.ini");
}

}  // namespace detail
}  // namespace rkhost
