#include "util/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace dravik {
namespace {

struct Mapping {
  explicit Mapping(std::size_t n) : size(n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~Mapping() {
    if (data != nullptr) ::munmap(data, size);
  }
  std::size_t resident_pages() const {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in_core((size + page - 1) / page);
    if (::mincore(data, size, in_core.data()) != 0) return 0;
    std::size_t n = 0;
    for (unsigned char c : in_core) n += c & 1;
    return n;
  }
  char* data = nullptr;
  std::size_t size;
};

// A large buffer gets its pages at once, and what was written before keeps
// its bytes; a small one is left to fault as it is written.
TEST(PrefaultForWriting, MapsTheWholeOfALargeBufferAndKeepsItsBytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  Mapping large(4 << 20);
  ASSERT_NE(large.data, nullptr);
  std::memcpy(large.data + 3 * page + 5, "kept", 4);
  ASSERT_EQ(large.resident_pages(), 1u);
  // From inside a page, as a buffer's data sits after its allocator's header.
  prefault_for_writing(large.data + 16, large.size - 16);
#ifdef MADV_POPULATE_WRITE
  EXPECT_EQ(large.resident_pages(), large.size / page);
#endif
  EXPECT_EQ(std::memcmp(large.data + 3 * page + 5, "kept", 4), 0);

  Mapping small(64 << 10);
  ASSERT_NE(small.data, nullptr);
  prefault_for_writing(small.data, small.size);
  EXPECT_EQ(small.resident_pages(), 0u);
}

}  // namespace
}  // namespace dravik
