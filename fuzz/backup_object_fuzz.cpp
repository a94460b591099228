// Fuzzes the readers of stored objects: the gzip member reader and the
// stored-answer reader, whose document spans must always be whole objects
// inside the text, with or without their attachments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "format/backup_object.h"
#include "format/gzip.h"

namespace {

// The reader accepted the text, so every span it recorded is one JSON object.
void check_span(std::string_view json) {
  if (json.size() < 2 || json.front() != '{' || json.back() != '}') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)dravik::gzip::gunzip_member(input, std::size_t{1} << 20);
  auto parsed = dravik::parse_backup_object(input);
  if (!parsed) return 0;
  for (const auto& doc : parsed->documents) {
    if (doc.offset + doc.length > parsed->text.size() || doc.result >= parsed->results.size()) std::abort();
    check_span(parsed->json(doc));
    std::string without;
    parsed->append_without_attachments(doc, without);
    check_span(without);
  }
  return 0;
}
