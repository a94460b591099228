/*
 * Reads one database backup back object by object, tallies the contents into a VerifyReport and
 * compares the tallies with the backup's summary. A DatabaseCheck serves one run: the summary
 * comes first because the object plan and the list of conflicting ids depend on it, then the
 * objects in plan order, then the comparison. A content problem is recorded and the check goes on,
 * while an access error ends it at once. Once the reports are done, judge_chains carries broken
 * links up through incremental layers and writes into the same reports, so a verdict taken before
 * it may still change.
 */
#include "restore/verify.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "restore/chain.h"

namespace dravik {

std::string VerifyReport::display_name() const { return shown_folder(folder, database); }

// The optionals are compared with true, so a value the summary did not state counts like false:
// `complete` true with `feed_complete` absent gives "incomplete". An absent attachment mode
// likewise differs from "stubs", so one stub document is then enough for "incomplete".
std::string VerifyReport::verdict() const {
  if (access_error) return "unreadable";
  if (problem_count > 0) return "damaged";
  if (complete != true || feed_complete != true) return "incomplete";
  if (stub_documents > 0 && attachment_mode != "stubs") return "incomplete";
  return "ok";
}

void VerifyReport::add_problem(std::string text) {
  // Counted before the cap is applied, since the verdict rests on the count: 25 problems leave a
  // count of 25 and 20 texts.
  ++problem_count;
  if (problems.size() < kMaxListedProblems) problems.push_back(std::move(text));
}

namespace {

// One database's check, in the steps of verify_database.
class DatabaseCheck {
 public:
  // Both arguments are kept as references and must outlive the check.
  DatabaseCheck(const ObjectStore& store, const DatabaseBackup& backup) : store_(store), backup_(backup) {
    report_.database = backup.database;
    report_.folder = backup.relative_folder;
  }

  // Moves report_ out on every exit, so a check can be run only once.
  boost::asio::awaitable<VerifyReport> run() {
    if (!co_await read_the_summary()) co_return std::move(report_);
    // Null when no summary could be used; the plan is still made and its objects are still read.
    const BackupSummary* summary = summary_ ? &*summary_ : nullptr;
    const ObjectPlan plan = plan_objects(backup_, summary);
    report_.listed = plan.listed;
    report_.leftover_objects = plan.leftovers.size();
    for (const auto& name : plan.leftovers) {
      if (report_.leftovers.size() < kMaxListedProblems) report_.leftovers.push_back(name);
    }
    for (const auto& text : plan.problems) report_.add_problem(text);
    if (summary_) {
      // Each id starts as not yet seen with several revisions; check_object flips it. A repeated
      // id in the list keeps its one entry.
      for (const auto& id : summary_->conflicting_doc_ids) conflicting_.emplace(id, false);
    }
    for (const PlannedObject& object : plan.objects) {
      // Leaving here skips compare_with_summary: the tallies cover only the objects read so far
      // and would show up as false mismatches.
      if (!co_await check_object(object)) co_return std::move(report_);
    }
    compare_with_summary(plan);
    co_return std::move(report_);
  }

 private:
  // False when the store cannot be read.
  boost::asio::awaitable<bool> read_the_summary() {
    SummaryRead read = co_await read_summary(store_, backup_);
    if (read.access_error) {
      report_.access_error = std::move(read.access_error);
      co_return false;
    }
    // A fault in the summary itself is a problem, not an access error, so the function still
    // returns true and the objects get checked.
    if (read.problem) report_.add_problem(std::move(*read.problem));
    if (read.summary) {
      summary_ = std::move(read.summary);
      report_.summary_read = true;
      report_.layer = summary_->layer;
      report_.complete = summary_->stated_complete;
      report_.feed_complete = summary_->feed_complete;
      if (summary_->attachment_mode) report_.attachment_mode = attachment_mode_word(*summary_->attachment_mode);
      report_.shard = summary_->shard;
      report_.run_started = summary_->run_started;
      report_.run_ended = summary_->run_ended;
    }
    co_return true;
  }

  // False when the store cannot be read.
  boost::asio::awaitable<bool> check_object(const PlannedObject& object) {
    // With no stored object behind the plan entry there is nothing to read, and it stays out of
    // the object and byte counts.
    if (object.found == nullptr) co_return true;
    ++report_.objects;
    report_.bytes += object.found->size;
    CheckedObject checked = co_await read_checked_object(store_, object);
    if (checked.access_error) {
      report_.access_error = std::move(checked.access_error);
      co_return false;
    }
    for (auto& text : checked.problems) report_.add_problem(std::move(text));
    report_.attachments += checked.attachments;
    report_.attachment_bytes += checked.attachment_bytes;
    // The problems and attachment tallies above are kept even when the object did not parse; only
    // the document counts need the parsed form.
    if (!checked.parsed) co_return true;
    const ParsedObject& parsed = *checked.parsed;
    // Deletions are tallied apart and return early, so they never reach the document and revision
    // counts compared with saved_docs.
    if (object.name.kind == ObjectKind::Deleted) {
      for (const StoredResult& result : parsed.results) report_.deletions += result.revisions > 0 ? 1 : 0;
      co_return true;
    }
    report_.revisions += parsed.documents.size();
    for (const StoredDocument& doc : parsed.documents) {
      if (!doc.attachment_stubs) continue;
      const std::string& id = parsed.results[doc.result].id;
      ++report_.stub_documents;
      if (report_.stub_ids.size() < kMaxListedProblems) report_.stub_ids.push_back(id);
      // Stubs alone lead to "incomplete" at most; where the summary promised content they become a
      // problem, which makes the verdict "damaged".
      if (report_.attachment_mode == "content") {
        report_.add_problem(fmt::format("{}: \"{}\" holds attachment stubs, summary.yaml says content was stored",
                                        object.file_name, id));
      }
    }
    for (const StoredResult& result : parsed.results) {
      if (result.revisions > 0) ++report_.documents;
      // Looks at one result in one object: two revisions, or one revision and one error, confirm
      // the conflict. Two objects with a single revision each do not, though they do add two to
      // `documents`.
      if (auto it = conflicting_.find(result.id); it != conflicting_.end() && result.revisions + result.errors >= 2) {
        it->second = true;
      }
    }
    co_return true;
  }

  void compare_with_summary(const ObjectPlan& plan) {
    // Without `sent_batches` the run that wrote the summary never finished
    // its feed (a placeholder written before the first object, or a run cut
    // short): its objects cannot be told from an earlier run's, so the
    // counts are not compared. Such a backup is reported incomplete.
    if (!summary_ || (!plan.listed && !summary_->sent_batches)) return;
    if (!plan.listed) {
      // A failed batch may still have stored some of its parts.
      std::set<std::uint64_t> batches;
      // Objects that share a loop_id are parts of one batch, so the set counts batches and not
      // objects.
      for (const PlannedObject& o : plan.objects) batches.insert(o.name.loop_id);
      const std::uint64_t counted = summary_->successful_batches + summary_->partial_batches;
      // Failed batches widen the upper bound only. With 7 successful, 1 partial and 2 failed
      // batches, 8 to 10 distinct batches pass, while 7 or 11 are a problem.
      if (batches.size() < counted || batches.size() > counted + summary_->failed_batches) {
        report_.add_problem(fmt::format(
            "{} batches have objects, summary.yaml counts {} successful or partial batches", batches.size(), counted));
      }
    }
    if (report_.documents != summary_->saved_docs) {
      report_.add_problem(fmt::format("{} documents stored, summary.yaml counts {} saved", report_.documents,
                                      summary_->saved_docs));
    }
    // A backup that is no layer is expected to hold no deletions, so a single stored one is
    // reported.
    const std::uint64_t deletions = summary_->layer ? summary_->layer->deleted_docs : 0;
    if (report_.deletions != deletions) {
      report_.add_problem(fmt::format("{} deletions stored, summary.yaml counts {}", report_.deletions, deletions));
    }
    for (const auto& id : summary_->conflicting_doc_ids) {
      // run() entered each of these ids in the map, so the lookup inserts nothing.
      if (!conflicting_[id]) {
        report_.add_problem(fmt::format("\"{}\" is listed as conflicting but not stored with several revisions", id));
      }
    }
  }

  const ObjectStore& store_;
  const DatabaseBackup& backup_;
  VerifyReport report_;
  std::optional<BackupSummary> summary_;
  // Ids the summary says came back with several revisions (true once seen so).
  std::unordered_map<std::string, bool> conflicting_;
};

}  // namespace

// The check lives in this coroutine's frame and so survives each suspension of run(). `store` and
// `backup` are held by reference and must stay alive until the awaitable completes.
boost::asio::awaitable<VerifyReport> verify_database(const ObjectStore& store, const DatabaseBackup& backup) {
  DatabaseCheck check(store, backup);
  co_return co_await check.run();
}

namespace {

// Walking marks a layer on the path being followed now. Each walk settles its whole path before
// the next starts, so meeting Walking means a loop.
enum class LinkState { Unknown, Walking, Sound, Broken, Unreadable };

// A judgement is copied unchanged from base to dependent layer, so `at` keeps naming the original
// broken link however far up it travels.
struct Judged {
  LinkState state = LinkState::Unknown;
  std::size_t at = 0;  // the layer whose link broke
  std::string text;    // what is wrong with that link
};

LayerFacts facts_of(const VerifyReport& r) {
  LayerFacts f;
  if (!r.summary_read) f.problem = r.problems.empty() ? std::string("no summary.yaml") : r.problems.front();
  f.layer = r.layer;
  f.complete = r.complete == true && r.feed_complete == true;
  return f;
}

}  // namespace

void judge_chains(const std::vector<DatabaseBackup>& databases, std::vector<VerifyReport>& reports) {
  // Indexes from n on are not judged, and a base found there counts as not verified.
  const std::size_t n = std::min(databases.size(), reports.size());
  const FolderIndex folders = index_folders(databases);
  // A base's own damage, before any chain adds to it.
  std::vector<bool> damaged(n);
  for (std::size_t i = 0; i < n; ++i) damaged[i] = reports[i].problem_count > 0;
  std::vector<Judged> judged(n);
  std::vector<std::size_t> base_of(n, 0);
  const auto incremental = [&](std::size_t i) { return reports[i].layer && reports[i].layer->incremental; };
  const auto resolve = [&](std::size_t i, LinkState state, std::string text) {
    judged[i] = {state, i, std::move(text)};
  };
  // The link from layer `i` to its base, apart from the base's own chain:
  // false when it is resolved here (broken or unreadable).
  const auto own_link = [&](std::size_t i) {
    const BaseLookup base = find_base(databases, folders, i, *reports[i].layer);
    if (!base.index || *base.index >= n) {
      resolve(i, LinkState::Broken, base.index ? "its base was not verified" : base.problem);
      return false;
    }
    // base_of is meaningful only for layers that got this far; the walk reads it for no others.
    const std::size_t b = base_of[i] = *base.index;
    const std::string name = chain_folder_name(databases[b]);
    // A base still being walked closes a loop. Its link is not compared here, so that the loop
    // itself is what gets reported.
    if (b != i && judged[b].state != LinkState::Walking) {
      // Comes before the link comparison: the facts of an unread base are partial and would make
      // the layer look broken instead of unreadable.
      if (reports[b].access_error) {
        resolve(i, LinkState::Unreadable, fmt::format("its base {} could not be read: {}", name, *reports[b].access_error));
        return false;
      }
      if (auto problem = link_problem(databases[i].database, *reports[i].layer, databases[b], facts_of(reports[b]))) {
        resolve(i, LinkState::Broken, std::move(*problem));
        return false;
      }
      if (damaged[b]) {
        resolve(i, LinkState::Broken, fmt::format("its base {} is damaged", name));
        return false;
      }
    }
    return true;
  };

  for (std::size_t start = 0; start < n; ++start) {
    std::vector<std::size_t> path;
    for (std::size_t at = start;;) {
      if (judged[at].state != LinkState::Unknown) break;
      // Sound here means only that there is no link to follow. Damage to such a base is caught by
      // own_link of the layer above it.
      if (!incremental(at)) {
        judged[at].state = LinkState::Sound;
        break;
      }
      judged[at].state = LinkState::Walking;
      // The layer whose link failed is already resolved and stays off the path, so the unwinding
      // below does not overwrite its judgement.
      if (!own_link(at)) break;
      path.push_back(at);
      at = base_of[at];
    }
    // Each layer on the path stands as its base does.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      const Judged& base = judged[base_of[*it]];
      if (base.state == LinkState::Walking) {
        resolve(*it, LinkState::Broken,
                fmt::format("its chain of bases comes back to {}", chain_folder_name(databases[base_of[*it]])));
      } else if (base.state == LinkState::Sound) {
        judged[*it].state = LinkState::Sound;
      } else {
        judged[*it] = base;
      }
    }
  }
  // Reports change only here, after all chains are settled, so the links above were judged on what
  // verification found, whatever the order of the databases.
  for (std::size_t i = 0; i < n; ++i) {
    const Judged& j = judged[i];
    if (j.state != LinkState::Broken && j.state != LinkState::Unreadable) continue;
    std::string text = j.at == i ? j.text
                                 : fmt::format("its chain is broken at {}: {}", chain_folder_name(databases[j.at]), j.text);
    if (j.state == LinkState::Broken) {
      reports[i].add_problem(std::move(text));
    } else if (!reports[i].access_error) {
      reports[i].access_error = std::move(text);
    }
  }
}

}  // namespace dravik
