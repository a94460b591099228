/*
 * Turns what the summaries of a listing say into the chain of folders a restore reads. layer_facts
 * condenses each summary, choose_chain picks the head layer of one database, and follow walks from
 * it base by base, with find_base locating each base and link_problem judging it. Backups travel
 * as indices into one listing, which `facts` parallels, so that listing must stay unchanged while
 * the index or a result is in use. A chain with an unfit link comes back as text in `broken`, not
 * as an Error.
 */
#include "restore/chain.h"

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

namespace dravik {

// A summary may carry a problem and still yield a layer. Both are kept: choose_chain then counts
// the folder among the layers but passes over it when looking for a head.
LayerFacts layer_facts(const SummaryRead& read) {
  LayerFacts out;
  out.problem = read.problem;
  if (!read.summary) {
    if (!out.problem) out.problem = "no summary.yaml";
    return out;
  }
  const BackupSummary& s = *read.summary;
  out.layer = s.layer;
  out.complete = s.stated_complete == true && s.feed_complete;
  if (s.run_ended) out.run_ended = parse_rfc3339_time(*s.run_ended);
  // Deletions count as progress too: 900 saved and 40 deleted documents make a total of 940.
  out.documents = s.saved_docs + (s.layer ? s.layer->deleted_docs : 0);
  return out;
}

// The keys are views, not copies, so the folder names must outlive the index. Should a folder be
// listed twice, emplace keeps the first.
FolderIndex index_folders(const std::vector<DatabaseBackup>& databases) {
  FolderIndex out;
  for (std::size_t i = 0; i < databases.size(); ++i) out.emplace(databases[i].folder, i);
  return out;
}

std::string shown_folder(std::string_view relative_folder, std::string_view database) {
  // An encoded slash is no separator: "nightly/run1/a%2Fb" of database "a/b" is cut after
  // "nightly/run1/" and shown as "nightly/run1/a/b".
  const std::size_t slash = relative_folder.rfind('/');
  if (slash == std::string_view::npos) return std::string(database);
  return std::string(relative_folder.substr(0, slash + 1)) + std::string(database);
}

std::string chain_folder_name(const DatabaseBackup& backup) {
  return shown_folder(backup.relative_folder, backup.database);
}

BaseLookup find_base(const std::vector<DatabaseBackup>& databases, const FolderIndex& folders, std::size_t layer,
                     const LayerInfo& info) {
  const std::string base = info.base.value_or("");
  const auto key = layer_base_key(databases[layer].folder, info);
  if (!key) {
    return {std::nullopt, fmt::format("its base \"{}\" cannot be located from its folder (its summary.yaml gives "
                                      "the folder as \"{}\")",
                                      base, info.folder)};
  }
  const auto found = folders.find(*key);
  if (found == folders.end()) return {std::nullopt, fmt::format("its base {} is missing (not found below the location)", base)};
  return {found->second, {}};
}

// The first fault found is the one told, and the order matters: the layer must be known to exist
// before its last_seq is read below.
std::optional<std::string> link_problem(const std::string& database, const LayerInfo& info, const DatabaseBackup& base,
                                        const LayerFacts& facts) {
  const std::string name = chain_folder_name(base);
  if (base.database != database) return fmt::format("its base {} is a backup of another database", name);
  if (facts.problem) return fmt::format("its base {} cannot be read: {}", name, *facts.problem);
  if (!facts.layer) return fmt::format("its base {} is no layer of an incremental chain", name);
  if (!facts.complete) return fmt::format("its base {} is not complete", name);
  // Sequences are compared as exact text, not by order. A base without a last_seq equals no
  // `since` and is refused.
  if (facts.layer->last_seq != info.since) {
    // The feed between the two points would be in neither layer.
    return fmt::format("it read the feed from \"{}\", its base {} to \"{}\"", info.since, name,
                       facts.layer->last_seq.value_or(""));
  }
  return std::nullopt;
}

namespace {

// What stands for a backup whose summary was not read (another database's).
const LayerFacts& unread_facts() {
  // Static, so that callers can hold a reference to it. link_problem compares database names
  // first, so a base of another database is reported as that, not with this text.
  static const LayerFacts kUnread{std::string("its summary was not read"), std::nullopt, false, std::nullopt, 0};
  return kUnread;
}

// Newest last: by the run's end, then by folder (a layer's folder starts
// with its run's start).
auto newest_key(const std::vector<DatabaseBackup>& databases, const LayerFacts& facts, std::size_t i) {
  // A layer without an end sorts before those that have one; callers that mean "still running"
  // must test run_ended themselves.
  return std::make_tuple(facts.run_ended.value_or(Timestamp::min()), std::string_view(databases[i].relative_folder));
}

// An end exactly at `at` counts; a missing end fails as soon as `at` is given.
bool ended_by(const LayerFacts& facts, std::optional<Timestamp> at) {
  return !at || (facts.run_ended && *facts.run_ended <= *at);
}

// `head` followed through its bases; the first link that cannot be followed
// ends the chain and is named.
ChainChoice follow(const std::vector<DatabaseBackup>& databases, const FolderIndex& folders,
                   const std::vector<std::optional<LayerFacts>>& facts, std::size_t head) {
  ChainChoice out;
  // Without this set, two layers naming each other as base could keep the loop going: from 4 to 2,
  // the base 4 is found here and ends the walk.
  std::set<std::size_t> seen;
  const auto facts_of = [&](std::size_t i) -> const LayerFacts& { return facts[i] ? *facts[i] : unread_facts(); };
  for (std::size_t at = head;;) {
    out.layers.push_back(at);
    seen.insert(at);
    const LayerFacts& f = facts_of(at);
    // Completeness is asked of bases only, in link_problem, so an incomplete head passes.
    if (!f.layer || !f.layer->incremental) return out;
    const std::string name = chain_folder_name(databases[at]);
    const BaseLookup base = find_base(databases, folders, at, *f.layer);
    std::optional<std::string> problem;
    if (!base.index) {
      problem = base.problem;
    } else if (seen.count(*base.index) > 0) {
      problem = fmt::format("its chain of bases comes back to {}", chain_folder_name(databases[*base.index]));
    } else {
      problem = link_problem(databases[at].database, *f.layer, databases[*base.index], facts_of(*base.index));
    }
    if (problem) {
      // Emptied so that a caller cannot restore the part of the chain that was followed.
      out.layers.clear();
      out.broken = fmt::format("{}: {}", name, *problem);
      return out;
    }
    at = *base.index;
  }
}

}  // namespace

Result<ChainChoice> choose_chain(const std::vector<DatabaseBackup>& databases, const FolderIndex& folders,
                                 const std::vector<std::optional<LayerFacts>>& facts,
                                 const std::vector<std::size_t>& backups, std::optional<Timestamp> at) {
  if (backups.empty()) return Error::invalid_input("no backup to choose from");
  const std::string& database = databases[backups.front()].database;
  const auto facts_of = [&](std::size_t i) -> const LayerFacts& { return facts[i] ? *facts[i] : unread_facts(); };
  std::vector<std::size_t> layers;
  std::vector<std::size_t> plain;       // summaries that read, of no layer
  std::vector<std::size_t> unreadable;  // summaries that do not read, of no layer
  for (std::size_t i : backups) {
    // A layer with a problem goes to `layers`, so `unreadable` holds just those whose layer is
    // unknown.
    const LayerFacts& f = facts_of(i);
    (f.layer ? layers : f.problem ? unreadable : plain).push_back(i);
  }
  const auto too_late = [&] {
    return Error::not_found(fmt::format("no backup of database {} ended at or before {}", database,
                                        format_rfc3339(at.value_or(Timestamp{}))));
  };

  if (backups.size() == 1 && layers.empty()) {
    // As before chains: whatever the one folder holds is read as it is.
    if (at && !ended_by(facts_of(backups.front()), at)) return too_late();
    ChainChoice one;
    one.layers.push_back(backups.front());
    return one;
  }
  // At least two backups remain here, since a lone one without a layer has returned above;
  // backups[1] therefore exists. Unreadable folders beside layers do not cause a refusal, they
  // become notes.
  if (!plain.empty() || layers.empty()) {
    // The folder that is no layer is named first: for backups 3, 5, 8 with 5 plain, the message
    // names 5 and 3.
    const std::size_t first = !plain.empty() ? plain.front() : backups[0];
    const std::size_t second = first == backups[0] ? backups[1] : backups[0];
    return Error::invalid_input(fmt::format(
        "database {} has backups in {} folders ({} and {}){}: point LOCATION at one of them", database, backups.size(),
        databases[first].folder, databases[second].folder,
        layers.empty() ? "" : fmt::format(", and {} is no layer of an incremental chain", databases[first].folder)));
  }

  ChainChoice out;
  for (std::size_t i : backups) {
    if (const LayerFacts& f = facts_of(i); f.problem) {
      out.notes.push_back(fmt::format("{}: not taken: {}", chain_folder_name(databases[i]), *f.problem));
    }
  }
  // `head` is the newest complete layer, `newest_any` the newest whatever its state. With a
  // complete layer ended at 01:00 and an incomplete one at 02:00, the first is taken; the second
  // would serve only if none were complete.
  std::optional<std::size_t> head;
  std::optional<std::size_t> newest_any;
  for (std::size_t i : layers) {
    const LayerFacts& f = facts_of(i);
    if (f.problem || !ended_by(f, at)) continue;
    const auto newer = [&](const std::optional<std::size_t>& than) {
      return !than || newest_key(databases, facts_of(*than), *than) < newest_key(databases, f, i);
    };
    if (newer(newest_any)) newest_any = i;
    if (f.complete && newer(head)) head = i;
  }
  if (!head) head = newest_any;
  // With `at`, this answer also covers layers whose summaries all have problems.
  if (!head && at) return too_late();
  if (!head) {
    // A full layer alone is read as it is, its summary's fault reported by
    // the restore; an increment cannot be without the chain it continues.
    if (backups.size() == 1 && !facts_of(backups.front()).layer->incremental) {
      // The loop above noted this very folder as not taken, which no longer holds.
      out.notes.clear();
      out.layers.push_back(backups.front());
      return out;
    }
    out.broken = fmt::format("no layer of database {} has a summary that reads", database);
    return out;
  }
  for (std::size_t i : layers) {
    const LayerFacts& f = facts_of(i);
    if (i == *head || f.problem || f.complete || !ended_by(f, at)) continue;
    // A run still going (or cut short) has no end yet: it is newer.
    const LayerFacts& h = facts_of(*head);
    // The missing end is tested apart because newest_key would rank such a layer oldest and drop
    // its note.
    if (!f.run_ended || newest_key(databases, h, *head) < newest_key(databases, f, i)) {
      out.notes.push_back(fmt::format("{}: not taken: not complete; restoring as of {}", chain_folder_name(databases[i]),
                                      chain_folder_name(databases[*head])));
    }
  }
  // If this chain is broken, no older head is tried; the notes go along either way.
  ChainChoice chain = follow(databases, folders, facts, *head);
  chain.notes = std::move(out.notes);
  return chain;
}

}  // namespace dravik
