#include "util/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace dravik {
namespace {

// A freed buffer of several megabytes stays in the heap for the next one,
// instead of being unmapped and faulted in afresh.
TEST(KeepFreedMemory, ABufferOfMegabytesStaysForTheNext) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer has an allocator of its own";
#endif
  keep_freed_memory_for_reuse();
  constexpr std::size_t kBuffer = std::size_t{16} << 20;
  void* block = std::malloc(kBuffer);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kBuffer);
  const struct mallinfo2 held = mallinfo2();
  EXPECT_LT(held.hblkhd, kBuffer) << "the buffer was given a mapping of its own";
  std::free(block);
  const struct mallinfo2 after = mallinfo2();
  EXPECT_GE(after.fordblks, kBuffer) << "the freed buffer went back to the kernel";
}

}  // namespace
}  // namespace dravik
