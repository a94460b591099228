#include "target/cloud_error.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "util/text.h"

namespace dravik {
namespace {

// Compared with lower-cased text, so an entry holding a capital letter would never match.
constexpr std::array<std::string_view, 7> kFatalFragments = {
    "expired", "token", "credential", "unauthorized", "access denied", "403", "invalid security token",
};

// Longest cleaned line, in bytes, and how much of a longer one is kept.
constexpr std::size_t kMaxCleanedBytes = 400;
// Leaves room for the three bytes of "...": 397 + 3 = 400.
constexpr std::size_t kCutBytes = 397;

// One decoded UTF-8 sequence: its code point and length, or length 0 when the
// bytes at `i` do not start a valid sequence.
struct Decoded {
  char32_t cp = 0;
  std::size_t len = 0;
};

Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {};
  }
  // A sequence cut off by the end of the text counts as invalid, which also keeps the loop below
  // from reading past it.
  if (i + len > s.size()) return {};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {};
    // Each continuation byte adds six bits: C3 89 starts as 0x03 and becomes 0x03 << 6 | 0x09 =
    // 0xC9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest code point that needs each length, indexed by length, so overlong forms fail: C0
  // 80 decodes to 0, below 0x80. Surrogates and values above 0x10FFFF are refused too.
  static constexpr char32_t kMinForLen[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLen[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len};
}

bool in(char32_t cp, char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; }
bool even(char32_t cp) { return cp % 2 == 0; }

// Simple lower-case mapping of one code point for the scripts we cover.
char32_t lower_cp(char32_t cp) {
  if (in(cp, 'A', 'Z')) return cp + 32;
  if (cp < 0xC0) return cp;
  if (in(cp, 0xC0, 0xDE) && cp != 0xD7) return cp + 32;
  // In paired blocks a capital sits directly before its small letter: even 0x100 becomes 0x101,
  // and odd 0x101 falls through unchanged. Blocks tested with !even start on an odd capital, such
  // as 0x139. 0x130 is left out because its lower case is two code points, which lower_case_utf8
  // writes itself.
  if (in(cp, 0x100, 0x12F) && even(cp)) return cp + 1;
  if (in(cp, 0x132, 0x137) && even(cp)) return cp + 1;
  if (in(cp, 0x139, 0x148) && !even(cp)) return cp + 1;
  if (in(cp, 0x14A, 0x177) && even(cp)) return cp + 1;
  if (cp == 0x178) return 0xFF;
  if (in(cp, 0x179, 0x17E) && !even(cp)) return cp + 1;
  if (cp == 0x386) return 0x3AC;
  if (in(cp, 0x388, 0x38A)) return cp + 37;
  if (cp == 0x38C) return 0x3CC;
  if (in(cp, 0x38E, 0x38F)) return cp + 63;
  if (in(cp, 0x391, 0x3AB) && cp != 0x3A2) return cp + 32;
  if (in(cp, 0x400, 0x40F)) return cp + 80;
  if (in(cp, 0x410, 0x42F)) return cp + 32;
  if (in(cp, 0x460, 0x481) && even(cp)) return cp + 1;
  if (in(cp, 0x48A, 0x4BF) && even(cp)) return cp + 1;
  // This capital's small letter lies at the end of the block, so the pairs after it start on odd
  // values.
  if (cp == 0x4C0) return 0x4CF;
  if (in(cp, 0x4C1, 0x4CE) && !even(cp)) return cp + 1;
  if (in(cp, 0x4D0, 0x52F) && even(cp)) return cp + 1;
  if (in(cp, 0x1E00, 0x1E95) && even(cp)) return cp + 1;
  if (cp == 0x1E9E) return 0xDF;
  if (in(cp, 0x1EA0, 0x1EFF) && even(cp)) return cp + 1;
  if (cp == 0x2126) return 0x3C9;  // ohm sign
  if (cp == 0x212A) return 'k';    // kelvin sign
  if (cp == 0x212B) return 0xE5;   // angstrom sign
  if (in(cp, 0xFF21, 0xFF3A)) return cp + 32;
  return cp;
}

bool is_white_space(char32_t cp) {
  return in(cp, 0x09, 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || in(cp, 0x2000, 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Start of the UTF-8 sequence that ends at `end` (exclusive), or end-1 when
// the bytes before it are not a valid sequence.
std::size_t previous_start(std::string_view s, std::size_t end) {
  // Needs end > 0. Steps back over at most three continuation bytes, as a sequence has at most
  // four bytes, and accepts the start only if decoding from it ends exactly at `end`.
  std::size_t i = end - 1;
  for (std::size_t back = 0; back < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++back) --i;
  const Decoded d = decode_at(s, i);
  return d.len == end - i ? i : end - 1;
}

// Trims Unicode white space from both ends.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decode_at(s, begin);
    if (d.len == 0 || !is_white_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t start = previous_start(s, end);
    const Decoded d = decode_at(s, start);
    // An invalid byte at the end decodes with length 0, which stops the trimming and keeps the
    // byte.
    if (d.len != end - start || !is_white_space(d.cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// The longest prefix of at most `max` bytes that does not end inside a
// multi-byte character.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[cut] is the first byte dropped; while it is a continuation byte, the cut lies inside a
  // character. With max 397 and a three-byte character starting at 396, the cut moves back to 396.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

}  // namespace

std::string lower_case_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    // Copying one bad byte and advancing by one lets decoding resume at the next valid character.
    if (d.len == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // Here two input bytes become three, and the Kelvin sign shrinks from three to one, so offsets
    // in the result do not carry over to `text`.
    if (d.cp == 0x130) {
      out.push_back('i');
      append_utf8(out, 0x307);
    } else {
      append_utf8(out, lower_cp(d.cp));
    }
    i += d.len;
  }
  return out;
}

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Other characters count as part of the URL, so a comma right after one is cut with it.
bool ends_url(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == ')' || c == '(' ||
         c == '<' || c == '>' || c == '[' || c == ']';
}

}  // namespace

std::string without_locations(std::string_view text, std::span<const std::string_view> locations) {
  std::string out(text);
  for (std::string_view location : locations) {
    if (location.empty()) continue;
    // Resuming behind the inserted space matters when a location is itself a space: searching from
    // `at` again would find it forever.
    for (std::size_t at = out.find(location); at != std::string::npos; at = out.find(location, at + 1)) {
      // A space rather than nothing keeps the two sides apart, so "4" and "03" around a location
      // cannot join into "403".
      out.replace(at, location.size(), " ");
    }
  }
  for (std::size_t mark = out.find("://"); mark != std::string::npos; mark = out.find("://", mark)) {
    std::size_t begin = mark;
    while (begin > 0 && is_scheme_char(out[begin - 1])) --begin;
    std::size_t end = mark + 3;
    while (end < out.size() && !ends_url(out[end])) ++end;
    out.replace(begin, end - begin, " ");
    mark = begin + 1;
  }
  return out;
}

namespace {

// S3's error codes for wrong or expired credentials and refused access.
constexpr std::array<std::string_view, 11> kFatalS3Codes = {
    "AccessDenied",      "AccountProblem", "AllAccessDisabled",     "ExpiredToken",
    "InvalidAccessKeyId", "InvalidToken",  "SignatureDoesNotMatch", "TokenRefreshRequired",
    "InvalidSecurity",   "NotSignedUp",    "RequestTimeTooSkewed",
};

// The verdict on an S3 answer's text, or nullopt when `text` is not one.
std::optional<bool> s3_answer_is_fatal(std::string_view text) {
  const std::size_t marker = text.find(kS3StatusMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(marker + kS3StatusMarker.size());
  long status = 0;
  std::size_t digits = 0;
  constexpr std::size_t kStatusDigits = 3;
  while (digits < rest.size() && digits < kStatusDigits && rest[digits] >= '0' && rest[digits] <= '9') {
    status = status * 10 + (rest[digits] - '0');
    ++digits;
  }
  if (digits != kStatusDigits) return std::nullopt;
  if (status == 401 || status == 403) return true;
  const std::string_view code = trim(extract_xml_tag(rest, "Code").value_or(""));
  return std::find(kFatalS3Codes.begin(), kFatalS3Codes.end(), code) != kFatalS3Codes.end();
}

}  // namespace

bool is_fatal_cloud_error(const Error& error, std::span<const std::string_view> locations) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (auto verdict = s3_answer_is_fatal(e->message())) {
      if (*verdict) return true;
      continue;
    }
    const std::string lower = lower_case_utf8(without_locations(e->message(), locations));
    for (std::string_view fragment : kFatalFragments) {
      if (lower.find(fragment) != std::string::npos) return true;
    }
  }
  return false;
}

std::string clean_cloud_error_message(const Error& error) {
  const std::string_view text = error.message();
  if (auto message = extract_xml_tag(text, "Message")) {
    const std::string_view msg = trim(*message);
    // A blank Message is treated like a missing one and falls through to the first line; a blank
    // Code leaves the Message alone.
    if (!msg.empty()) {
      if (auto code = extract_xml_tag(text, "Code")) {
        const std::string_view c = trim(*code);
        if (!c.empty()) return std::string(c) + ": " + std::string(msg);
      }
      return std::string(msg);
    }
  }

  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim(line);

  // Also drops the separator before the declaration: "status 500: <?xml ..." becomes "status 500".
  // A line that starts with the declaration ends up empty.
  if (const std::size_t decl = line.find("<?xml"); decl != std::string_view::npos) {
    line = line.substr(0, decl);
    while (!line.empty() && (line.back() == ':' || line.back() == ' ')) line.remove_suffix(1);
    line = trim(line);
  }

  if (line.size() <= kMaxCleanedBytes) return std::string(line);
  return std::string(utf8_prefix(line, kCutBytes)) + "...";
}

}  // namespace dravik
