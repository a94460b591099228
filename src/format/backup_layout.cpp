/*
 * Builds and reads back the names under which database backups are stored, and sorts what lies in
 * a store into backups and read plans. Writers use the name and path builders; batch_object_name
 * and parse_batch_object_name share the digit minimums and the part marker, so the two must change
 * together. A reader passes a store listing to find_database_backups, which groups keys by folder,
 * and then hands each resulting backup with its summary to plan_objects. Planning only collects
 * problems as text and reads no object. A plan points into the backup it was made from, so that
 * backup must outlive it and stay unmoved.
 */
#include "format/backup_layout.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <chrono>

#include <fmt/format.h>

#include "util/percent.h"

namespace dravik {
namespace {

constexpr std::size_t kMinLoopIdDigits = 6;
constexpr std::size_t kMinPartDigits = 3;
constexpr std::string_view kPartMarker = "-part";

bool all_digits(std::string_view s) {
  // The emptiness test is needed because all_of holds for an empty range. Signs and blanks are
  // refused here too.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
std::optional<T> digits_value(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A number too large for T gives an error code and so nullopt: 4294967296 is refused as a 32-bit
  // part number instead of wrapping to 0.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Gives "a/b" for "a/b/c" and an empty view for a key without a slash, which stands for the
// store's root. The result is a view into `key`, so a caller that keeps it must copy it.
std::string_view parent_of(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
}

std::string_view last_segment(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string_view object_kind_name(ObjectKind kind) noexcept {
  switch (kind) {
    case ObjectKind::Data: return "data";
    case ObjectKind::Design: return "design";
    case ObjectKind::Deleted: return "deleted";
  }
  // Reached only for a value outside the enumerators; the function still has to return something.
  return "data";
}

std::string layer_folder_segment(bool incremental, Timestamp run_started, const Uuid& task) {
  // Rounding down to the second and then to the day leaves a time of day from 0 up to but not
  // including 24 hours, even for times before the epoch. The fixed-width fields make the names of
  // one kind sort by run start.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(run_started);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{seconds - day};
  return fmt::format("{}-{:04}{:02}{:02}T{:02}{:02}{:02}Z-{}", incremental ? "incr" : "full",
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                     time.seconds().count(), task.to_string().substr(0, 8));
}

std::optional<std::string> chain_record_path(const std::string& job_name, const std::string& database_name) {
  const auto job = database_path_segment(job_name);
  const auto db = database_path_segment(database_name);
  // Both names must encode, since each one fills a path segment of its own.
  if (!job || !db) return std::nullopt;
  return fmt::format("dravik-chains/{}/{}.yaml", *job, *db);
}

Result<ObjectKey> database_object_key(const std::string& database_name, std::string_view file_name,
                                      const ObjectStoreClient& destination, const TargetBaseResolver& resolver) {
  // The name is checked first, so the resolver is not called for a name that cannot be stored.
  const auto segment = database_path_segment(database_name);
  if (!segment) return Error::invalid_input(kUnstorableDatabaseName);
  return destination.key_under_base(resolver(database_name), *segment + "/" + std::string(file_name));
}

std::string batch_object_name(ObjectKind kind, std::uint64_t loop_id, std::uint32_t part, Compression compression) {
  std::string_view suffix = "json";
  if (compression == Compression::Gzip) suffix = "json.gz";
  if (compression == Compression::Zstd) suffix = "json.zst";
  // The widths are minimums and are passed as arguments right after the number they apply to. Loop
  // 42 gives "data-000042.json.gz" and its part 3 "data-000042-part003.json.gz", while loop
  // 1234567 keeps all seven digits.
  if (part == 0) return fmt::format("{}-{:0{}}.{}", object_kind_name(kind), loop_id, kMinLoopIdDigits, suffix);
  return fmt::format("{}-{:0{}}{}{:0{}}.{}", object_kind_name(kind), loop_id, kMinLoopIdDigits, kPartMarker, part,
                     kMinPartDigits, suffix);
}

std::optional<BatchObjectName> parse_batch_object_name(std::string_view name) {
  BatchObjectName out;
  if (name.starts_with("data-")) {
    out.kind = ObjectKind::Data;
    name.remove_prefix(5);
  } else if (name.starts_with("design-")) {
    out.kind = ObjectKind::Design;
    name.remove_prefix(7);
  } else if (name.starts_with("deleted-")) {
    out.kind = ObjectKind::Deleted;
    name.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  if (name.ends_with(".json.gz")) {
    out.compression = ObjectCompression::Gzip;
    name.remove_suffix(8);
  } else if (name.ends_with(".json")) {
    out.compression = ObjectCompression::None;
    name.remove_suffix(5);
  } else {
    // A ".json.zst" name ends up here; looks_like_batch_object then makes it count as unreadable.
    return std::nullopt;
  }
  std::string_view loop = name;
  // Deletions are never fetched, so never cut into parts.
  if (const std::size_t at = name.find(kPartMarker); at != std::string_view::npos && out.kind != ObjectKind::Deleted) {
    loop = name.substr(0, at);
    const std::string_view part = name.substr(at + kPartMarker.size());
    const auto number = digits_value<std::uint32_t>(part);
    // Part 0 means a whole batch in BatchObjectName, so "-part000" must be refused or it would
    // pass for one.
    if (part.size() < kMinPartDigits || !number || *number == 0) return std::nullopt;
    out.part = *number;
  }
  const auto id = digits_value<std::uint64_t>(loop);
  // The length is checked on the text, as the value no longer shows leading zeros: "00042" is
  // refused, "000042" is read as 42. A deletion name with a part marker fails here too, because
  // the marker is still in `loop`.
  if (loop.size() < kMinLoopIdDigits || !id) return std::nullopt;
  out.loop_id = *id;
  return out;
}

bool looks_like_batch_object(std::string_view name) {
  return (name.starts_with("data-") || name.starts_with("design-") || name.starts_with("deleted-")) &&
         !parse_batch_object_name(name);
}

BackupListing find_database_backups(const std::vector<ObjectInfo>& listing, std::string_view prefix) {
  std::map<std::string, DatabaseBackup> folders;
  for (const ObjectInfo& info : listing) {
    const std::string_view key = info.key;
    const std::string_view file = last_segment(key);
    const bool summary = file == kSummaryFileName;
    const auto name = parse_batch_object_name(file);
    const bool unreadable = !name && looks_like_batch_object(file);
    if (!summary && !name && !unreadable) continue;
    const std::string folder(parent_of(key));
    // The entry is created only after the filter above, so a folder holding nothing but other
    // files never becomes a backup.
    DatabaseBackup& db = folders[folder];
    db.folder = folder;
    if (summary) {
      db.summary_key = info.key;
    } else if (name) {
      db.objects.push_back({info.key, std::string(file), info.size, *name});
    } else {
      db.unreadable.emplace_back(file);
    }
  }

  BackupListing out;
  for (auto& [folder, db] : folders) {
    if (folder.size() > prefix.size()) {
      // The extra 1 skips the slash after the prefix: with prefix "a/b", folder "a/b/full-x/db"
      // becomes "full-x/db". A folder equal to the prefix keeps the empty default.
      db.relative_folder = prefix.empty() ? folder : folder.substr(prefix.size() + 1);
    }
    const std::string_view segment = last_segment(folder);
    const auto decoded = percent_decode(segment);
    std::string reason;
    // The whole folder path is checked, not just its last segment. Without the cast, bytes of 0x80
    // and above would be negative where char is signed and count as control characters.
    const bool control = std::any_of(folder.begin(), folder.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    if (control) {
      // No key holding one can be read back; the worker never writes one.
      reason = "the folder name holds a control character";
    } else if (!decoded) {
      reason = "the folder name is not percent-encoded";
    } else if (decoded->empty() || *decoded == "." || *decoded == "..") {
      reason = "the folder name decodes to no usable database name";
    }
    if (!reason.empty()) {
      out.skipped.push_back({folder, std::move(reason)});
      continue;
    }
    db.database = *decoded;
    std::sort(db.objects.begin(), db.objects.end(), [](const BackupObject& a, const BackupObject& b) {
      return std::tie(a.name.loop_id, a.name.kind, a.name.part, a.file_name) <
             std::tie(b.name.loop_id, b.name.kind, b.name.part, b.file_name);
    });
    out.databases.push_back(std::move(db));
  }
  std::sort(out.databases.begin(), out.databases.end(),
            [](const DatabaseBackup& a, const DatabaseBackup& b) { return a.relative_folder < b.relative_folder; });
  return out;
}

namespace {

// Batches held by overlapping objects (two objects, data and design, a whole
// object and parts) and parts missing below a batch's highest part, over
// objects sorted in feed order. True when a batch is held by several objects.
bool check_batches(const std::vector<PlannedObject>& objects, std::vector<std::string>& problems) {
  bool any_overlap = false;
  // The deletions a loop read are no batch of documents: their object may
  // share the loop id with the data or design batch of the same loop.
  const auto deletions = [](const PlannedObject& o) { return o.name.kind == ObjectKind::Deleted; };
  for (std::size_t i = 0; i < objects.size();) {
    std::size_t end = i;
    // Groups a run of neighbours with the same loop id, which works only on sorted input. Data and
    // deletions of loop 7 form two groups, so they do not count as overlapping.
    while (end < objects.size() && objects[end].name.loop_id == objects[i].name.loop_id &&
           deletions(objects[end]) == deletions(objects[i])) {
      ++end;
    }
    bool overlap = false;
    std::uint32_t expected_part = 1;
    for (std::size_t k = i; k < end; ++k) {
      const BatchObjectName& o = objects[k].name;
      // A whole object must be alone in its group: data-000042.json beside data-000042.json.gz is
      // an overlap, since both are part 0 of the same batch.
      if (o.kind != objects[i].name.kind || (o.part == 0 && end - i > 1)) overlap = true;
      if (k > i && o.part == objects[k - 1].name.part) overlap = true;
      if (o.part != 0) {
        // Parts 1, 2 and 5 give one problem naming part 003 and the highest seen so far, 005; the
        // expected part then moves on to 6. Starting at 1 also catches a missing first part.
        if (o.part > expected_part) {
          problems.push_back(fmt::format("{}-{:0{}} lacks part {:03} of its parts up to {:03}",
                                         object_kind_name(o.kind), o.loop_id, kMinLoopIdDigits, expected_part, o.part));
        }
        expected_part = o.part + 1;
      }
    }
    if (overlap) {
      std::string names;
      for (std::size_t k = i; k < end; ++k) names += (k > i ? ", " : "") + objects[k].file_name;
      problems.push_back(fmt::format("batch {} is held by several objects ({})", objects[i].name.loop_id, names));
      any_overlap = true;
    }
    i = end;
  }
  return any_overlap;
}

void sort_in_feed_order(std::vector<PlannedObject>& objects) {
  std::sort(objects.begin(), objects.end(), [](const PlannedObject& a, const PlannedObject& b) {
    // Kinds compare in enumerator order, so deletions come last within a loop. The file name
    // settles ties, which std::sort would otherwise leave in no fixed order.
    return std::tie(a.name.loop_id, a.name.kind, a.name.part, a.file_name) <
           std::tie(b.name.loop_id, b.name.kind, b.name.part, b.file_name);
  });
}

// The caller must have checked that summary.objects is set. The lookup tables below hold views
// into the backup's and the summary's strings, which must not change meanwhile.
ObjectPlan plan_listed(const DatabaseBackup& backup, const BackupSummary& summary) {
  ObjectPlan plan;
  plan.listed = true;
  std::map<std::string_view, const BackupObject*> found;
  for (const BackupObject& o : backup.objects) found.emplace(o.file_name, &o);
  std::set<std::string_view> taken;
  std::uint64_t listed_docs = 0;
  std::uint64_t listed_deletions = 0;
  for (const StoredObject& listed : *summary.objects) {
    const auto name = parse_batch_object_name(listed.name);
    if (!name || listed.name.find('/') != std::string::npos) {
      listed_docs += listed.docs;
      plan.problems.push_back(fmt::format("summary.yaml lists \"{}\", which is no batch object name", listed.name));
      continue;
    }
    (name->kind == ObjectKind::Deleted ? listed_deletions : listed_docs) += listed.docs;
    // The documents of a repeated entry are already counted above, so the totals compare the list
    // exactly as it was written.
    if (!taken.insert(listed.name).second) {
      plan.problems.push_back(fmt::format("summary.yaml lists {} twice", listed.name));
      continue;
    }
    PlannedObject planned{listed.name, *name, nullptr, listed};
    if (auto it = found.find(listed.name); it != found.end()) {
      // Stays null for a missing object, which is still planned so that the part check does not
      // report it a second time as a gap.
      planned.found = it->second;
      if (it->second->size != listed.bytes) {
        plan.problems.push_back(fmt::format("{}: {} bytes, summary.yaml lists {}", listed.name, it->second->size,
                                            listed.bytes));
      }
    } else {
      plan.problems.push_back(fmt::format("{}: listed in summary.yaml but missing", listed.name));
    }
    plan.objects.push_back(std::move(planned));
  }
  for (const BackupObject& o : backup.objects) {
    if (taken.count(o.file_name) == 0) plan.leftovers.push_back(o.file_name);
  }
  // With a list, unreadable names are only leftovers, because the list decides what belongs to the
  // backup. Without one, plan_objects reports them as problems.
  plan.leftovers.insert(plan.leftovers.end(), backup.unreadable.begin(), backup.unreadable.end());
  if (listed_docs != summary.saved_docs) {
    plan.problems.push_back(
        fmt::format("the listed objects hold {} documents, summary.yaml counts {} saved", listed_docs, summary.saved_docs));
  }
  // A summary without a layer counts as zero deletions, so any listed deletion is then a mismatch.
  const std::uint64_t deletions = summary.layer ? summary.layer->deleted_docs : 0;
  if (listed_deletions != deletions) {
    plan.problems.push_back(fmt::format("the listed objects hold {} deletions, summary.yaml counts {}",
                                        listed_deletions, deletions));
  }
  sort_in_feed_order(plan.objects);
  plan.overlapping = check_batches(plan.objects, plan.problems);
  return plan;
}

}  // namespace

ObjectPlan plan_objects(const DatabaseBackup& backup, const BackupSummary* summary) {
  if (summary != nullptr && summary->objects) return plan_listed(backup, *summary);
  ObjectPlan plan;
  // Without a count every object is taken (g++ 12 misreads an optional here).
  const std::uint64_t sent =
      summary != nullptr && summary->sent_batches ? *summary->sent_batches : std::numeric_limits<std::uint64_t>::max();
  for (const BackupObject& o : backup.objects) {
    // Loop ids count from 0 here: with 3 sent batches, ids 0, 1 and 2 are taken and 3 onwards are
    // leftovers.
    if (o.name.loop_id >= sent) {
      plan.leftovers.push_back(o.file_name);
    } else {
      plan.objects.push_back({o.file_name, o.name, &o, std::nullopt});
    }
  }
  for (const auto& name : backup.unreadable) plan.problems.push_back(name + ": not a readable batch object name");
  // Sorting has to come before check_batches, which compares neighbours only.
  sort_in_feed_order(plan.objects);
  plan.overlapping = check_batches(plan.objects, plan.problems);
  return plan;
}

}  // namespace dravik
