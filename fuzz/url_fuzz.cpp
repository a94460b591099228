// Fuzzes the URL parser. A URL that parses must parse again from its own
// serialisation to the same URL, and its file path helper must not fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = dravik::parse_url(text);
  if (!url) return 0;
  (void)dravik::file_url_to_path(*url);
  auto again = dravik::parse_url(url->href());
  if (!again || again->href() != url->href()) std::abort();
  return 0;
}
