/*
 * Checks the backups below a location concurrently and turns the result into a table, a JSON
 * document or an exit status. verify_location fills one VerifyOutcome in steps: the listing, then
 * a report for each listed database at the same index, then a judgement of the incremental chains
 * over all reports. Its workers share an atomic counter and a vector sized beforehand, so they
 * need no lock. The two renderers and verify_exit_status only read the finished outcome, and the
 * renderers compute the totals anew from its reports.
 */
#include "tools/verify_tool.h"

#include <algorithm>
#include <atomic>
#include <map>

#include <fmt/format.h>

#include "restore/location.h"
#include "tools/tool_support.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace dravik::tools {
namespace {

// Sums over all reports. `verdicts` counts databases by verdict word; as an ordered map it gives
// both outputs the same sorted order, and a verdict no database has is absent, not zero.
struct Totals {
  std::uint64_t objects = 0, leftovers = 0, documents = 0, bytes = 0;
  std::map<std::string, std::uint64_t> verdicts;
};

// Names the documents whose attachments were backed up as stubs only.
std::string stub_note(const VerifyReport& r) {
  std::string ids;
  for (const auto& id : r.stub_ids) ids += fmt::format("{}\"{}\"", ids.empty() ? "" : ", ", id);
  // The report may name fewer documents than it counts: 5 stub documents with the ids a and b give
  // `"a", "b" and 3 more`.
  if (r.stub_documents > r.stub_ids.size()) ids += fmt::format(" and {} more", r.stub_documents - r.stub_ids.size());
  return fmt::format("{} documents hold attachment stubs only, their content is not in the backup{}: {}",
                     r.stub_documents, r.attachment_mode == "stubs" ? " (attachments: stubs)" : "", ids);
}

// "2026-12-15T02:00:07Z" for "2026-12-15T02:00:07.250Z": a table column
// needs no fraction. "-" when the summary does not say.
std::string to_the_second(const std::optional<std::string>& rfc3339) {
  if (!rfc3339) return "-";
  const std::size_t dot = rfc3339->find('.');
  // Only a time ending in Z is cut. In "02:00:07.250+02:00" cutting at the dot would lose the
  // offset, so such a text is returned whole.
  if (dot == std::string::npos || rfc3339->back() != 'Z') return *rfc3339;
  return rfc3339->substr(0, dot) + "Z";
}

// "full" or "incr" for a layer of an incremental chain, "-" for a backup that is none.
std::string layer_word(const VerifyReport& r) {
  if (!r.layer) return "-";
  return r.layer->incremental ? "incr" : "full";
}

std::string text_of(const std::vector<VerifyReport>& reports, const std::vector<SkippedFolder>& skipped,
                    const Totals& totals) {
  // The base is as long as the folders of the chain; its column fits the
  // longest, up to a bound (a longer one is shown whole, unpadded), so that
  // one summary's text cannot widen every line.
  constexpr std::size_t kMaxBaseWidth = 100;
  // 4 is the length of the heading "BASE". Widths are measured on the printable form, since that
  // is what gets printed: a longest base of 60 gives 60, one of 130 gives 100.
  std::size_t base_width = 4;
  for (const auto& r : reports) {
    if (r.layer && r.layer->base) base_width = std::max(base_width, std::min(kMaxBaseWidth, printable(*r.layer->base).size()));
  }
  std::string out = fmt::format("{:<32} {:>8} {:>10} {:>14}  {:<10} {:<20} {:<5} {:<5} {:<{}} {}\n", "DATABASE",
                                "OBJECTS", "DOCUMENTS", "BYTES", "VERDICT", "RUN ENDED", "SHARD", "LAYER", "BASE",
                                base_width, "FIRST PROBLEM");
  for (const auto& r : reports) {
    // The last column has room for one reason, so the order of these branches is a ranking: a
    // database with both a problem and stubs shows the problem, and leftovers appear only when
    // nothing above applies.
    std::string first;
    if (r.access_error) {
      first = *r.access_error;
    } else if (!r.problems.empty()) {
      first = r.problems.front();
      // The remainder comes from problem_count, not from the length of the list: a count of 7
      // shows the first problem "(and 6 more)".
      if (r.problem_count > 1) first += fmt::format(" (and {} more)", r.problem_count - 1);
    } else if (r.complete != true || r.feed_complete != true) {
      first = fmt::format("complete: {}, feed_complete: {}", r.complete == true ? "true" : "false",
                          r.feed_complete == true ? "true" : "false");
    } else if (r.stub_documents > 0) {
      first = stub_note(r);
    } else if (!r.listed) {
      first = "summary.yaml lists no objects (written by an earlier version): objects taken by their numbers";
    } else if (r.leftover_objects > 0) {
      std::string names;
      for (const auto& name : r.leftovers) names += (names.empty() ? "" : ", ") + name;
      if (r.leftover_objects > r.leftovers.size()) names += fmt::format(" and {} more", r.leftover_objects - r.leftovers.size());
      first = fmt::format("{} objects in the folder are not part of the backup: {}", r.leftover_objects, names);
    }
    const std::string base = r.layer && r.layer->base ? printable(*r.layer->base) : std::string("-");
    // The nested `{:<{}}` takes two arguments, the text and then its width, so base_width must
    // directly follow base. The format has to stay in step with the heading's above.
    out += fmt::format("{:<32} {:>8} {:>10} {:>14}  {:<10} {:<20} {:<5} {:<5} {:<{}} {}\n", printable(r.display_name()),
                       r.objects, r.documents, r.bytes, r.verdict(), printable(to_the_second(r.run_ended)),
                       printable(r.shard.value_or("-")), layer_word(r), base, base_width, printable(first));
  }
  for (const auto& s : skipped) {
    out += fmt::format("skipped folder {}: {}\n", printable(s.folder), s.reason);
  }
  std::string verdicts;
  // Each entry brings its own leading comma, so without reports the total line simply ends after
  // the bytes; three good databases add ", 3 ok".
  for (const auto& [verdict, n] : totals.verdicts) verdicts += fmt::format(", {} {}", n, verdict);
  out += fmt::format("total: {} databases, {} objects, {} documents, {} bytes{}\n", reports.size(), totals.objects,
                     totals.documents, totals.bytes, verdicts);
  return out;
}

// Writes the key and colon only; separating commas are the caller's.
void json_key(std::string& out, std::string_view key) {
  append_json_string(key, out);
  out.push_back(':');
}

// Three states: null says the value is missing, which is not the same as false.
void json_bool(std::string& out, std::optional<bool> v) { out += v ? (*v ? "true" : "false") : "null"; }

void json_text(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    append_json_string(*v, out);
  } else {
    out += "null";
  }
}

void json_texts(std::string& out, const std::vector<std::string>& values) {
  out += "[";
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (k > 0) out += ",";
    append_json_string(values[k], out);
  }
  out += "]";
}

// Writes the document by hand in a fixed key order. Each piece must leave exactly one comma
// between members, so when adding a member check how the piece before it ends and the next one
// begins. Text taken from a backup goes through append_json_string, which quotes and escapes it.
std::string json_of(const std::string& location, const std::vector<VerifyReport>& reports,
                    const std::vector<SkippedFolder>& skipped, const Totals& totals) {
  std::string out = "{";
  json_key(out, "location");
  append_json_string(location, out);
  out += ",";
  json_key(out, "databases");
  out += "[";
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const auto& r = reports[i];
    if (i > 0) out += ",";
    out += "{";
    json_key(out, "database");
    append_json_string(r.database, out);
    out += ",";
    json_key(out, "folder");
    append_json_string(r.folder, out);
    // This piece starts with the comma that follows "folder" and ends with the one before
    // "object_list"; neighbouring pieces must not add their own.
    out += fmt::format(R"(,"objects":{},"leftover_objects":{},"documents":{},"revisions":{},"bytes":{},)", r.objects,
                       r.leftover_objects, r.documents, r.revisions, r.bytes);
    out += fmt::format(R"("object_list":{},)", r.listed ? "true" : "false");
    json_key(out, "leftovers");
    json_texts(out, r.leftovers);
    out += ",";
    out += fmt::format(R"("attachments":{},"attachment_bytes":{},"stub_documents":{},)", r.attachments,
                       r.attachment_bytes, r.stub_documents);
    json_key(out, "stub_ids");
    json_texts(out, r.stub_ids);
    out += ",";
    json_key(out, "attachment_mode");
    json_text(out, r.attachment_mode);
    out += ",";
    json_key(out, "complete");
    json_bool(out, r.complete);
    out += ",";
    json_key(out, "feed_complete");
    json_bool(out, r.feed_complete);
    out += ",";
    json_key(out, "verdict");
    append_json_string(r.verdict(), out);
    out += fmt::format(R"(,"problem_count":{},)", r.problem_count);
    json_key(out, "problems");
    json_texts(out, r.problems);
    out += ",";
    json_key(out, "access_error");
    json_text(out, r.access_error);
    // The pairs hold references to the report's own fields, so nothing is copied. The first pair
    // spells out its type because the list takes its element type from it.
    for (const auto& [key, value] : {std::pair<const char*, const std::optional<std::string>&>{"shard", r.shard},
                                     {"run_started", r.run_started},
                                     {"run_ended", r.run_ended}}) {
      out += ",";
      json_key(out, key);
      json_text(out, value);
    }
    out += ",";
    json_key(out, "layer");
    // null for a backup outside any chain, where the table shows "-".
    json_text(out, r.layer ? std::optional<std::string>(layer_word(r)) : std::nullopt);
    // Unlike the loop above, these pairs hold values: each conditional expression makes a
    // temporary, and a reference to it would dangle once the list is built.
    for (const auto& [key, value] :
         {std::pair<const char*, std::optional<std::string>>{"base", r.layer ? r.layer->base : std::nullopt},
          {"since", r.layer ? std::optional<std::string>(r.layer->since) : std::nullopt},
          {"last_seq", r.layer ? r.layer->last_seq : std::nullopt}}) {
      out += ",";
      json_key(out, key);
      json_text(out, value);
    }
    out += fmt::format(R"(,"deletions":{})", r.deletions);
    out += "}";
  }
  out += "],";
  json_key(out, "skipped");
  out += "[";
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    if (i > 0) out += ",";
    out += "{";
    json_key(out, "folder");
    append_json_string(skipped[i].folder, out);
    out += ",";
    json_key(out, "reason");
    append_json_string(skipped[i].reason, out);
    out += "}";
  }
  out += "],";
  // The doubled brace is fmt's escape for a single one and opens the "totals" object, which stays
  // open for the verdict counts.
  out += fmt::format(R"("totals":{{"databases":{},"objects":{},"leftover_objects":{},"documents":{},"bytes":{})",
                     reports.size(), totals.objects, totals.leftovers, totals.documents, totals.bytes);
  // The verdict is put between quotes unescaped and shares the object with "databases", "bytes"
  // and the others, so a verdict word must need no escaping and must not equal one of those keys.
  for (const auto& [verdict, n] : totals.verdicts) out += fmt::format(R"(,"{}":{})", verdict, n);
  // A plain string, not a format: both braces are written, closing "totals" and the document.
  out += "}}\n";
  return out;
}

// Call it only after the chains have been judged, since it counts the verdicts as they stand.
Totals totals_of(const std::vector<VerifyReport>& reports) {
  Totals totals;
  for (const auto& r : reports) {
    totals.objects += r.objects;
    totals.leftovers += r.leftover_objects;
    totals.documents += r.documents;
    totals.bytes += r.bytes;
    ++totals.verdicts[r.verdict()];
  }
  return totals;
}

}  // namespace

// The coroutines write to `out` and `next` by reference, which holds because run_on_runtime
// returns only after the body has ended. The body's status is ignored here: a location that fails
// is told by out.failure, and an exception outside the per-database handler reaches the caller.
VerifyOutcome verify_location(const std::string& location, std::size_t jobs, std::shared_ptr<Clock> clock) {
  VerifyOutcome out;
  out.location = location;
  std::atomic<std::size_t> next{0};
  run_on_runtime(threads_for(jobs), [&]() -> boost::asio::awaitable<int> {
    auto where = co_await open_backup_location(location, clock);
    if (!where) {
      out.failure = std::move(where).error();
      co_return kExitAccess;
    }
    auto objects = co_await where->store->async_list(where->prefix);
    if (!objects) {
      out.failure = std::move(objects).error();
      co_return kExitAccess;
    }
    out.listing = find_database_backups(*objects, where->prefix);
    // Sized before any worker starts. Each worker then assigns to its own element, and the vector
    // must not grow meanwhile; reports keep the listing's order whichever check ends first.
    out.reports.resize(out.listing.databases.size());
    auto store = where->store;
    // Named, already a JobBody, before the co_await: g++ 12 destroys a
    // temporary inside a co_await expression twice.
    JobBody verify_each = [&, store](std::size_t) -> boost::asio::awaitable<void> {
      // The atomic increment gives each index to one worker, which fetches another when done, so a
      // large database does not hold up the rest. With 4 workers and 2 databases, two of them draw
      // 2 and 3 and end at once.
      for (std::size_t i = next++; i < out.listing.databases.size(); i = next++) {
        try {
          out.reports[i] = co_await verify_database(*store, out.listing.databases[i]);
        } catch (const std::exception& e) {
          // The assignment did not take place, so the names are filled in here to keep the
          // database recognisable. The worker then goes on to its next index, and access_error
          // makes the exit status 2.
          out.reports[i].database = out.listing.databases[i].database;
          out.reports[i].folder = out.listing.databases[i].relative_folder;
          out.reports[i].access_error = fmt::format("internal error: {}", e.what());
        }
      }
    };
    // All reports must be in before the chains are judged, as a layer and its base may be checked
    // by different workers in any order.
    co_await async_run_jobs(jobs, verify_each);
    // A layer stands on its base: judged once every backup has been.
    judge_chains(out.listing.databases, out.reports);
    co_return kExitOk;
  });
  return out;
}

std::string verify_text(const VerifyOutcome& outcome) {
  std::string out;
  // The sentence comes before the table, not instead of it: the heading, skipped folders and a
  // total of 0 databases still follow.
  if (outcome.reports.empty()) out = fmt::format("no database backups found below {}\n", printable(outcome.location));
  return out + text_of(outcome.reports, outcome.listing.skipped, totals_of(outcome.reports));
}

std::string verify_json(const VerifyOutcome& outcome) {
  if (!outcome.failure) return json_of(outcome.location, outcome.reports, outcome.listing.skipped, totals_of(outcome.reports));
  // A script reading the answer gets one document whatever happened.
  std::string out = "{";
  json_key(out, "location");
  append_json_string(outcome.location, out);
  out += ",";
  json_key(out, "error");
  append_json_string(outcome.failure->chain_text(": "), out);
  out += "}\n";
  return out;
}

// An access error outranks a problem: one unreadable database among several bad ones gives 2. A
// skipped folder gives at least 1 even when every report is "ok", and so does finding no backup.
int verify_exit_status(const VerifyOutcome& outcome) {
  if (outcome.failure) return kExitAccess;
  bool access = false;
  bool problems = !outcome.listing.skipped.empty() || outcome.reports.empty();
  for (const auto& r : outcome.reports) {
    access = access || r.access_error.has_value();
    problems = problems || r.verdict() != "ok";
  }
  if (access) return kExitAccess;
  return problems ? kExitProblems : kExitOk;
}

}  // namespace dravik::tools
