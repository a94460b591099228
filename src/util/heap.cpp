#include "util/heap.h"

#include <malloc.h>

namespace dravik {

void keep_freed_memory_for_reuse() {
  // glibc's upper bound for the mapping threshold on 64-bit systems.
  constexpr int kMapAbove = 32 << 20;
  constexpr int kTrimAbove = 512 << 20;
  (void)mallopt(M_MMAP_THRESHOLD, kMapAbove);
  (void)mallopt(M_TRIM_THRESHOLD, kTrimAbove);
}

}  // namespace dravik
