#include "util/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace dravik {

void prefault_for_writing(char* data, std::size_t size) noexcept {
#ifdef MADV_POPULATE_WRITE
  constexpr std::size_t kWorthIt = std::size_t{1} << 20;
  if (data == nullptr || size < kWorthIt) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The page holding `data` belongs to the same mapping: populating a page
  // that is already there changes nothing in it.
  const auto from = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const auto to = reinterpret_cast<std::uintptr_t>(data) + size;
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace dravik
