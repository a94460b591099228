/*
 * Turns directive text into a process-wide filter and turns events into single lines written to
 * one descriptor. Set-up resolves the text, parses it and publishes an immutable state through an
 * atomic pointer, which the filter check and the writer load without a lock. Formatting is kept
 * apart from writing, so a line is complete before it reaches the descriptor. One mutex guards the
 * test sink, the write loop and the failure flag. Emitting does not consult the filter; that check
 * belongs to the caller.
 */
#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <ctime>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <simdjson.h>

namespace dravik::log {
namespace {

struct State {
  std::vector<Directive> directives;
  Style style = Style::Terminal;
  int fd = STDOUT_FILENO;
};

// Published once by init and never changed afterwards; events read it without
// a lock. Before init, everything at INFO and above passes, so early failures
// are not lost.
std::atomic<const State*> g_state{nullptr};
std::mutex g_write_mutex;
std::function<void(std::string_view)> g_sink;  // guarded by g_write_mutex
// Set at the first failed write and never cleared, so a closed or full output yields one notice
// per process, not one per event.
bool g_write_failure_reported = false;          // guarded by g_write_mutex

// Matches the whole word in any letter case. Blanks are not skipped here, so callers trim first.
std::optional<Level> parse_level(std::string_view word) {
  std::string w(word);
  // The cast matters because tolower is undefined for negative char values, which bytes above 0x7f
  // can be.
  for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (w == "trace") return Level::Trace;
  if (w == "debug") return Level::Debug;
  if (w == "info") return Level::Info;
  if (w == "warn") return Level::Warn;
  if (w == "error") return Level::Error;
  if (w == "off") return Level::Off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An empty target is refused, so "=info" makes the list invalid instead of acting as a bare level.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '_' || c == ':' || c == '-' || c == '.' || c == '/')) return false;
  }
  return true;
}

// Names are padded to five characters so that terminal lines align; format_plain trims the padding
// off again.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "  OFF";
  }
  return "";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: return "";
  }
  return "";
}

// A value is written bare when it has no blank or control character (fields
// are blank-separated, so it cannot be misread); otherwise it is quoted
// with escapes, which also keeps every event on one line.
void append_value(std::string& out, std::string_view v) {
  // An empty value is quoted so that it shows as "", and one starting with a quote is quoted so
  // that it can't pass for an already quoted value. A quote further in, as in a"b, leaves the
  // value bare.
  bool bare = !v.empty() && v.front() != '"';
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) {
      bare = false;
      break;
    }
  }
  if (bare) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out.append(fmt::format("\\u{:04x}", u));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Only values are escaped. The message and field names go out as given, so they must not contain
// line breaks if the event is to stay on one line.
void append_body(std::string& out, std::string_view message, std::initializer_list<Field> fields) {
  out.append(message);
  for (const Field& field : fields) {
    out.push_back(' ');
    out.append(field.name);
    out.push_back('=');
    append_value(out, field.value);
  }
}

// The syslog priority of each level, as journald reads it from "<N>".
int syslog_priority(Level level) {
  switch (level) {
    case Level::Trace:
    case Level::Debug: return 7;
    case Level::Info: return 6;
    case Level::Warn: return 4;
    case Level::Error:
    case Level::Off: return 3;
  }
  return 6;
}

// The lock is held for the whole loop, so a line that needs several writes is not interleaved with
// another thread's.
void write_all(int fd, std::string_view line) {
  std::lock_guard lock(g_write_mutex);
  if (g_sink) {
    g_sink(line);
    return;
  }
  std::string buf(line);
  buf.push_back('\n');
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    // An interrupted call wrote nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!g_write_failure_reported) {
        g_write_failure_reported = true;
        // Saved before formatting the notice, which could itself change errno.
        const int err = errno;
        const std::string notice =
            fmt::format("dravik: log output lost: cannot write the log: {}\n", std::strerror(err));
        [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, notice.data(), notice.size());
      }
      return;
    }
    // A write may take only part of the buffer: if 60 of 100 bytes go out, the next call starts at
    // byte 60 with 40 left.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The parse result is used unchecked because effective_directives returns either text it has
// already parsed successfully or the built-in default with the caps.
void install(std::string_view base, Style style, Stream stream) {
  std::string text = effective_directives(base);
  auto parsed = parse_directives(text);
  // lives for the process
  auto* state = new State{std::move(*parsed), style, stream == Stream::Stderr ? STDERR_FILENO : STDOUT_FILENO};
  // The release store pairs with the acquire loads in enabled and emit, so a thread that sees the
  // pointer also sees the finished directives.
  g_state.store(state, std::memory_order_release);
}

}  // namespace

// "info, workers=warn" gives {"", Info} and {"workers", Warn}. Empty items are skipped, so empty
// text yields an empty list rather than nullopt, and allows lets nothing through for such a list.
std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
  std::vector<Directive> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) {
      if (comma == text.size()) break;
      continue;
    }
    // Splits at the first "=", so in "a=b=info" the level word is "b=info" and the whole list is
    // refused.
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level) return std::nullopt;
      out.push_back({"", *level});
    } else {
      std::string_view target = trim(item.substr(0, eq));
      auto level = parse_level(trim(item.substr(eq + 1)));
      if (!level || !valid_target(target)) return std::nullopt;
      out.push_back({std::string(target), *level});
    }
    if (comma == text.size()) break;
  }
  return out;
}

std::string effective_directives(std::optional<std::string_view> override_value) {
  std::string base(kDefaultDirectives);
  // A value that is not UTF-8 counts as unset, like any invalid value.
  if (override_value && !trim(*override_value).empty() &&
      simdjson::validate_utf8(override_value->data(), override_value->size())) {
    // The caps come last so that they win ties in allows. An override of "debug" still leaves
    // dravik::http::pool at error, and so does "dravik::http::pool=debug"; only a longer target
    // gets past a cap.
    std::string candidate = fmt::format("{},{}", *override_value, kLibraryCaps);
    // One bad directive discards the entire override, not just that item.
    if (parse_directives(candidate)) return candidate;
  }
  return fmt::format("{},{}", base, kLibraryCaps);
}

// With "info,workers=warn", an Info event under "workers" matches both directives; the longer one
// decides and the event is dropped. Prefixes are compared by character, so "work" would match
// "workers" too.
bool allows(const std::vector<Directive>& directives, Level level, std::string_view target) noexcept {
  const Directive* best = nullptr;
  for (const Directive& d : directives) {
    if (target.substr(0, d.target.size()) != d.target) continue;
    // Later directives of equal specificity win, as a later setting overrides.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // Off needs its own test, since an event of level Off would otherwise pass the comparison below.
  if (best == nullptr || best->level == Level::Off) return false;
  return level >= best->level;
}

// The comparison is exact, so "Journal" with a capital selects Terminal.
Style style_from(std::optional<std::string_view> value) noexcept {
  return value && *value == "journal" ? Style::Journal : Style::Terminal;
}

void init(Stream stream) {
  const char* value = std::getenv(kFilterEnv);
  const char* style = std::getenv(kStyleEnv);
  install(value ? std::string_view(value) : std::string_view(),
          style_from(style ? std::optional<std::string_view>(style) : std::nullopt), stream);
}

void init_with(std::string_view directives) { install(directives, Style::Terminal, Stream::Stdout); }

bool enabled(Level level, std::string_view target) noexcept {
  const State* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr) return level >= Level::Info;
  return allows(state->directives, level, target);
}

std::string format_plain(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields) {
  std::string out;
  out.append(trim(level_name(level)));
  out.push_back(' ');
  out.append(target);
  out.append(": ");
  append_body(out, message, fields);
  return out;
}

// In the terminal style, 1500000 microseconds splits into 1 second and a fraction of 500000, shown
// as 1970-01-01T00:00:01.500000Z. The time is UTC.
std::string format_line(Style style, std::int64_t micros_since_epoch, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields) {
  if (style == Style::Journal) {
    return fmt::format("<{}>", syslog_priority(level)) + format_plain(level, target, message, fields);
  }
  const std::time_t secs = static_cast<std::time_t>(micros_since_epoch / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string line;
  line.reserve(128);
  fmt::format_to(std::back_inserter(line), "\x1b[2m{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z\x1b[0m ",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 micros_since_epoch % 1000000);
  line.append(level_colour(level));
  line.append(level_name(level));
  line.append("\x1b[0m \x1b[2m");
  line.append(target);
  line.append(":\x1b[0m ");
  append_body(line, message, fields);
  return line;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  {
    // This scope must end before write_all, which takes the same non-recursive mutex. The sink
    // runs under the lock, so it must not emit events itself.
    std::lock_guard lock(g_write_mutex);
    if (g_sink) {
      g_sink(format_plain(level, target, message, fields));
      return;
    }
  }
  const State* state = g_state.load(std::memory_order_acquire);
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  write_all(state ? state->fd : STDOUT_FILENO,
            format_line(state ? state->style : Style::Terminal, micros, level, target, message, fields));
}

// Only quotes and backslashes are escaped here; append_value deals with the rest when the line is
// built. ["a","b"] has no blank and stays bare, while ["a b"] is quoted once more as "[\"a b\"]".
Field f(std::string_view name, const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    for (char c : values[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back(']');
  return Field{name, std::move(out)};
}

void set_line_sink_for_testing(std::function<void(std::string_view)> sink) {
  // Taking the lock waits for a running sink call to end, so the old sink is no longer in use once
  // this returns.
  std::lock_guard lock(g_write_mutex);
  g_sink = std::move(sink);
}

}  // namespace dravik::log
