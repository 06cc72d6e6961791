// libFuzzer target: the cache file name parser reads untrusted names from
// the disk cache folder. Whatever the input, it must neither crash nor hang,
// and any name it accepts must be the one the writer makes of what it read.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "plinth/text.h"
#include "rkcache/testing.h"

namespace {

void CheckName(const plinth::ustring& name) {
  plinth::utility::Guid guid;
  plinth::ustring match;
  std::uint32_t version = 0;
  RK_HeaderBytes header;
  try {
    RK_TEST_ParseDiskCacheFileName(name, guid, match, version, header);
  } catch (const std::invalid_argument&) {
    return;  // refused: the one outcome a malformed name may have
  }
  if (RK_TEST_DiskCacheFileName(guid, match, version, header) != name) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As the file system hands names over (UTF-8), and as raw UTF-16 units.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    CheckName(plinth::utility::UTF8to16(bytes));
  } catch (const std::invalid_argument&) {
    // not UTF-8: no file could carry this name
  }
  plinth::ustring units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  CheckName(units);
  return 0;
}
