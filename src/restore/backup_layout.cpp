/*
 * Turns a flat listing of store keys into database backups and then decides which objects of one
 * backup a reader should use. find_database_backups parses the last segment of each key, groups
 * the hits by parent folder, decodes the folder names and sorts the objects. plan_objects depends
 * on that sort, because it recognises a batch as a run of neighbours with equal loop id. The plan
 * holds pointers into the backup's object list, so the DatabaseBackup must outlive the plan and
 * stay unchanged meanwhile.
 */
#include "restore/backup_layout.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "util/percent.h"

namespace dravik {
namespace {

// Both widths are minimums, not fixed lengths: loop id 1234567 simply has seven digits.
constexpr std::size_t kMinLoopIdDigits = 6;
constexpr std::size_t kMinPartDigits = 3;
constexpr std::string_view kSummaryName = "summary.yaml";
constexpr std::string_view kPartMarker = "-part";

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The digit check comes first, so signs and blanks are refused. A number too large for T gives
// nullopt instead of wrapping: "4294967296" is refused for a 32-bit part number.
template <class T>
std::optional<T> digits_value(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A key without a slash yields "", which stands for the store's root.
std::string_view parent_of(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
}

std::string_view last_segment(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string batch_label(const BackupObject& o) {
  return fmt::format("{}-{:0{}}", object_kind_name(o.name.kind), o.name.loop_id, kMinLoopIdDigits);
}

}  // namespace

std::string_view object_kind_name(ObjectKind kind) noexcept { return kind == ObjectKind::Data ? "data" : "design"; }

std::optional<BatchObjectName> parse_batch_object_name(std::string_view name) {
  BatchObjectName out;
  if (name.starts_with("data-")) {
    out.kind = ObjectKind::Data;
    name.remove_prefix(5);
  } else if (name.starts_with("design-")) {
    out.kind = ObjectKind::Design;
    name.remove_prefix(7);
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
    return std::nullopt;
  }
  std::string_view loop = name;
  // "data-000012-part003.json.gz" has become "000012-part003" here and splits into loop "000012"
  // and part 3. Without the marker `part` keeps its 0.
  if (const std::size_t at = name.find(kPartMarker); at != std::string_view::npos) {
    loop = name.substr(0, at);
    const std::string_view part = name.substr(at + kPartMarker.size());
    const auto number = digits_value<std::uint32_t>(part);
    // Part 0 must be refused, since 0 in the result means a whole batch.
    if (part.size() < kMinPartDigits || !number || *number == 0) return std::nullopt;
    out.part = *number;
  }
  const auto id = digits_value<std::uint64_t>(loop);
  if (loop.size() < kMinLoopIdDigits || !id) return std::nullopt;
  out.loop_id = *id;
  return out;
}

bool looks_like_batch_object(std::string_view name) {
  return (name.starts_with("data-") || name.starts_with("design-")) && !parse_batch_object_name(name);
}

BackupListing find_database_backups(const std::vector<ObjectInfo>& listing, std::string_view prefix) {
  std::map<std::string, DatabaseBackup> folders;
  for (const ObjectInfo& info : listing) {
    const std::string_view key = info.key;
    const std::string_view file = last_segment(key);
    const bool summary = file == kSummaryName;
    const auto name = parse_batch_object_name(file);
    const bool unreadable = !name && looks_like_batch_object(file);
    // Skipping before the map lookup matters: a folder that holds nothing but unrelated files gets
    // no entry and is not reported as skipped either.
    if (!summary && !name && !unreadable) continue;
    const std::string folder(parent_of(key));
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
    // With prefix "a/b", folder "a/b/c" becomes "c"; the extra 1 drops the slash, so the prefix
    // must not end in one. A folder equal to the prefix keeps "".
    if (folder.size() > prefix.size()) {
      db.relative_folder = prefix.empty() ? folder : folder.substr(prefix.size() + 1);
    }
    const std::string_view segment = last_segment(folder);
    const auto decoded = percent_decode(segment);
    std::string reason;
    // The tests look at the decoded name, because a segment such as "%2E%2E" is harmless until it
    // turns into "..".
    if (!decoded) {
      reason = "the folder name is not percent-encoded";
    } else if (decoded->empty() || *decoded == "." || *decoded == "..") {
      reason = "the folder name decodes to no usable database name";
    } else if (decoded->find('/') != std::string::npos) {
      reason = "the folder name decodes to a name with \"/\"";
    }
    if (!reason.empty()) {
      out.skipped.push_back({folder, std::move(reason)});
      continue;
    }
    db.database = *decoded;
    // Loop id leads so that the objects of a batch end up adjacent, as plan_objects needs. The
    // file name settles ties such as .json beside .json.gz, which makes the order independent of
    // the listing's.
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

ObjectPlan plan_objects(const DatabaseBackup& backup, std::optional<std::uint64_t> sent_batches) {
  ObjectPlan plan;
  const auto& objects = backup.objects;
  for (std::size_t i = 0; i < objects.size();) {
    std::size_t end = i;
    while (end < objects.size() && objects[end].name.loop_id == objects[i].name.loop_id) ++end;
    // With `sent_batches` 5, ids 0 to 4 are current and 5 upwards are stale.
    const bool stale = sent_batches && objects[i].name.loop_id >= *sent_batches;
    for (std::size_t k = i; k < end; ++k) (stale ? plan.stale : plan.current).push_back(&objects[k]);
    if (!stale) {
      ++plan.batches;
      bool overlap = false;
      std::uint32_t expected_part = 1;
      for (std::size_t k = i; k < end; ++k) {
        const BackupObject& o = objects[k];
        // A whole object may stand only alone in its batch, and data and design may not share a
        // loop id.
        if (o.name.kind != objects[i].name.kind || (o.name.part == 0 && end - i > 1)) overlap = true;
        // Comparing neighbours is enough, as parts are sorted within a kind.
        if (k > i && o.name.part == objects[k - 1].name.part) overlap = true;
        if (o.name.part != 0) {
          // Parts 1, 2 and 5 reach this with 3 expected and give one entry, "lacks part 003 of its
          // parts up to 005"; counting then resumes at 6.
          if (o.name.part > expected_part) {
            plan.gaps.push_back(fmt::format("{} lacks part {:03} of its parts up to {:03}", batch_label(o),
                                            expected_part, o.name.part));
          }
          expected_part = o.name.part + 1;
        }
      }
      if (overlap) {
        std::string names;
        for (std::size_t k = i; k < end; ++k) names += (k > i ? ", " : "") + objects[k].file_name;
        plan.ambiguities.push_back(fmt::format("batch {} is held by several objects ({})", objects[i].name.loop_id, names));
      }
    }
    i = end;
  }
  return plan;
}

}  // namespace dravik
