#include "util/redact.h"

#include "util/percent.h"

namespace dravik {
namespace {

// The value of `digits` hexadecimal digits at `at`, or -1.
int hex_at(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return -1;
  int value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = hex_digit_value(text[at + i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

struct EchoedChar {
  char byte = 0;
  std::size_t length = 0;  // 0: no encoded character here
};

// One ASCII character written the way an echo may have encoded it: percent-
// encoded (once or twice, as a query parameter echoed inside a URL), JSON-
// escaped, or as an XML character reference.
EchoedChar encoded_char_at(std::string_view text, std::size_t at) {
  const auto ascii = [](int value, std::size_t length) {
    return value >= 0 && value < 0x80 ? EchoedChar{static_cast<char>(value), length} : EchoedChar{};
  };
  const std::string_view rest = text.substr(at);
  if (rest.starts_with('%')) {
    if (rest.size() >= 3 && rest[1] == '2' && rest[2] == '5' && hex_at(text, at + 3, 2) >= 0) {
      return ascii(hex_at(text, at + 3, 2), 5);
    }
    return ascii(hex_at(text, at + 1, 2), 3);
  }
  if (rest.starts_with('\\') && rest.size() >= 2) {
    if (rest[1] == '/' || rest[1] == '\\' || rest[1] == '"') return {rest[1], 2};
    if (rest[1] == 'u') return ascii(hex_at(text, at + 2, 4), 6);
    return {};
  }
  if (rest.starts_with("&#")) {
    const bool hex = rest.size() > 2 && (rest[2] == 'x' || rest[2] == 'X');
    std::size_t i = hex ? 3 : 2;
    int value = 0;
    // Seven digits are more than any ASCII character needs, even zero-padded.
    constexpr std::size_t kMaxDigits = 7;
    for (; i < rest.size() && i < kMaxDigits + 3 && rest[i] != ';'; ++i) {
      const int d = hex ? hex_digit_value(rest[i]) : (rest[i] >= '0' && rest[i] <= '9' ? rest[i] - '0' : -1);
      if (d < 0) return {};
      value = value * (hex ? 16 : 10) + d;
    }
    if (i >= rest.size() || rest[i] != ';' || i == (hex ? 3u : 2u)) return {};
    return ascii(value, i + 1);
  }
  return {};
}

// The longest encoded character: "\u002F" or "&#x2F;".
constexpr std::size_t kMaxEncodedChar = 6;

// Where an echo of `secret` that starts at `at` ends, or npos.
std::size_t echo_end(std::string_view text, std::size_t at, std::string_view secret, bool cut_short) {
  std::size_t pos = at;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    if (pos >= text.size()) return cut_short ? pos : std::string_view::npos;
    if (text[pos] == secret[i]) {
      ++pos;
      continue;
    }
    const EchoedChar encoded = encoded_char_at(text, pos);
    if (encoded.length != 0 && encoded.byte == secret[i]) {
      pos += encoded.length;
      continue;
    }
    // An encoded character cut in half by the truncation.
    if (cut_short && i > 0 && text.size() - pos < kMaxEncodedChar) return text.size();
    return std::string_view::npos;
  }
  return pos;
}

std::string redact_one(std::string_view text, std::string_view secret, bool cut_short) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = echo_end(text, at, secret, cut_short);
    if (end == std::string_view::npos) {
      out.push_back(text[at++]);
      continue;
    }
    out.append(kRedacted);
    at = end;
  }
  return out;
}

}  // namespace

std::string redact_echoes(std::string_view text, std::span<const std::string_view> secrets, bool cut_short) {
  std::string out(text);
  for (std::string_view secret : secrets) {
    if (!secret.empty()) out = redact_one(out, secret, cut_short);
  }
  return out;
}

std::string quoted_answer(std::string_view answer, std::span<const std::string_view> secrets, std::size_t max_bytes) {
  const bool cut_short = answer.size() > max_bytes;
  std::size_t keep = std::min(answer.size(), max_bytes);
  // Never end inside a multi-byte character.
  if (cut_short) {
    while (keep > 0 && (static_cast<unsigned char>(answer[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out = redact_echoes(answer.substr(0, keep), secrets, cut_short);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  if (cut_short) out += "...";
  return out;
}

}  // namespace dravik
