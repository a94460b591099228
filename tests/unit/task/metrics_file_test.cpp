/*
 * Checks the metrics text that a job's last run leaves for a Prometheus-style collector.
 * render_metrics takes the earlier text and one run and returns the whole new text, so the tests
 * chain calls by feeding one result into the next; what a failed run must remember, such as the
 * time of the last success, can come from that earlier text alone. write_metrics_file is then held
 * to the same result with a file on disk as the earlier text, plus the file's mode, its leftovers,
 * its error message and its bound on reading. Two runs with fixed instants supply the values,
 * which makes every expected line exact.
 */
#include "task/metrics_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace dravik {
namespace {

using test::read_file;
using testing::TempDir;

// Takes milliseconds since the Unix epoch, while the rendered text is in seconds:
// at(1714564925250) comes out as 1714564925.250.
Timestamp at(std::int64_t ms) { return Timestamp{std::chrono::milliseconds(ms)}; }

// Runs for 125250 ms, which renders as a duration of 125.250. The incomplete count keeps its
// default and must render as 0, and no shard is set, so the labels hold the job alone.
RunMetrics good_run(const std::string& job) {
  RunMetrics run;
  run.job = job;
  run.success = true;
  run.started = at(1714564800000);
  run.ended = at(1714564925250);
  run.complete_databases = 3;
  run.documents_saved = 1200;
  run.bytes_written = 48213;
  return run;
}

// Leaves success and the counters at their defaults, so a default RunMetrics must read as a
// failure. It starts 86400 s after good_run and ends 1.5 s later; its times can therefore never be
// confused with those of the success before it.
RunMetrics failed_run(const std::string& job) {
  RunMetrics run;
  run.job = job;
  run.started = at(1714651200000);
  run.ended = at(1714651201500);
  return run;
}

// The whole text once, so that the layout a collector reads is pinned.
TEST(RenderMetrics, AGoodRunIntoAnEmptyFile) {
  // Any change to a name, help text, label order or number format fails here. Times carry three
  // decimals while counts are whole numbers. The last success equals the end of this run because
  // it succeeded, and the incomplete state is printed although it is 0, so the series exists from
  // the first run on.
  EXPECT_EQ(render_metrics("", good_run("nightly")),
            "# HELP dravik_last_run_success 1 when every selected database of the job's last run was backed up "
            "completely, else 0.\n"
            "# TYPE dravik_last_run_success gauge\n"
            "dravik_last_run_success{job=\"nightly\"} 1\n"
            "# HELP dravik_last_run_start_timestamp_seconds Start of the job's last run, seconds since the Unix "
            "epoch.\n"
            "# TYPE dravik_last_run_start_timestamp_seconds gauge\n"
            "dravik_last_run_start_timestamp_seconds{job=\"nightly\"} 1714564800.000\n"
            "# HELP dravik_last_run_end_timestamp_seconds End of the job's last run, seconds since the Unix epoch.\n"
            "# TYPE dravik_last_run_end_timestamp_seconds gauge\n"
            "dravik_last_run_end_timestamp_seconds{job=\"nightly\"} 1714564925.250\n"
            "# HELP dravik_last_run_duration_seconds Duration of the job's last run in seconds.\n"
            "# TYPE dravik_last_run_duration_seconds gauge\n"
            "dravik_last_run_duration_seconds{job=\"nightly\"} 125.250\n"
            "# HELP dravik_last_success_timestamp_seconds End of the job's last successful run, seconds since the "
            "Unix epoch (0: none yet).\n"
            "# TYPE dravik_last_success_timestamp_seconds gauge\n"
            "dravik_last_success_timestamp_seconds{job=\"nightly\"} 1714564925.250\n"
            "# HELP dravik_last_run_databases Databases of the job's last run by state (complete or incomplete).\n"
            "# TYPE dravik_last_run_databases gauge\n"
            "dravik_last_run_databases{job=\"nightly\",state=\"complete\"} 3\n"
            "dravik_last_run_databases{job=\"nightly\",state=\"incomplete\"} 0\n"
            "# HELP dravik_last_run_documents_saved Documents the job's last run saved.\n"
            "# TYPE dravik_last_run_documents_saved gauge\n"
            "dravik_last_run_documents_saved{job=\"nightly\"} 1200\n"
            "# HELP dravik_last_run_bytes_written Bytes the job's last run wrote to its destination.\n"
            "# TYPE dravik_last_run_bytes_written gauge\n"
            "dravik_last_run_bytes_written{job=\"nightly\"} 48213\n");
}

// Returns the sample that starts with the prefix, or an empty string when there is none, so a
// missing series shows up as a failed comparison in the caller. A second match is reported as a
// failure, which makes each lookup also a check for duplicates. Prefixes should reach at least to
// the brace: without it a longer metric name with the same beginning would match too.
std::string sample_line(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    // rfind with position 0 can match at the start of the line and nowhere else, so HELP and TYPE
    // lines, which begin with a hash, are passed over.
    if (line.rfind(prefix, 0) == 0) {
      // EXPECT rather than ASSERT, since the ASSERT macros return without a value and cannot be
      // used in a function that returns a string.
      EXPECT_TRUE(found.empty()) << "twice: " << prefix;
      found = line;
    }
  }
  return found;
}

TEST(RenderMetrics, AFailedRunKeepsTheLastSuccessAndASuccessReplacesIt) {
  const std::string first = render_metrics("", good_run("nightly"));
  // The failed run knows nothing of the earlier success; 1714564925.250 must be parsed out of the
  // first text and carried over, while the success flag and the end time are replaced.
  const std::string second = render_metrics(first, failed_run("nightly"));
  EXPECT_EQ(sample_line(second, "dravik_last_run_success{"), "dravik_last_run_success{job=\"nightly\"} 0");
  EXPECT_EQ(sample_line(second, "dravik_last_success_timestamp_seconds{"),
            "dravik_last_success_timestamp_seconds{job=\"nightly\"} 1714564925.250");
  EXPECT_EQ(sample_line(second, "dravik_last_run_end_timestamp_seconds{"),
            "dravik_last_run_end_timestamp_seconds{job=\"nightly\"} 1714651201.500");

  // Only the end is moved, to 1714737600 s, because the last success is taken from the end of the
  // run and not from its start.
  RunMetrics later = good_run("nightly");
  later.ended = at(1714737600000);
  EXPECT_EQ(sample_line(render_metrics(second, later), "dravik_last_success_timestamp_seconds{"),
            "dravik_last_success_timestamp_seconds{job=\"nightly\"} 1714737600.000");
  // Never a success: 0, so an alert on its age fires instead of staying silent.
  EXPECT_EQ(sample_line(render_metrics("", failed_run("nightly")), "dravik_last_success_timestamp_seconds{"),
            "dravik_last_success_timestamp_seconds{job=\"nightly\"} 0");
}

// Job and shard together identify a series. The unsharded job is rendered first and again last, so
// its success has to survive two renders for other series and then its own failure, while the two
// shards share a job name and must still not overwrite each other.
TEST(RenderMetrics, OtherJobsAndOtherShardsAreKept) {
  RunMetrics shard0 = good_run("nightly");
  shard0.shard = Shard{0, 2};
  RunMetrics shard1 = failed_run("nightly");
  shard1.shard = Shard{1, 2};
  std::string text = render_metrics("", good_run("hourly"));
  text = render_metrics(text, shard0);
  text = render_metrics(text, shard1);
  text = render_metrics(text, failed_run("hourly"));

  EXPECT_EQ(sample_line(text, "dravik_last_run_success{job=\"hourly\"}"), "dravik_last_run_success{job=\"hourly\"} 0");
  EXPECT_EQ(sample_line(text, "dravik_last_run_success{job=\"nightly\",shard=\"0/2\"}"),
            "dravik_last_run_success{job=\"nightly\",shard=\"0/2\"} 1");
  EXPECT_EQ(sample_line(text, "dravik_last_run_success{job=\"nightly\",shard=\"1/2\"}"),
            "dravik_last_run_success{job=\"nightly\",shard=\"1/2\"} 0");
  // Shard 1 has never succeeded and gets 0; the success of shard 0 under the same job name must
  // not leak into it.
  EXPECT_EQ(sample_line(text, "dravik_last_success_timestamp_seconds{job=\"nightly\",shard=\"1/2\"}"),
            "dravik_last_success_timestamp_seconds{job=\"nightly\",shard=\"1/2\"} 0");
  EXPECT_EQ(sample_line(text, "dravik_last_success_timestamp_seconds{job=\"hourly\"}"),
            "dravik_last_success_timestamp_seconds{job=\"hourly\"} 1714564925.250");
  EXPECT_EQ(sample_line(text, "dravik_last_run_databases{job=\"nightly\",shard=\"0/2\",state=\"complete\"}"),
            "dravik_last_run_databases{job=\"nightly\",shard=\"0/2\",state=\"complete\"} 3");
  // Each family once, with all its series together.
  std::size_t types = 0;
  // The trailing space in the pattern keeps longer metric names out of the count. Four renders
  // have passed over this text, so a renderer that appended its headers would be caught with a
  // count above 1.
  for (std::size_t at = text.find("# TYPE dravik_last_run_success "); at != std::string::npos;
       at = text.find("# TYPE dravik_last_run_success ", at + 1)) {
    ++types;
  }
  EXPECT_EQ(types, 1u);
}

TEST(RenderMetrics, APreviousFileIsReadAsHostileText) {
  const std::string previous =
      "dravik_last_run_success{job=\"a\\\"b\\\\c\\nd\"} 1\n"           // escapes survive a round trip
      "dravik_last_run_success{job=\"dup\"} 1\n"
      "dravik_last_run_success{job=\"dup\"} 0\n"                       // one series once: the later value
      "dravik_last_run_success{job=\"cut} 1\n"                         // unterminated value
      "dravik_last_run_success{job=\"x\"} 1; rm -rf /\n"               // not a number
      "dravik_last_run_success{job=\"y\",job=\"z\"} 1\n"               // a repeated label
      "dravik_last_run_success{job=\"e\\q\"} 1\n"                      // an unknown escape
      "node_cpu_seconds_total{cpu=\"0\"} 5\n"                          // not ours
      "# HELP dravik_last_run_success something else\n"
      "dravik_last_success_timestamp_seconds{job=\"nightly\"} 12.5\r\n"  // ours, CRLF
      "\n"
      "garbage without structure\n";
  // The new run belongs to a job that has no success line of its own in the text above, so
  // whatever appears for the other jobs must have come through the parser.
  const std::string text = render_metrics(previous, failed_run("nightly"));
  EXPECT_EQ(sample_line(text, "dravik_last_run_success{job=\"a"),
            "dravik_last_run_success{job=\"a\\\"b\\\\c\\nd\"} 1");
  EXPECT_EQ(sample_line(text, "dravik_last_run_success{job=\"dup\"}"), "dravik_last_run_success{job=\"dup\"} 0");
  // The value is carried as it was written, 12.5 and not 12.500, because this run failed and
  // supplies no new one. The comparison covers the line's end as well, so the carriage return has
  // to be gone.
  EXPECT_EQ(sample_line(text, "dravik_last_success_timestamp_seconds{job=\"nightly\"}"),
            "dravik_last_success_timestamp_seconds{job=\"nightly\"} 12.5");
  // One fragment for each line that must be dropped. "something else" shows that help text is
  // written afresh and not copied from the earlier file.
  for (const char* gone : {"cut", "rm -rf", "job=\"y\"", "e\\q", "node_cpu", "something else", "garbage"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
}

TEST(WriteMetricsFile, ReplacesTheFileFromWhatItHeldAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.file("dravik.prom");
  // The first write finds no file and has to treat that as empty text; the second must read the
  // first one's result back.
  ASSERT_TRUE(write_metrics_file(path, good_run("hourly")).ok());
  ASSERT_TRUE(write_metrics_file(path, failed_run("nightly")).ok());
  const std::string text = read_file(path);
  EXPECT_EQ(text, render_metrics(render_metrics("", good_run("hourly")), failed_run("nightly")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Others may read the file, so a collector under a different account can pick it up.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::size_t entries = 0;
  // Counts whatever lies beside the target: one entry means that no temporary file outlived the
  // two writes.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(WriteMetricsFile, AFileThatCannotBeWrittenIsAnErrorNamingIt) {
  TempDir dir;
  // The parent directory does not exist, and the writer is expected to fail rather than create it.
  const std::string path = dir.file("missing-dir/dravik.prom");
  Status written = write_metrics_file(path, good_run("nightly"));
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().message().find(path), std::string::npos) << written.error().message();
}

TEST(WriteMetricsFile, APreviousFileBeyondTheBoundIsReadUpToItsLastWholeLine) {
  TempDir dir;
  const std::string path = dir.file("dravik.prom");
  {
    // The inner scope closes the stream, so the content is on disk before write_metrics_file reads
    // it.
    std::ofstream out(path, std::ios::binary);
    out << "dravik_last_run_success{job=\"kept\"} 1\n";
    // A comment line of 1001 bytes (2 + 998 + the newline), which carries no sample and so fills
    // the file without adding a series.
    const std::string filler = "# " + std::string(998, 'x') + "\n";
    while (static_cast<std::size_t>(out.tellp()) < kMaxMetricsFileBytes - 10) out << filler;
    // Straddles the bound: only its first part is read, and must not count.
    out << "dravik_last_run_success{job=\"straddling\"} 1\n";
  }
  ASSERT_TRUE(write_metrics_file(path, good_run("nightly")).ok());
  const std::string text = read_file(path);
  EXPECT_NE(text.find("{job=\"kept\"} 1"), std::string::npos);
  EXPECT_EQ(text.find("straddl"), std::string::npos);
  // Two jobs' series fit well below this limit, so the size proves that the filler was dropped and
  // the file shrinks back after one write.
  EXPECT_LT(text.size(), std::size_t{4096});
}

}  // namespace
}  // namespace dravik
