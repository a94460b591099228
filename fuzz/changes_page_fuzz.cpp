// Fuzzes the reader of `_changes` pages with arbitrary bodies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pipeline/changes_page.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto page = dravik::parse_changes_page(body);
  if (!page) return 0;
  if (page->live.size() > page->rows) std::abort();
  (void)dravik::since_query_value(page->last_seq);
  return 0;
}
