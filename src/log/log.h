// Structured logging: events with a target, a level, a fixed message and
// named fields, filtered by a directive list and written as one line each to
// standard output.
//
// Set-up happens once (init) before anything else logs; from then on the
// filter is immutable, so enabled() is a lock-free read and a filtered-out
// event costs one prefix scan and never formats its fields. Any thread may
// emit at any time; each line is written whole.
//
//   DLOG_INFO("app", "scheduler firing", log::f("job", name), log::f("next", next));
//
// Targets used by the program: "app", "workers", "auth", "dravik::target",
// and the module paths of the capped components (see kLibraryCaps).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace dravik::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

/// The environment variable that overrides the default filter.
inline constexpr const char* kFilterEnv = "DRAVIK_LOG";
/// The filter used when the override is unset, empty or invalid.
inline constexpr std::string_view kDefaultDirectives = "info,workers=warn";

/// Module paths of noisy components and their caps, appended after the base
/// directives whatever they are.
inline constexpr std::string_view kLibraryCaps =
    "dravik::http::pool=error,dravik::http::retry=error,dravik::target::s3::retry=error,"
    "dravik::aws::config=warn,dravik::aws::credentials=warn,dravik::aws::runtime=warn,"
    "dravik::http::connector=error";

/// Target names of the capped components, for the modules that emit under them.
inline constexpr const char* kHttpRetryTarget = "dravik::http::retry";
inline constexpr const char* kS3RetryTarget = "dravik::target::s3::retry";

/// A named field, already formatted.
struct Field {
  std::string_view name;
  std::string value;
};

/// How lines are written. Terminal: a timestamp of our own and colour
/// escapes, as the worker always wrote. Journal (opt-in through
/// DRAVIK_LOG_STYLE=journal): the syslog priority prefix journald reads
/// ("<3>" error to "<7>" debug), no escapes and no timestamp, since the
/// journal stamps each line itself.
enum class Style : std::uint8_t { Terminal, Journal };

/// The environment variable that selects the line style.
inline constexpr const char* kStyleEnv = "DRAVIK_LOG_STYLE";

/// The style a DRAVIK_LOG_STYLE value selects: "journal" selects Journal,
/// anything else (unset included) Terminal.
Style style_from(std::optional<std::string_view> value) noexcept;

/// Where finished lines go: the worker writes to standard output; the
/// companion commands keep standard output for their results.
enum class Stream : std::uint8_t { Stdout, Stderr };

/// One whole line as written, without the newline. `micros_since_epoch` is
/// the event's time; the journal style does not show it.
std::string format_line(Style style, std::int64_t micros_since_epoch, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields);

/// One parsed directive: a target prefix (empty for a bare level) and a level.
struct Directive {
  std::string target;
  Level level;
};

/// A parsed directive list; nullopt when any directive is invalid.
std::optional<std::vector<Directive>> parse_directives(std::string_view text);

/// The filter text that set-up would use for a given override value.
std::string effective_directives(std::optional<std::string_view> override_value);

/// Whether an event of `level` under `target` passes `directives`: the most
/// specific (longest) directive whose target is a prefix of `target` decides;
/// with none, nothing passes.
bool allows(const std::vector<Directive>& directives, Level level, std::string_view target) noexcept;

/// Installs the process-wide filter from DRAVIK_LOG and the line style from
/// DRAVIK_LOG_STYLE, writing to `stream`. Call once, first.
void init(Stream stream = Stream::Stdout);
/// Installs a filter from an explicit directive text (tests, tools). Invalid
/// text falls back to the default, as with the environment variable.
void init_with(std::string_view directives);

bool enabled(Level level, std::string_view target) noexcept;

/// A list of texts is written as a compact JSON-style array: ["a","b"].
Field f(std::string_view name, const std::vector<std::string>& values);

template <class T>
Field f(std::string_view name, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Field{name, std::string(std::string_view(value))};
  } else {
    return Field{name, fmt::format("{}", value)};
  }
}

/// Formats and writes one event unconditionally (callers check enabled()).
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);

/// Formats an event the way it is written, without the colour escapes and the
/// time (tests compare these).
std::string format_plain(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields);

/// Replaces the writer of finished lines (tests capture output this way).
/// The line passed has no trailing newline. Pass nullptr to restore stdout.
void set_line_sink_for_testing(std::function<void(std::string_view plain_line)> sink);

}  // namespace dravik::log

// The fields are built inside a lambda: g++ 12 miscompiles an
// initializer_list of temporaries directly in a coroutine body.
#define DRAVIK_LOG_EVENT(level, target, message, ...)                                   \
  do {                                                                                  \
    if (::dravik::log::enabled((level), (target))) {                                   \
      [&]() { ::dravik::log::emit((level), (target), (message), {__VA_ARGS__}); }();    \
    }                                                                                   \
  } while (0)

#define DLOG_TRACE(target, message, ...) DRAVIK_LOG_EVENT(::dravik::log::Level::Trace, target, message, __VA_ARGS__)
#define DLOG_DEBUG(target, message, ...) DRAVIK_LOG_EVENT(::dravik::log::Level::Debug, target, message, __VA_ARGS__)
#define DLOG_INFO(target, message, ...) DRAVIK_LOG_EVENT(::dravik::log::Level::Info, target, message, __VA_ARGS__)
#define DLOG_WARN(target, message, ...) DRAVIK_LOG_EVENT(::dravik::log::Level::Warn, target, message, __VA_ARGS__)
#define DLOG_ERROR(target, message, ...) DRAVIK_LOG_EVENT(::dravik::log::Level::Error, target, message, __VA_ARGS__)
