/*
 * Turns one run's figures into metrics text and puts it in place of the old file.
 * write_metrics_file reads the old text up to a size bound, hands it to render_metrics and writes
 * the result through a temporary file and a rename. render_metrics parses the old text line by
 * line, keeps the samples of other jobs and shards, sets the run's own and prints the families in
 * table order. The parsing helpers share one string_view that each shortens from the front as it
 * consumes text, so their call order is the grammar of a line.
 */
#include "task/metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include <fmt/format.h>

namespace dravik {

namespace {

constexpr mode_t kMetricsFileMode = 0644;
// A sample line of ours has three labels at most; a line with more is not one.
constexpr std::size_t kMaxLabels = 8;

struct Family {
  const char* name;
  const char* help;
};

constexpr const char* kSuccess = "dravik_last_run_success";
constexpr const char* kStart = "dravik_last_run_start_timestamp_seconds";
constexpr const char* kEnd = "dravik_last_run_end_timestamp_seconds";
constexpr const char* kDuration = "dravik_last_run_duration_seconds";
constexpr const char* kLastSuccess = "dravik_last_success_timestamp_seconds";
constexpr const char* kDatabases = "dravik_last_run_databases";
constexpr const char* kDocuments = "dravik_last_run_documents_saved";
constexpr const char* kBytes = "dravik_last_run_bytes_written";

// The order of the families in the file.
constexpr std::array<Family, 8> kFamilies{{
    {kSuccess, "1 when every selected database of the job's last run was backed up completely, else 0."},
    {kStart, "Start of the job's last run, seconds since the Unix epoch."},
    {kEnd, "End of the job's last run, seconds since the Unix epoch."},
    {kDuration, "Duration of the job's last run in seconds."},
    {kLastSuccess, "End of the job's last successful run, seconds since the Unix epoch (0: none yet)."},
    {kDatabases, "Databases of the job's last run by state (complete or incomplete)."},
    {kDocuments, "Documents the job's last run saved."},
    {kBytes, "Bytes the job's last run wrote to its destination."},
}};

using Labels = std::map<std::string, std::string>;

// The value stays text, so another job's number is written back exactly as it was read, with no
// rounding through a double.
struct Sample {
  std::string name;
  Labels labels;
  std::string value;
};

bool is_family(std::string_view name) {
  for (const auto& f : kFamilies) {
    if (name == f.name) return true;
  }
  return false;
}

bool name_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!first && c >= '0' && c <= '9');
}

// Cuts the longest name off the front of `line` and returns it. The result is empty, and `line`
// unchanged, when the first character cannot start a name, such as a digit.
std::string_view take_name(std::string_view& line) {
  std::size_t n = 0;
  while (n < line.size() && name_char(line[n], n == 0)) ++n;
  const std::string_view name = line.substr(0, n);
  line.remove_prefix(n);
  return name;
}

// `"..."` with the text format's three escapes; nullopt when malformed.
std::optional<std::string> take_label_value(std::string_view& line) {
  if (line.empty() || line.front() != '"') return std::nullopt;
  line.remove_prefix(1);
  std::string value;
  // The closing quote is the only way to succeed: running out of text, a lone backslash at the end
  // or an unknown escape rejects the value.
  while (!line.empty()) {
    const char c = line.front();
    line.remove_prefix(1);
    if (c == '"') return value;
    if (c != '\\') {
      value += c;
      continue;
    }
    if (line.empty()) return std::nullopt;
    const char e = line.front();
    line.remove_prefix(1);
    if (e == '\\' || e == '"') {
      value += e;
    } else if (e == 'n') {
      value += '\n';
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool is_number(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed. "12 1700000000", a value with a timestamp, stops at the space
  // and is refused, as is empty text.
  return error == std::errc() && end == text.data() + text.size();
}

// One sample line of our families; nullopt for anything else (comments,
// foreign metrics, damaged lines).
std::optional<Sample> parse_sample(std::string_view line) {
  Sample s;
  s.name = std::string(take_name(line));
  if (s.name.empty() || !is_family(s.name)) return std::nullopt;
  if (!line.empty() && line.front() == '{') {
    line.remove_prefix(1);
    // For `{job="a",state="complete"} 3` each pass takes a key, "=", a quoted value and a comma if
    // there is one, so a comma before the closing brace is accepted too.
    while (!line.empty() && line.front() != '}') {
      const std::string key(take_name(line));
      if (key.empty() || line.empty() || line.front() != '=') return std::nullopt;
      line.remove_prefix(1);
      auto value = take_label_value(line);
      // emplace reports a repeated key by returning false, so a line that names a label twice is
      // dropped rather than one value being picked.
      if (!value || s.labels.size() >= kMaxLabels || !s.labels.emplace(key, std::move(*value)).second) {
        return std::nullopt;
      }
      if (!line.empty() && line.front() == ',') line.remove_prefix(1);
    }
    // The loop also ends when the text runs out; without this check remove_prefix would run on an
    // empty view.
    if (line.empty()) return std::nullopt;
    line.remove_prefix(1);
  }
  if (line.empty() || line.front() != ' ') return std::nullopt;
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
  if (!is_number(line)) return std::nullopt;
  s.value = std::string(line);
  return s;
}

// The inverse of take_label_value, so a kept label survives any number of rewrites unchanged. A
// raw newline in a job name would otherwise split its sample over two lines.
void append_escaped(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// job and shard first (the labels an operator groups by), then the rest in
// name order.
std::string render_labels(const Labels& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  bool first = true;
  const auto add = [&](const std::string& key, const std::string& value) {
    if (!first) out += ',';
    first = false;
    out += key;
    out += "=\"";
    append_escaped(out, value);
    out += '"';
  };
  for (const char* lead : {"job", "shard"}) {
    if (auto it = labels.find(lead); it != labels.end()) add(it->first, it->second);
  }
  for (const auto& [key, value] : labels) {
    if (key != "job" && key != "shard") add(key, value);
  }
  out += '}';
  return out;
}

Labels run_labels(const RunMetrics& run) {
  Labels labels{{"job", run.job}};
  if (run.shard) labels.emplace("shard", run.shard->text());
  return labels;
}

// Whether a sample reports on the same job and shard as `own` (the state
// label of the databases gauge aside).
bool same_series_owner(const Labels& sample, const Labels& own) {
  for (const char* key : {"job", "shard"}) {
    auto a = sample.find(key);
    auto b = own.find(key);
    // A label missing on one side only means a different owner: a run without a shard leaves the
    // samples of job "a", shard by shard, alone. Missing on both sides counts as equal.
    if ((a == sample.end()) != (b == own.end())) return false;
    if (a != sample.end() && a->second != b->second) return false;
  }
  return true;
}

// Cuts to whole milliseconds: 1700000000123 ms becomes "1700000000.123".
std::string seconds_text(Timestamp t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000 < 0 ? -(ms % 1000) : ms % 1000);
}

std::string duration_text(Timestamp from, Timestamp to) {
  // The wall clock may step back during a run; the duration is then 0.000 instead of negative.
  const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

}  // namespace

std::string render_metrics(std::string_view previous, const RunMetrics& run) {
  const Labels own = run_labels(run);
  // Per family: rendered labels -> value. A map keeps each series once and
  // in a stable order, whatever the previous file held.
  std::map<std::string, std::map<std::string, std::string>> series;
  std::optional<std::string> previous_success;
  while (!previous.empty()) {
    const std::size_t eol = previous.find('\n');
    const std::string_view line = previous.substr(0, eol);
    // A last line without a newline takes all the remaining text with it, which ends the loop.
    previous.remove_prefix(eol == std::string_view::npos ? previous.size() : eol + 1);
    auto sample = parse_sample(line);
    if (!sample) continue;
    // The run's old samples are left out whatever their other labels, so no stale state series
    // remains. Only the last success time is remembered, for use when this run failed.
    if (same_series_owner(sample->labels, own)) {
      if (sample->name == kLastSuccess) previous_success = sample->value;
      continue;
    }
    // Rendering the labels again gives one spelling per series: lines that differ only in label
    // order share a key, and the later one wins.
    series[sample->name][render_labels(sample->labels)] = sample->value;
  }

  const auto set = [&](const char* name, const Labels& labels, std::string value) {
    series[name][render_labels(labels)] = std::move(value);
  };
  set(kSuccess, own, run.success ? "1" : "0");
  set(kStart, own, seconds_text(run.started));
  set(kEnd, own, seconds_text(run.ended));
  set(kDuration, own, duration_text(run.started, run.ended));
  set(kLastSuccess, own, run.success ? seconds_text(run.ended) : previous_success.value_or("0"));
  // Both states are written even at 0, so a count from an earlier run never lingers.
  for (const auto& [state, count] : {std::pair<const char*, std::uint64_t>{"complete", run.complete_databases},
                                     std::pair<const char*, std::uint64_t>{"incomplete", run.incomplete_databases}}) {
    Labels labels = own;
    labels.emplace("state", state);
    set(kDatabases, labels, std::to_string(count));
  }
  set(kDocuments, own, std::to_string(run.documents_saved));
  set(kBytes, own, std::to_string(run.bytes_written));

  std::string out;
  // Walks the table, not the map, to get the fixed family order. Nothing is lost, as parse_sample
  // lets only these names through.
  for (const auto& family : kFamilies) {
    auto it = series.find(family.name);
    if (it == series.end()) continue;
    out += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", family.name, family.help, family.name);
    for (const auto& [labels, value] : it->second) out += fmt::format("{}{} {}\n", family.name, labels, value);
  }
  return out;
}

Status write_metrics_file(const std::filesystem::path& path, const RunMetrics& run) {
  std::string previous;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      // One byte more than the bound, so that a longer file can be told from one that fits
      // exactly.
      previous.resize(kMaxMetricsFileBytes + 1);
      in.read(previous.data(), static_cast<std::streamsize>(previous.size()));
      previous.resize(static_cast<std::size_t>(in.gcount()));
      // Beyond the bound the last line read may be cut: it is not kept.
      if (previous.size() > kMaxMetricsFileBytes) previous.resize(previous.rfind('\n', kMaxMetricsFileBytes) + 1);
    }
  }
  const std::string text = render_metrics(previous, run);

  // In the target's own directory, because rename cannot cross file systems. For "m.prom" and
  // process 42 the name is ".m.prom.tmp.42".
  const std::filesystem::path tmp =
      path.parent_path() / fmt::format(".{}.tmp.{}", path.filename().string(), static_cast<long>(::getpid()));
  const auto failed = [&](const char* what, int err) {
    return Error::io(fmt::format("metrics file {}: {}: {}", path.string(), what, std::strerror(err)));
  };
  // The umask may take bits off the mode given here, hence the fchmod after it. O_TRUNC clears
  // what an interrupted run of the same process id left, and O_NOFOLLOW refuses a symbolic link at
  // that name.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kMetricsFileMode);
  if (fd < 0) return failed("create", errno);
  ::fchmod(fd, kMetricsFileMode);
  std::size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    // write may take only part of the text, so each pass goes on from `done`; an interrupted call
    // is simply repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a write error that came late, so it is checked before the rename; an earlier
  // error takes precedence.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  // The rename did not happen, so the old file still stands and only the temporary one is removed.
  // `err` was saved beforehand because unlink may change errno.
  if (err != 0) {
    ::unlink(tmp.c_str());
    return failed("write", err);
  }
  return {};
}

}  // namespace dravik
