// Fuzzes the reader of `_bulk_get` answers with arbitrary bodies, with one
// scratch state reused across inputs as a worker reuses it across batches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pipeline/bulk_get.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static dravik::WorkerScratch scratch;
  static const std::vector<dravik::DocRev> requested = {{"a", "1-a"}, {"b", "2-b"}, {"_design/c", "1-c"}};
  std::string body(reinterpret_cast<const char*>(data), size);
  auto answer = dravik::read_bulk_get_response(body, requested, scratch);
  if (!answer) return 0;
  if (answer->missing_doc_ids.size() > requested.size()) std::abort();
  return 0;
}
