// Fuzzes the URL parser. A URL that parses must parse again from its own
// serialisation to the same URL, and its file path helper must not fail.
// Redaction runs on every input; a text without "@" can hold no user
// information, so stripping it must leave it as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string redacted = dravik::redact_url(text);
  const std::string stripped = dravik::strip_user_info(text);
  if (text.find('@') == std::string_view::npos && stripped != text) std::abort();
  auto url = dravik::parse_url(text);
  if (!url) return 0;
  if (!url->password().empty() && url->host() && !url->host()->empty() &&
      !dravik::has_ambiguous_url_bytes(text) && redacted.find('@') != std::string::npos &&
      dravik::parse_url(redacted) && !dravik::parse_url(redacted)->password().empty()) {
    std::abort();
  }
  (void)dravik::file_url_to_path(*url);
  auto again = dravik::parse_url(url->href());
  if (!again || again->href() != url->href()) std::abort();
  return 0;
}
