#include "config/checks.h"

#include <cstdint>

#include "config/unicode_alnum.h"
#include "util/url.h"

namespace dravik {

namespace {

constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at `pos`, advancing it; kInvalidCodePoint for a
// malformed, overlong or surrogate sequence.
char32_t decode_utf8(std::string_view s, std::size_t& pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kInvalidCodePoint;
  }
  if (pos + len > s.size()) {
    pos = s.size();
    return kInvalidCodePoint;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      pos += i;
      return kInvalidCodePoint;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += len;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalidCodePoint;
  return cp;
}

bool is_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool has_alphanumeric(std::string_view text) noexcept {
  if (text.empty()) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = decode_utf8(text, pos);
    if (cp == U'-' || cp == U'_') continue;
    if (cp == kInvalidCodePoint || !is_unicode_alphanumeric(cp)) return false;
  }
  return true;
}

std::string_view trim_whitespace(std::string_view text) noexcept {
  // Front: decode forwards and stop at the first non-space character.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_utf8(text, next))) break;
    begin = next;
  }
  // Back: step over whole UTF-8 sequences from the end.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!is_white_space(decode_utf8(text, probe)) || probe != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

Result<std::string> is_alphanumeric(std::string text) {
  if (!has_alphanumeric(text)) {
    return Error::invalid_data("string must contain only letters, digits, underscore, and hyphen");
  }
  return text;
}

Result<std::optional<std::string>> option_is_alphanumeric(std::optional<std::string> text) {
  if (text && !has_alphanumeric(*text)) {
    return Error::invalid_data("value must contain only letters, digits, underscore, and hyphen");
  }
  return text;
}

Result<std::string> not_empty(std::string text) {
  if (trim_whitespace(text).empty()) return Error::invalid_data("string cannot be empty or whitespace");
  return text;
}

Result<std::string> valid_url(std::string text) {
  auto url = parse_url(text);
  if (!url) return Error::invalid_data("invalid URL: " + url.error().message());
  return text;
}

Result<std::string> valid_cluster_url(std::string text) {
  // The URL is used as written, by curl and in error texts. A form that only
  // the URL standard reads as http ("http:user:pass@host") or that curl and
  // the standard split differently would leave its user information where
  // neither the client nor the redaction of error texts expects it.
  auto url = parse_url(text);
  if (!url) return Error::invalid_data("invalid URL: " + url.error().message());
  const std::string_view prefix = std::string_view(text).substr(0, url->scheme().size() + 3);
  const bool spelled_out = (url->scheme() == "http" || url->scheme() == "https") &&
                           prefix.substr(url->scheme().size()) == "://";
  if (!spelled_out || has_ambiguous_url_bytes(text)) {
    return Error::invalid_data(
        "cluster URL must start with http:// or https:// and hold no white space, control characters or backslashes");
  }
  return text;
}

Result<std::optional<std::string>> option_valid_url(std::optional<std::string> text) {
  if (!text) return text;
  auto checked = valid_url(std::move(*text));
  if (!checked) return std::move(checked).error();
  return std::optional<std::string>(std::move(*checked));
}

}  // namespace dravik
