// Fuzzes the merge of attachment content into a stored answer: the input is
// a `_bulk_get` answer with stubs and, after a NUL byte, the answer to
// `attachments=true`, both as hostile as a cluster may send them. Whatever
// they hold, a merged answer carries no stub (a revision whose content did
// not come back leaves with its document), and the merge counts what it
// stored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/attachments.h"
#include "pipeline/bulk_get.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static dravik::WorkerScratch scratch;
  static const std::vector<dravik::DocRev> requested = {{"a", ""}, {"b", ""}, {"_design/c", ""}};
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  std::string stubs(input.substr(0, split));
  std::string with_content(split == std::string_view::npos ? std::string_view() : input.substr(split + 1));

  auto answer = dravik::read_bulk_get_response(stubs, requested, scratch);
  if (!answer) return 0;
  auto scan = dravik::scan_attachments(answer->content, scratch);
  if (!scan || scan->stub_revisions.empty()) return 0;
  const std::vector<dravik::DocRev> asked = scan->stub_revisions;
  auto merged = dravik::merge_attachment_content(answer->content, with_content, asked, scratch);
  if (!merged) return 0;
  auto after = dravik::scan_attachments(answer->content, scratch);
  if (!after || after->stubs != 0) std::abort();
  // The merge's own counts are what a scan of its result finds.
  if (after->with_content != merged->attachments || after->content_bytes != merged->bytes) std::abort();
  return 0;
}
