// Host parsing for the URL parser: domains (with IDNA through libidn2),
// IPv4 in its decimal, octal and hexadecimal forms, IPv6 in brackets and the
// opaque hosts of non-special schemes. Also the percent-encode sets.
#include <idn2.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>

#include "util/percent.h"
#include "util/text.h"
#include "util/url_internal.h"

namespace dravik::url_detail {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

constexpr bool contains(std::string_view chars, unsigned char c) {
  for (char x : chars) {
    if (static_cast<unsigned char>(x) == c) return true;
  }
  return false;
}

constexpr bool in_set(unsigned char c, EncodeSet set) {
  switch (set) {
    case EncodeSet::C0Control: return c < 0x20 || c >= 0x7F;
    case EncodeSet::Fragment: return in_set(c, EncodeSet::C0Control) || contains(" \"<>`", c);
    case EncodeSet::Query: return in_set(c, EncodeSet::C0Control) || contains(" \"#<>", c);
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path: return in_set(c, EncodeSet::Query) || contains("?^`{}", c);
    case EncodeSet::Userinfo: return in_set(c, EncodeSet::Path) || contains("/:;=@[\\]|", c);
    case EncodeSet::Component: return in_set(c, EncodeSet::Userinfo) || contains("$%&+,", c);
  }
  return true;
}

// One bit per byte and set, built at compile time so the encoding loop is a
// table lookup.
struct EncodeTable {
  std::array<std::uint8_t, 256> bits{};
  constexpr EncodeTable() {
    for (int c = 0; c < 256; ++c) {
      for (int s = 0; s <= static_cast<int>(EncodeSet::Component); ++s) {
        if (in_set(static_cast<unsigned char>(c), static_cast<EncodeSet>(s))) {
          bits[static_cast<size_t>(c)] = static_cast<std::uint8_t>(bits[static_cast<size_t>(c)] | (1u << s));
        }
      }
    }
  }
};
constexpr EncodeTable kEncodeTable;


bool is_forbidden_host_char(unsigned char c) noexcept {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_char(unsigned char c) noexcept {
  return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

Error invalid_ipv4() { return Error::invalid_input("invalid IPv4 address"); }
Error invalid_ipv6() { return Error::invalid_input("invalid IPv6 address"); }
Error invalid_idn() { return Error::invalid_input("invalid international domain name"); }

// ---------------------------------------------------------------- IPv6

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) { best = j - i; compress = i; }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    char buf[4];
    int n = 0;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (a[i] >> shift) & 0xF;
      if (n == 0 && d == 0 && shift != 0) continue;
      buf[n++] = kHexLower[d];
    }
    out.append(buf, static_cast<size_t>(n));
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

Result<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  const size_t n = in.size();
  auto at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid_ipv6();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return invalid_ipv6();
    if (at(p) == ':') {
      if (compress != -1) return invalid_ipv6();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_digit_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return invalid_ipv6();
      p -= static_cast<size_t>(length);
      if (piece > 6) return invalid_ipv6();
      int numbers_seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return invalid_ipv6();
        }
        if (at(p) < '0' || at(p) > '9') return invalid_ipv6();
        while (at(p) >= '0' && at(p) <= '9') {
          int digit = at(p) - '0';
          if (v4 == -1) v4 = digit;
          else if (v4 == 0) return invalid_ipv6();
          else v4 = v4 * 10 + digit;
          if (v4 > 255) return invalid_ipv6();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid_ipv6();
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return invalid_ipv6();
    } else if (at(p) != -1) {
      return invalid_ipv6();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid_ipv6();
  }
  return serialise_ipv6(address);
}

// ---------------------------------------------------------------- IPv4

// Values above 2^32 saturate: they are invalid whatever their exact size.
constexpr std::uint64_t kIpv4Saturated = std::uint64_t{1} << 40;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : in) {
    int d = hex_digit_value(static_cast<char>(ch));
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    if (value > kIpv4Saturated) value = kIpv4Saturated;
  }
  return value;
}

bool ends_in_a_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);
  }
  size_t dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view in) {
  if (!in.empty() && in.back() == '.') in.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  size_t count = 0;
  for (;;) {
    size_t dot = in.find('.');
    if (count == 4) return invalid_ipv4();
    auto number = parse_ipv4_number(in.substr(0, dot));
    if (!number) return invalid_ipv4();
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    in.remove_prefix(dot + 1);
  }
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return invalid_ipv4();
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return invalid_ipv4();
  std::uint64_t address = numbers[count - 1];
  for (size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// ---------------------------------------------------------------- IDNA

bool is_ascii(std::string_view s) noexcept {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool starts_with_ace_prefix(std::string_view label) noexcept {
  return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
         label[2] == '-' && label[3] == '-';
}

void append_lower(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

bool valid_utf8(std::string_view s) noexcept {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

// Punycode decoding (RFC 3492) of the part after "xn--"; nullopt when the
// text is not valid Punycode. Returns UTF-8.
std::optional<std::string> punycode_decode(std::string_view in) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700, initial_bias = 72,
                          initial_n = 128;
  constexpr std::uint32_t max_cp = 0x10FFFF;
  std::basic_string<std::uint32_t> output;
  size_t delim = in.rfind('-');
  size_t start = 0;
  if (delim != std::string_view::npos) {
    for (size_t i = 0; i < delim; ++i) output.push_back(static_cast<unsigned char>(in[i]));
    start = delim + 1;
  }
  std::uint32_t n = initial_n, bias = initial_bias;
  std::uint64_t i = 0;
  auto adapt = [](std::uint64_t delta, std::uint64_t numpoints, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / numpoints;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return static_cast<std::uint32_t>(k + (base - tmin + 1) * delta / (delta + skew));
  };
  size_t p = start;
  while (p < in.size()) {
    std::uint64_t oldi = i, w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (p >= in.size()) return std::nullopt;
      auto c = static_cast<unsigned char>(in[p++]);
      std::uint32_t digit;
      if (c >= '0' && c <= '9') digit = c - '0' + 26;
      else if (c >= 'a' && c <= 'z') digit = c - 'a';
      else if (c >= 'A' && c <= 'Z') digit = c - 'A';
      else return std::nullopt;
      i += digit * w;
      if (i > max_cp * 64ull) return std::nullopt;
      std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
      if (digit < t) break;
      w *= base - t;
      if (w > max_cp * 64ull) return std::nullopt;
    }
    const std::uint64_t len = output.size() + 1;
    bias = adapt(i - oldi, len, oldi == 0);
    const std::uint64_t next = n + i / len;
    if (next > max_cp) return std::nullopt;
    n = static_cast<std::uint32_t>(next);
    i %= len;
    if (n >= 0xD800 && n <= 0xDFFF) return std::nullopt;
    output.insert(output.begin() + static_cast<std::ptrdiff_t>(i), n);
    ++i;
  }
  std::string utf8;
  for (std::uint32_t cp : output) append_utf8(utf8, cp);
  return utf8;
}

struct IdnFree {
  void operator()(char* p) const noexcept { std::free(p); }
};

std::optional<std::string> idn2_label(const std::string& label, int flags) {
  char* raw = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), reinterpret_cast<uint8_t**>(&raw), flags);
  std::unique_ptr<char, IdnFree> out(raw);
  if (rc != IDN2_OK || !out) return std::nullopt;
  return std::string(out.get());
}

// One non-ASCII (or decoded) label to its ASCII form. libidn2 always applies
// the IDNA2008 hyphen rules (no leading or trailing "-", no "--" in the third
// and fourth position), which URLs do not. For such labels the hyphens are
// replaced by two different digits in turn: Punycode copies ASCII characters
// unchanged and in order, so the two results differ exactly where the
// hyphens were, and the remaining deltas do not depend on which ASCII
// characters they are.
std::optional<std::string> label_to_ascii(const std::string& label, int flags) {
  char* raw = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), reinterpret_cast<uint8_t**>(&raw), flags);
  std::unique_ptr<char, IdnFree> out(raw);
  if (rc == IDN2_OK && out) return std::string(out.get());
  if (rc != IDN2_2HYPHEN && rc != IDN2_HYPHEN_STARTEND) return std::nullopt;
  std::string zeros = label, ones = label;
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '-') {
      zeros[i] = '0';
      ones[i] = '1';
    }
  }
  auto a = idn2_label(zeros, flags);
  auto b = idn2_label(ones, flags);
  if (!a || !b || a->size() != b->size()) return std::nullopt;
  for (size_t i = 0; i < a->size(); ++i) {
    if ((*a)[i] != (*b)[i]) {
      if ((*a)[i] != '0' || (*b)[i] != '1') return std::nullopt;
      (*a)[i] = '-';
    }
  }
  return a;
}

constexpr int kIdnFlags = IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT;

// An "xn--" label must decode to a non-ASCII label that is already in its
// mapped, valid form: encoding it again gives the same label back.
bool valid_ace_label(std::string_view lower_label) {
  auto decoded = punycode_decode(lower_label.substr(4));
  if (!decoded || decoded->empty() || is_ascii(*decoded)) return false;
  auto again = label_to_ascii(*decoded, IDN2_NONTRANSITIONAL);
  return again && *again == lower_label;
}

// Length in bytes of a label separator at `s[i]`: "." or one of the three
// other full stops that IDNA maps to it (U+3002, U+FF0E, U+FF61).
size_t separator_length(std::string_view s, size_t i) noexcept {
  if (s[i] == '.') return 1;
  if (i + 2 < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]), b1 = static_cast<unsigned char>(s[i + 1]),
         b2 = static_cast<unsigned char>(s[i + 2]);
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x82) return 3;  // U+3002
    if (b0 == 0xEF && b1 == 0xBC && b2 == 0x8E) return 3;  // U+FF0E
    if (b0 == 0xEF && b1 == 0xBD && b2 == 0xA1) return 3;  // U+FF61
  }
  return 0;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
  // Forbidden characters are looked for in the result; only NUL is caught
  // first, as libidn2 takes C strings. ("<" and ">" may still combine with a
  // following U+0338 into a valid character.)
  if (domain.find('\0') != std::string_view::npos) return Error::invalid_input("invalid domain character");
  std::string out;
  out.reserve(domain.size());
  // An ASCII domain is only lower-cased: even its "xn--" labels are kept
  // as written.
  if (is_ascii(domain)) {
    append_lower(out, domain);
  } else {
    if (!valid_utf8(domain)) return invalid_idn();
    size_t start = 0;
    std::string label;
    for (size_t i = 0;; ) {
      size_t sep = i < domain.size() ? separator_length(domain, i) : 0;
      if (i < domain.size() && sep == 0) { ++i; continue; }
      label.assign(domain.substr(start, i - start));
      if (is_ascii(label)) {
        std::string lower;
        append_lower(lower, label);
        if (starts_with_ace_prefix(lower) && !valid_ace_label(lower)) return invalid_idn();
        out += lower;
      } else {
        auto converted = label_to_ascii(label, kIdnFlags);
        if (!converted) return invalid_idn();
        std::string_view c = *converted;
        // A mapped label may itself read as an "xn--" label; check it like one.
        if (starts_with_ace_prefix(c) && is_ascii(c) && c.find('.') == std::string_view::npos &&
            !valid_ace_label(c)) {
          return invalid_idn();
        }
        out += c;
      }
      if (i >= domain.size()) break;
      out.push_back('.');
      i += sep;
      start = i;
    }
  }
  for (char c : out) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) {
      return Error::invalid_input("invalid domain character");
    }
  }
  if (out.empty()) return invalid_idn();
  return out;
}

}  // namespace

bool needs_encoding(unsigned char c, EncodeSet set) noexcept {
  return (kEncodeTable.bits[c] >> static_cast<int>(set)) & 1u;
}

void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_digit_value(static_cast<char>(text[i + 1]));
      int lo = hex_digit_value(static_cast<char>(text[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return invalid_ipv6();
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_char(static_cast<unsigned char>(c))) return Error::invalid_input("invalid host character");
    }
    std::string out;
    out.reserve(input.size());
    append_percent_encoded(out, input, EncodeSet::C0Control);
    return out;
  }
  if (input.empty()) return Error::invalid_input("empty host");
  auto ascii = domain_to_ascii(input.find('%') == std::string_view::npos ? std::string(input) : percent_decode(input));
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace dravik::url_detail
