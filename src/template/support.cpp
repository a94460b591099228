/*
 * Turns Unix seconds into UTC calendar text, and trims, checks and repairs UTF-8.
 * format_unix_seconds splits the timestamp once with break_down, then walks the format and writes
 * each specifier from that split. Day numbers count from 1970-01-01 and are split off with floor
 * division, so that times before the epoch land on the right day. White space trimming, validation
 * and repair all step through text with utf8_sequence, which either measures a valid sequence or
 * says how many bytes to skip.
 */
#include "template/support.h"

#include <array>
#include <chrono>
#include <iterator>

#include <fmt/format.h>

namespace dravik::tmpl {

// civil_from_days after Howard Hinnant's algorithm, in 64-bit arithmetic
// (eras of 400 years).
CivilDate civil_from_days(std::int64_t z) noexcept {
  // Shifts day 0 to 0000-03-01. With years starting in March the leap day comes last and does not
  // disturb the month arithmetic.
  z += 719468;
  // C++ division truncates towards zero; taking off 146096 first makes it round down for negative
  // days, so doe stays within 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Removes the leap days before dividing by 365. For day 0 of the epoch, doe is 135080 and yoe
  // comes out as 369 in era 4.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts from March, so 10 and 11 are January and February, which belong to the next calendar
  // year. Day 0 has doy 306 and mp 10, hence month 1, day 1 and year 369 + 1600 + 1 = 1970.
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

std::int64_t min_unix_seconds() noexcept { return days_from_civil(kMinYear, 1, 1) * 86400; }
std::int64_t max_unix_seconds() noexcept { return days_from_civil(kMaxYear, 12, 31) * 86400 + 86399; }

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  // Built-in division drops the fraction, so an inexact quotient of operands with different signs
  // is one too high: -1 / 86400 is 0 and becomes -1. The divisor must not be zero.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) noexcept { return a - floor_div(a, b) * b; }

std::int64_t unix_seconds(Timestamp t) noexcept {
  // A duration_cast would round towards zero and place half a second before the epoch at 0 instead
  // of -1.
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

namespace {

// Indexed by Broken::weekday, so Sunday must stay first.
constexpr std::array<const char*, 7> kWeekdays{"Sunday", "Monday", "Tuesday", "Wednesday",
                                               "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths{"January", "February", "March",     "April",   "May",      "June",
                                              "July",    "August",   "September", "October", "November", "December"};

struct Broken {
  CivilDate date;
  std::int64_t days = 0;  // since the epoch
  unsigned hour = 0, minute = 0, second = 0;
  unsigned weekday = 0;  // 0 = Sunday
  unsigned yday = 0;     // 0-based day of the year
};

// Expects a timestamp in range. For t = -1 the day is -1 and secs is 86399, which reads as
// 1969-12-31 23:59:59.
Broken break_down(std::int64_t t) {
  Broken b;
  b.days = floor_div(t, 86400);
  const std::int64_t secs = t - b.days * 86400;
  b.date = civil_from_days(b.days);
  b.hour = static_cast<unsigned>(secs / 3600);
  b.minute = static_cast<unsigned>(secs / 60 % 60);
  b.second = static_cast<unsigned>(secs % 60);
  // 1970-01-01 was a Thursday, number 4 when Sunday is 0. The floor modulo keeps earlier days
  // within 0..6, so day -5 gives 6, a Saturday.
  b.weekday = static_cast<unsigned>(floor_mod(b.days + 4, 7));
  b.yday = static_cast<unsigned>(b.days - days_from_civil(b.date.year, 1, 1));
  return b;
}

// ISO 8601 week-numbering year and week of a day.
std::pair<std::int64_t, unsigned> iso_week(const Broken& b) {
  const std::int64_t iso_wday = b.weekday == 0 ? 7 : b.weekday;  // Monday = 1
  // An ISO week belongs to the year that holds its Thursday. Friday 2021-01-01 has its Thursday on
  // 2020-12-31, day 365 counted from 0, so the result is year 2020, week 365 / 7 + 1 = 53.
  const std::int64_t thursday = b.days - (iso_wday - 1) + 3;
  const std::int64_t year = civil_from_days(thursday).year;
  const auto week = static_cast<unsigned>((thursday - days_from_civil(year, 1, 1)) / 7 + 1);
  return {year, week};
}

// The flag overrides default_pad, and a zero byte as pad means no padding. The width includes the
// minus sign, which is written before the padding: -5 at width 4 with zeros becomes "-005".
void put_number(std::string& out, std::int64_t value, int width, char flag, char default_pad) {
  const char pad = flag == '-' ? '\0' : flag == '_' ? ' ' : flag == '0' ? '0' : default_pad;
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out.push_back('-');
  if (pad != '\0') {
    const int sign_width = value < 0 ? 1 : 0;
    for (int i = static_cast<int>(digits.size()) + sign_width; i < width; ++i) out.push_back(pad);
  }
  out.append(digits);
}

}  // namespace

Result<std::string> format_unix_seconds(std::int64_t t, std::string_view format) {
  const Broken b = break_down(t);
  std::string out;
  out.reserve(format.size() + 16);
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out.push_back(format[i]);
      continue;
    }
    // Remembers where the percent sign stands, so that an error can quote the whole specifier
    // including its flag.
    const std::size_t start = i;
    if (++i >= format.size()) return Error::invalid_input("date format ends with a lone `%`");
    char flag = '\0';
    if (format[i] == '-' || format[i] == '_' || format[i] == '0') {
      flag = format[i];
      if (++i >= format.size()) return Error::invalid_input("date format ends with a lone `%`");
    }
    // Flags take effect only through this helper; %F, %T, %R, %D, %s and the text specifiers
    // accept a flag but ignore it.
    const auto num = [&](std::int64_t v, int width, char pad = '0') { put_number(out, v, width, flag, pad); };
    const unsigned hour12 = b.hour % 12 == 0 ? 12 : b.hour % 12;
    switch (format[i]) {
      case 'Y': num(b.date.year, 4); break;
      // Floor division here and floor modulo in %y keep the two consistent before year 0: year -1
      // has century -1 and two-digit year 99.
      case 'C': num(floor_div(b.date.year, 100), 2); break;
      case 'y': num(floor_mod(b.date.year, 100), 2); break;
      case 'G': num(iso_week(b).first, 4); break;
      case 'g': num(floor_mod(iso_week(b).first, 100), 2); break;
      case 'm': num(b.date.month, 2); break;
      case 'd': num(b.date.day, 2); break;
      case 'e': num(b.date.day, 2, ' '); break;
      case 'j': num(b.yday + 1, 3); break;
      case 'H': num(b.hour, 2); break;
      case 'k': num(b.hour, 2, ' '); break;
      case 'I': num(hour12, 2); break;
      case 'l': num(hour12, 2, ' '); break;
      case 'M': num(b.minute, 2); break;
      case 'S': num(b.second, 2); break;
      case 'p': out.append(b.hour < 12 ? "AM" : "PM"); break;
      case 'a': out.append(std::string_view(kWeekdays[b.weekday]).substr(0, 3)); break;
      case 'A': out.append(kWeekdays[b.weekday]); break;
      case 'b':
      case 'h': out.append(std::string_view(kMonths[b.date.month - 1]).substr(0, 3)); break;
      case 'B': out.append(kMonths[b.date.month - 1]); break;
      case 'u': num(b.weekday == 0 ? 7 : b.weekday, 1); break;
      case 'w': num(b.weekday, 1); break;
      // Weeks start on Sunday, and days before the first Sunday are week 0. In 2021, Friday
      // January 1 gives (0 + 7 - 5) / 7 = 0 and Sunday January 3 gives (2 + 7 - 0) / 7 = 1. Adding
      // 7 first keeps the unsigned subtraction from wrapping.
      case 'U': num((b.yday + 7 - b.weekday) / 7, 2); break;
      // The same count with Monday first: (weekday + 6) % 7 renumbers Monday to 0 and Sunday to 6.
      case 'W': num((b.yday + 7 - (b.weekday + 6) % 7) / 7, 2); break;
      case 'V': num(iso_week(b).second, 2); break;
      case 'F':
        put_number(out, b.date.year, 4, '\0', '0');
        fmt::format_to(std::back_inserter(out), "-{:02}-{:02}", b.date.month, b.date.day);
        break;
      case 'T': fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", b.hour, b.minute, b.second); break;
      case 'R': fmt::format_to(std::back_inserter(out), "{:02}:{:02}", b.hour, b.minute); break;
      case 'D':
        fmt::format_to(std::back_inserter(out), "{:02}/{:02}/{:02}", b.date.month, b.date.day, floor_mod(b.date.year, 100));
        break;
      case 's': fmt::format_to(std::back_inserter(out), "{}", t); break;
      case 'z': out.append("+0000"); break;
      case ':':
        // A colon is valid only before z, and the extra step consumes that z so it is not copied
        // as plain text.
        if (i + 1 < format.size() && format[i + 1] == 'z') {
          ++i;
          out.append("+00:00");
          break;
        }
        return Error::invalid_input(fmt::format("unsupported date format specifier `{}`", format.substr(start, i + 1 - start)));
      case 'Z': out.append("UTC"); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case '%': out.push_back('%'); break;
      default:
        return Error::invalid_input(fmt::format("unsupported date format specifier `{}`", format.substr(start, i + 1 - start)));
    }
  }
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0; `bad` receives the
// length of the maximal invalid subpart (at least 1) when 0 is returned.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // Bounds of the second byte, which some lead bytes tighten: E0 and F0 to refuse overlong forms,
  // ED to refuse surrogates, F4 to stay at or below U+10FFFF. Later bytes use the full 80..BF.
  // Lead bytes C0 and C1 could only start overlong forms, so the two-byte range begins at C2.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const unsigned char b = at(i + k);
    const unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
    if (b < low || b > high) {
      // The offending byte is not counted, so the caller looks at it again as a possible start. In
      // E2 82 41, bad is 2 and the letter 41 survives.
      bad = k;
      return 0;
    }
  }
  return len;
}

// Does no checking: len must be a nonzero result of utf8_sequence for the same position. C2 A0
// decodes to (2 << 6) | 0x20 = U+00A0.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (len) {
    case 1: return at(i);
    case 2: return ((at(i) & 0x1F) << 6) | (at(i + 1) & 0x3F);
    case 3: return ((at(i) & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
    default: return ((at(i) & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6) | (at(i + 3) & 0x3F);
  }
}

// Zero-width characters such as U+200B and U+FEFF do not count as space, so trimming leaves them
// in place.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Returns a view into text, so the caller must keep the underlying string alive. Invalid UTF-8
// stops the trimming at that end and is kept.
std::string_view trim_unicode_space(std::string_view text) noexcept {
  // From the front: decode forward.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(text, begin, bad);
    if (len == 0 || !is_unicode_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  // From the back: find the start of the last sequence, check it, repeat.
  std::size_t end = text.size();
  while (end > begin) {
    // Backs up over at most three continuation bytes, the most a sequence can have, and never into
    // the part already trimmed at the front.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(text, start, bad);
    // The sequence must reach exactly to end. A space followed by a stray 80 byte measures 1 where
    // 2 is needed, so trimming stops there.
    if (len != end - start || !is_unicode_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Comparing single bytes is enough, because CR and LF never occur inside a multi-byte sequence.
// Breaks within the text stay.
std::string_view trim_line_breaks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(text, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(bytes, i, bad);
    if (len == 0) {
      // One replacement character stands for the whole invalid run that utf8_sequence reports. It
      // takes three bytes, so the output can outgrow the reserved size; as bad is at least 1, the
      // loop always advances.
      out.append("\xEF\xBF\xBD");
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace dravik::tmpl
